// The NP manager's state events (queued from the handler's threads, handed to the game's
// callbacks inside sceNpCheckCallback), its callback registrations and the host's hooks.

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/log.h"
#include "core/libraries/np/np_manager.h"
#include "core/libraries/np/np_manager_internal.h"

namespace Libraries::Np::NpManager {

using namespace Internal;

namespace {

// np_id is fetched only for a SignedIn event. np_id_present tells the dispatcher whether to pass
// the legacy callback a pointer to it or null.
struct PendingNpStateEvent {
    s32 user_id = 0;
    OrbisNpState state = OrbisNpState::Unknown;
    OrbisNpId np_id{};
    bool np_id_present = false;
};

// A null function means nothing is registered. The pair is copied out whole so it can be called
// after the lock is released.
template <typename Fn>
struct GuestCallback {
    Fn function = nullptr;
    void* userdata = nullptr;
};

// The slot's index plus one is the handle that sceNpRegisterStateCallbackA returns. The registered
// flag, not the function, marks the slot as in use.
struct StateSlot {
    OrbisNpStateCallbackA function = nullptr;
    void* userdata = nullptr;
    bool registered = false;
};

// Unlike StateSlot, this slot's handle comes from g_game_presence_next_handle rather than from the
// slot index.
struct PresenceSlot {
    s32 handle = 0;
    OrbisNpGamePresenceCallback function = nullptr;
    void* userdata = nullptr;
    bool registered = false;
};

// Guards the queue; QueueNpStateEvent takes only this lock.
std::mutex g_np_state_events_mutex;
std::deque<PendingNpStateEvent> g_np_state_events;
// Events queued and not yet taken: a check with nothing queued takes no lock.
std::atomic<u32> g_np_state_events_queued{0};

// Guards the legacy, A, toolkit and reachability registrations and g_np_reachability_last;
// dispatch takes it together with the queue's lock.
std::mutex g_np_state_callbacks_mutex;
GuestCallback<OrbisNpStateCallback> g_legacy_state_cb;
std::array<StateSlot, 8> g_np_state_callbacks;
GuestCallback<OrbisNpStateCallbackA> g_toolkit_state_cb;
GuestCallback<OrbisNpReachabilityStateCallback> g_reachability_cb;
// Holds the last reachability reported per user, so only changes reach the callback. It is emptied
// whenever that callback is registered or removed, so the first event afterwards is always
// reported.
std::map<s32, OrbisNpReachabilityState> g_np_reachability_last;

// Guards the presence and plus registrations, which the dispatcher here does not read.
std::mutex g_presence_plus_mutex;
GuestCallback<OrbisNpGamePresenceCallback> g_game_presence_cb;
std::array<PresenceSlot, 8> g_game_presence_cbs_a;
// Pre-incremented, so the first handle is 1; only ResetEventsForTests resets it.
s32 g_game_presence_next_handle = 0;
GuestCallback<OrbisNpPlusEventCallback> g_plus_event_cb;

std::mutex g_np_callbacks_mutex;
// Keyed by name, so hooks run in sorted name order rather than in registration order.
std::map<std::string, std::function<void()>> g_np_callbacks;
// The hooks in name order, rebuilt at each change; a check runs its own reference to
// them with no lock held.
using HookList = std::vector<std::function<void()>>;
// RebuildHooks replaces this list and never edits it. Readers copy the pointer under the lock, so
// a list already being run stays alive and unchanged.
std::shared_ptr<const HookList> g_np_hooks;
// Lets sceNpCheckCallback skip the lock when no hook is set.
std::atomic<bool> g_np_has_hooks{false};

// The caller holds g_np_callbacks_mutex. Empty functions are dropped, and the flag is stored
// before the new list is swapped in.
void RebuildHooks() {
    auto list = std::make_shared<HookList>();
    for (const auto& [name, hook] : g_np_callbacks) {
        if (hook) {
            list->push_back(hook);
        }
    }
    g_np_has_hooks.store(!list->empty());
    g_np_hooks = std::move(list);
}

void DispatchPendingNpStateCallbacks() {
    // Fast exit without a lock; this acquire load pairs with the release increment in
    // QueueNpStateEvent.
    if (g_np_state_events_queued.load(std::memory_order_acquire) == 0) {
        return;
    }
    std::deque<PendingNpStateEvent> events;
    GuestCallback<OrbisNpStateCallback> legacy;
    std::vector<StateSlot> slots;
    GuestCallback<OrbisNpStateCallbackA> toolkit;
    GuestCallback<OrbisNpReachabilityStateCallback> reachability;
    std::vector<std::pair<s32, OrbisNpReachabilityState>> changes;
    {
        // Both locks are taken together through std::scoped_lock's deadlock-avoiding algorithm, as
        // ResetEventsForTests also does.
        std::scoped_lock guard(g_np_state_events_mutex, g_np_state_callbacks_mutex);
        // Another thread may have drained the queue between the counter check and taking the lock.
        if (g_np_state_events.empty()) {
            return;
        }
        // All queued events are taken at once; events queued while the callbacks run wait for the
        // next check.
        events.swap(g_np_state_events);
        g_np_state_events_queued.store(0, std::memory_order_relaxed);
        // The registrations are copied, so the guest callbacks below run with no lock held and can
        // register, unregister or queue events without blocking on these locks.
        legacy = g_legacy_state_cb;
        for (const auto& slot : g_np_state_callbacks) {
            if (slot.registered && slot.function != nullptr) {
                slots.push_back(slot);
            }
        }
        toolkit = g_toolkit_state_cb;
        reachability = g_reachability_cb;
        // Reachability is derived under the lock because it updates g_np_reachability_last; events
        // delivered while no reachability callback is set leave that map untouched. Example: with
        // no entry for user 1, the events SignedIn, SignedIn, SignedOut give two changes,
        // Reachable and then Unavailable.
        if (reachability.function != nullptr) {
            for (const auto& e : events) {
                const auto value = e.state == OrbisNpState::SignedIn
                                       ? OrbisNpReachabilityState::Reachable
                                       : OrbisNpReachabilityState::Unavailable;
                auto it = g_np_reachability_last.find(e.user_id);
                if (it == g_np_reachability_last.end() || it->second != value) {
                    g_np_reachability_last[e.user_id] = value;
                    changes.emplace_back(e.user_id, value);
                }
            }
        }
    }
    // Each event goes to the legacy callback first, then to the A slots in slot order, then to the
    // toolkit callback; the reachability changes follow after all events.
    for (auto& e : events) {
        if (legacy.function != nullptr) {
            legacy.function(e.user_id, e.state, e.np_id_present ? &e.np_id : nullptr,
                            legacy.userdata);
        }
        for (const auto& slot : slots) {
            slot.function(e.user_id, e.state, slot.userdata);
        }
        if (toolkit.function != nullptr) {
            toolkit.function(e.user_id, e.state, toolkit.userdata);
        }
    }
    for (const auto& [user, value] : changes) {
        reachability.function(user, value, reachability.userdata);
    }
}

} // namespace

void QueueNpStateEvent(s32 user_id, OrbisNpState state) {
    PendingNpStateEvent event;
    event.user_id = user_id;
    event.state = state;
    if (state == OrbisNpState::SignedIn) {
        // Fetched before the queue lock is taken, so the handler is never called while that lock
        // is held.
        event.np_id = NpHandler::GetInstance().GetNpId(user_id);
        event.np_id_present = true;
    }
    std::lock_guard guard(g_np_state_events_mutex);
    g_np_state_events.push_back(event);
    // Incremented after the push and under the lock, so a reader that sees a nonzero count finds
    // the event once it takes the lock.
    g_np_state_events_queued.fetch_add(1, std::memory_order_release);
}

void NotifyNpStateFromUserServiceEvent(s32 event_type, s32 user_id) {
    // Other event types are ignored; 0 is handled as a login and 1 as a logout.
    if (event_type != 0 && event_type != 1) {
        return;
    }
    // While online mode is off, either event type queues SignedOut directly instead of going
    // through the handler.
    if (!g_quillnet_enabled.load()) {
        QueueNpStateEvent(user_id, OrbisNpState::SignedOut);
    } else if (event_type == 0) {
        NpHandler::GetInstance().OnUserLoggedIn(user_id);
    } else {
        NpHandler::GetInstance().OnUserLoggedOut(user_id);
    }
}

void RegisterNpCallback(std::string name, std::function<void()> hook) {
    std::lock_guard guard(g_np_callbacks_mutex);
    LOG_DEBUG(kLog, "registering callback processing for {}", name);
    // emplace leaves an existing entry alone, so registering a name again keeps the old hook until
    // that name is deregistered.
    g_np_callbacks.emplace(std::move(name), std::move(hook));
    RebuildHooks();
}

void DeregisterNpCallback(std::string name) {
    std::lock_guard guard(g_np_callbacks_mutex);
    LOG_DEBUG(kLog, "deregistering callback processing for {}", name);
    g_np_callbacks.erase(name);
    RebuildHooks();
}

s32 sceNpCheckCallback() {
    LOG_DEBUG(kLog, "called");
    DispatchPendingNpStateCallbacks();
    // Hooks run from the current list with no lock held, so a hook may register a hook
    // or call sceNpCheckCallback itself.
    if (!g_np_has_hooks.load(std::memory_order_acquire)) {
        return 0;
    }
    // Changes a hook makes to the registrations take effect at the next check, because this call
    // keeps running the list it copied.
    std::shared_ptr<const HookList> hooks;
    {
        std::lock_guard guard(g_np_callbacks_mutex);
        hooks = g_np_hooks;
    }
    if (hooks) {
        for (const auto& hook : *hooks) {
            hook();
        }
    }
    return 0;
}

// Delivers the queued state events but never runs the host's hooks.
s32 sceNpCheckCallbackForLib() {
    LOG_DEBUG(kLog, "(STUBBED) called");
    DispatchPendingNpStateCallbacks();
    return 0;
}

s32 sceNpRegisterStateCallback(OrbisNpStateCallback callback, void* userdata) {
    if (callback == nullptr) {
        return kErrInvalidArgument;
    }
    std::lock_guard guard(g_np_state_callbacks_mutex);
    // One legacy callback at a time; a second registration fails until the first is unregistered.
    if (g_legacy_state_cb.function != nullptr) {
        return kErrCallbackAlreadyRegistered;
    }
    LOG_INFO(kLog, "called, userdata = {}", userdata);
    g_legacy_state_cb = {callback, userdata};
    return 0;
}

s32 sceNpUnregisterStateCallback() {
    std::lock_guard guard(g_np_state_callbacks_mutex);
    if (g_legacy_state_cb.function == nullptr) {
        return kErrCallbackNotRegistered;
    }
    g_legacy_state_cb = {};
    return 0;
}

s32 sceNpRegisterStateCallbackA(OrbisNpStateCallbackA callback, void* userdata) {
    LOG_INFO(kLog, "called, userdata = {}", userdata);
    if (callback == nullptr) {
        return kErrInvalidArgument;
    }
    std::lock_guard guard(g_np_state_callbacks_mutex);
    // The same function is refused even when its userdata differs.
    for (const auto& slot : g_np_state_callbacks) {
        if (slot.registered && slot.function == callback) {
            return kErrCallbackAlreadyRegistered;
        }
    }
    // The first free slot is used and its index plus one is the handle. Example: with slots 0 and
    // 1 taken and slot 0 then freed, the next registration returns 1.
    for (std::size_t i = 0; i < g_np_state_callbacks.size(); ++i) {
        if (!g_np_state_callbacks[i].registered) {
            g_np_state_callbacks[i] = {callback, userdata, true};
            return static_cast<s32>(i) + 1;
        }
    }
    return kErrCallbackMax;
}

s32 sceNpUnregisterStateCallbackA(s32 callback_id) {
    LOG_INFO(kLog, "called, callback_id = {}", callback_id);
    // Handles outside 1 to 8 are refused before the lock is taken, which also keeps the index
    // below in range.
    if (callback_id < 1 || callback_id > 8) {
        return kErrInvalidArgument;
    }
    std::lock_guard guard(g_np_state_callbacks_mutex);
    auto& slot = g_np_state_callbacks[static_cast<std::size_t>(callback_id - 1)];
    if (!slot.registered) {
        return kErrCallbackNotRegistered;
    }
    slot = {};
    return 0;
}

s32 sceNpRegisterStateCallbackForToolkit(OrbisNpStateCallbackA callback, void* userdata) {
    LOG_ERROR(kLog, "(STUBBED) called");
    std::lock_guard guard(g_np_state_callbacks_mutex);
    // Replaces any earlier toolkit callback; a null callback leaves it unregistered.
    g_toolkit_state_cb = {callback, userdata};
    return 0;
}

s32 sceNpUnregisterStateCallbackForToolkit() {
    std::lock_guard guard(g_np_state_callbacks_mutex);
    if (g_toolkit_state_cb.function == nullptr) {
        return kErrCallbackNotRegistered;
    }
    g_toolkit_state_cb = {};
    return 0;
}

s32 sceNpRegisterNpReachabilityStateCallback(OrbisNpReachabilityStateCallback callback,
                                             void* userdata) {
    if (callback == nullptr) {
        LOG_ERROR(kLog, "callback is nullptr");
        return kErrInvalidArgument;
    }
    std::lock_guard guard(g_np_state_callbacks_mutex);
    if (g_reachability_cb.function != nullptr) {
        LOG_ERROR(kLog, "callback already registered, cannot register multiple");
        return kErrCallbackAlreadyRegistered;
    }
    LOG_INFO(kLog, "called");
    g_reachability_cb = {callback, userdata};
    // Cleared so the first event after registering is reported even if it matches an older state.
    g_np_reachability_last.clear();
    return 0;
}

s32 sceNpUnregisterNpReachabilityStateCallback() {
    std::lock_guard guard(g_np_state_callbacks_mutex);
    if (g_reachability_cb.function == nullptr) {
        LOG_ERROR(kLog, "callback not registered");
        return kErrCallbackNotRegistered;
    }
    g_reachability_cb = {};
    g_np_reachability_last.clear();
    return 0;
}

s32 sceNpRegisterGamePresenceCallback(OrbisNpGamePresenceCallback callback, void* userdata) {
    std::lock_guard guard(g_presence_plus_mutex);
    // Replaces any earlier callback.
    g_game_presence_cb = {callback, userdata};
    return 0;
}

s32 sceNpRegisterGamePresenceCallbackA(OrbisNpGamePresenceCallback callback, void* userdata) {
    if (callback == nullptr) {
        return kErrInvalidArgument;
    }
    std::lock_guard guard(g_presence_plus_mutex);
    for (auto& slot : g_game_presence_cbs_a) {
        if (!slot.registered) {
            // Handles keep growing when a slot is reused: registering, unregistering and
            // registering again in the same slot gives 1 and then 2.
            slot = {++g_game_presence_next_handle, callback, userdata, true};
            return slot.handle;
        }
    }
    return kErrCallbackMax;
}

s32 sceNpUnregisterGamePresenceCallbackA(s32 handle) {
    std::lock_guard guard(g_presence_plus_mutex);
    for (auto& slot : g_game_presence_cbs_a) {
        // Matched by handle, not by slot. Handle 0 never matches, because handles start at 1.
        if (slot.registered && slot.handle == handle) {
            slot = {};
            return 0;
        }
    }
    return kErrCallbackNotRegistered;
}

s32 sceNpRegisterPlusEventCallback(OrbisNpPlusEventCallback callback, void* userdata) {
    if (callback == nullptr) {
        return kErrInvalidArgument;
    }
    std::lock_guard guard(g_presence_plus_mutex);
    // Only one plus callback at a time.
    if (g_plus_event_cb.function != nullptr) {
        return kErrCallbackAlreadyRegistered;
    }
    g_plus_event_cb = {callback, userdata};
    return 0;
}

s32 sceNpUnregisterPlusEventCallback() {
    std::lock_guard guard(g_presence_plus_mutex);
    if (g_plus_event_cb.function == nullptr) {
        return kErrCallbackNotRegistered;
    }
    g_plus_event_cb = {};
    return 0;
}

namespace Internal {
void ResetEventsForTests() {
    {
        // Uses the same lock pair as dispatch, so a reset cannot interleave with copying the
        // registrations.
        std::scoped_lock guard(g_np_state_events_mutex, g_np_state_callbacks_mutex);
        g_np_state_events.clear();
        g_np_state_events_queued.store(0);
        g_legacy_state_cb = {};
        g_np_state_callbacks = {};
        g_toolkit_state_cb = {};
        g_reachability_cb = {};
        g_np_reachability_last.clear();
    }
    {
        std::lock_guard guard(g_presence_plus_mutex);
        g_game_presence_cb = {};
        g_game_presence_cbs_a = {};
        // Restarting at 0 makes the next presence handle 1 again.
        g_game_presence_next_handle = 0;
        g_plus_event_cb = {};
    }
    // Hooks are cleared under their own lock, and the empty list is rebuilt so that
    // sceNpCheckCallback's fast check sees no hooks.
    std::lock_guard guard(g_np_callbacks_mutex);
    g_np_callbacks.clear();
    RebuildHooks();
}
} // namespace Internal

} // namespace Libraries::Np::NpManager
