#pragma once

// Identity records of the online-service libraries, as the game lays them out.

#include <cstring>
#include <string_view>

#include "common/types.h"

namespace Libraries::Np {

/// An online id: up to 16 characters, a terminator and three filler bytes.
struct OrbisNpOnlineId {
    char data[16];
    char term;
    char dummy[3];
};
static_assert(sizeof(OrbisNpOnlineId) == 20);

/// An NP id: the online id followed by eight option and eight reserved bytes.
struct OrbisNpId {
    OrbisNpOnlineId handle;
    u8 opt[8];
    u8 reserved[8];
};
static_assert(sizeof(OrbisNpId) == 36);

/// The NP id of an npid text: its first 16 characters, a zero byte, every other byte zero.
inline OrbisNpId MakeNpId(std::string_view npid) {
    OrbisNpId id{};
    std::memcpy(id.handle.data, npid.data(), npid.size() < 16 ? npid.size() : 16);
    return id;
}

/// The characters of an online id: at most 16, up to the first zero byte.
inline std::string_view OnlineIdText(const OrbisNpOnlineId& id) {
    std::size_t n = 0;
    while (n < sizeof(id.data) && id.data[n] != '\0') {
        ++n;
    }
    return std::string_view(id.data, n);
}

} // namespace Libraries::Np
