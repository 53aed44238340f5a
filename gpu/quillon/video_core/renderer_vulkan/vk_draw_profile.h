#pragma once

// A sampling profile of the draw path: time-stamp-counter cycles per phase on the thread that
// receives draws (side A) and the thread that records them (side B), printed every 5 seconds
// while VT_DRAW_PROFILE begins with "1".

#include <array>
#include <atomic>
#include <cstdio>

#include <x86intrin.h>

#include "common/types.h"

namespace VtDrawProfile {

enum Phase : u32 {
    Select = 0,
    Post = 1,
    Packet = 2,
    RenderState = 3,
    Bind = 4,
    Buffers = 5,
    Textures = 6,
    Begin = 7,
    Inputs = 8,
    Record = 9,
    Apply = 10,
    PreBind = 11,
    Descriptors = 12,
    Dynamic = 13,
    Command = 14,
    DrawCount = 15,
};

extern std::array<std::atomic<u64>, 16> side_a;
extern std::array<std::atomic<u64>, 16> side_b;

/// VT_DRAW_PROFILE begins with "1" (read once).
bool Enabled();
/// The phase's name ("select" ... "command").
const char* Name(u32 phase);
/// Counts one posted draw and prints the two lines when a 5-second window has passed.
void Tick();
/// Where the lines go (standard output unless a test replaces it).
void SetOutputForTesting(std::FILE* file);

inline u64 Now() {
    return __rdtsc();
}

/// Adds the cycles from its start to a phase counter when it ends (or when Close is called).
class Scope {
public:
    Scope(std::array<std::atomic<u64>, 16>& side_, u32 phase_, bool on)
        : side{&side_}, phase{phase_}, start{on ? Now() : 0}, active{on} {}
    ~Scope() {
        Close();
    }
    void Close() {
        if (active) {
            (*side)[phase].fetch_add(Now() - start, std::memory_order_relaxed);
            active = false;
        }
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    std::array<std::atomic<u64>, 16>* side;
    u32 phase;
    u64 start;
    bool active;
};

} // namespace VtDrawProfile
