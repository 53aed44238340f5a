#pragma once

// State shared by the NP manager's source files.

#include <atomic>

#include "common/types.h"
#include "core/libraries/np/np_manager.h"

namespace Libraries::Np::NpManager::Internal {

inline constexpr const char* kLog = "Lib.NpManager";

extern std::atomic<bool> g_quillnet_enabled;
extern std::atomic<s32> g_firmware_version;

/// Signed in: the online flag is set and the handler reports the user signed in.
inline bool IsSignedIn(s32 user_id) {
    return g_quillnet_enabled.load() && NpHandler::GetInstance().IsPsnSignedIn(user_id);
}

void ResetEventsForTests();

} // namespace Libraries::Np::NpManager::Internal
