#pragma once

// The driver's default-state tables: PM4 packet blocks that put the GPU into a known state.

#include <span>

#include "common/types.h"

namespace Libraries::GnmDriver {

std::span<const u32> ClearStateSequence();
std::span<const u32> InitSequence();
std::span<const u32> InitSequence175();
std::span<const u32> InitSequence200();
std::span<const u32> InitSequence350();
std::span<const u32> InitSequence200Neo();
std::span<const u32> InitSequence350Neo();
std::span<const u32> CtxInitSequence();
std::span<const u32> CtxInitSequenceNeo();
std::span<const u32> CtxInitSequence400();
std::span<const u32> CtxInitSequence400Neo();

/// The block queued before the first submission after start-up and after each submit-done,
/// chosen by the SDK version and the console model.
std::span<const u32> DefaultStateFor(u32 sdk_version, bool neo);

} // namespace Libraries::GnmDriver
