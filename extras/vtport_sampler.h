#pragma once

// A developer's sampling profiler for the host's busiest threads. Off unless VT_SAMPLE_PROFILE
// names an output file. Registered threads are interrupted once a millisecond by a per-thread
// signal; their instruction pointer and the return addresses found on their stack inside the host
// executable are appended as one text line per thread and tick.

#include <cstddef>
#include <cstdint>

namespace VtSampler {

/// Called by a thread on itself. Does nothing while VT_SAMPLE_PROFILE is unset or empty.
/// Otherwise the thread is sampled under `name` until it calls UnregisterCurrentThread or ends;
/// the first registration starts the sampler thread.
void RegisterCurrentThread(const char* name);
/// Stops sampling the calling thread (also done when a registered thread ends).
void UnregisterCurrentThread();
/// Number of registered threads.
std::size_t RegisteredCount();

/// The call test: whether the six bytes just before a candidate return address (`before[0]` is
/// the byte at v - 6, `before[5]` the byte at v - 1) end a call instruction.
bool EndsCall(const std::uint8_t* before);

} // namespace VtSampler
