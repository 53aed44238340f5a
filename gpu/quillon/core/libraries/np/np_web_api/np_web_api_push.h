#pragma once

// The queue of web-API push events between the online clients' reader threads, which
// fill it, and the first web-API library, which empties it on the game's thread inside
// sceNpCheckCallback.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "common/types.h"
#include "core/libraries/np/np_types.h"

namespace Libraries::Np::NpWebApi {

/// One push event as the NP handler builds it from a server notification.
struct PushEventInput {
    s32 user_id = 0;
    std::string service_name;
    u32 label = 0;
    std::string data_type;
    std::string data;
    OrbisNpOnlineId from{};
    bool has_from = false;
    OrbisNpOnlineId to{};
    bool has_to = false;
    std::vector<std::pair<std::string, std::string>> extended;
};

/// Events kept while the game does not drain; beyond this the oldest is dropped.
inline constexpr std::size_t kMaxQueuedPushEvents = 1024;

/// Appends a copy of the event (reader thread). A full queue drops its oldest event,
/// counts it and warns once.
void EnqueuePushEvent(const PushEventInput& event);

/// Takes every queued event, oldest first, leaving the queue empty.
std::vector<PushEventInput> TakeQueuedPushEvents();

struct PushQueueStats {
    std::size_t queued = 0;
    u64 dropped = 0;
};
PushQueueStats GetPushQueueStats();

/// Empties the queue and clears the drop count (tests).
void ResetPushQueueForTests();

} // namespace Libraries::Np::NpWebApi
