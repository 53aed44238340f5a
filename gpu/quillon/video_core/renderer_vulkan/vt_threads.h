#pragma once

#include "common/types.h"

namespace VtThreads {

/// The number of processors the process may run on: the set bits of its affinity mask, or the
/// standard library's hardware concurrency (at least 1) when the mask cannot be read or is empty.
u32 Available();

} // namespace VtThreads
