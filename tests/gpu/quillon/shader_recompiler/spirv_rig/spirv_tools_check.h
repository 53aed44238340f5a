#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/types.h"

namespace Kv8Test {

/// Validates a module for the Vulkan 1.3 environment; returns the validator's message on error.
[[nodiscard]] std::optional<std::string> ValidateSpirv(std::span<const u32> words);

/// Disassembles with numeric ids (no friendly names); empty on failure.
[[nodiscard]] std::string DisassembleSpirv(std::span<const u32> words);

/// Assembles text keeping the numeric ids; empty on failure (error in `error`).
[[nodiscard]] std::vector<u32> AssembleSpirv(const std::string& text, std::string* error = nullptr);

} // namespace Kv8Test
