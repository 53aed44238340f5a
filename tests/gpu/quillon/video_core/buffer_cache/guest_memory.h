#pragma once

// Guest memory for the tests: mappings of the runtime's memfd backing store inside the guest
// reservation (so protections are real), with the host's fault handlers installed.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "runtime/fault/fault.h"
#include "runtime/memory.h"
#include "runtime/memory_internal.h"

namespace TrackTest {

/// Maps `size` bytes of guest memory at `address` over the backing store at `backing_offset`.
inline void MapGuest(VAddr address, u64 size, u64 backing_offset) {
    using namespace runtime_memory;
    static bool ready = [] {
        runtime_fault_install();
        runtime_memory_reserve();
        return pool();
    }();
    ASSERT_TRUE(ready);
    u64 at = address;
    {
        MemoryWriteLock lock;
        ASSERT_EQ(place(&at, size, 3, kMapFixed, 0, kKindDirect, 0, backing_offset), kOk);
    }
    flush_hooks();
}

/// The access part of the permissions column ("rw-", "r--", "---") of the host mapping that
/// holds the address.
inline std::string MapsPermissions(VAddr address) {
    std::ifstream maps{"/proc/self/maps"};
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream in{line};
        std::string range, perms;
        in >> range >> perms;
        const auto dash = range.find('-');
        const u64 lo = std::stoull(range.substr(0, dash), nullptr, 16);
        const u64 hi = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (address >= lo && address < hi) {
            return perms.substr(0, 3);
        }
    }
    return "(none)";
}

} // namespace TrackTest
