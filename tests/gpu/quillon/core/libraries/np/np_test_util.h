#pragma once

// Helpers of the online-service library tests: a handler signed in against the scripted
// QuillNet server (tests/data/quillnet/quillnet_server.py), quick client time limits, a
// recorder of state listeners and a bounded wait.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <stdlib.h>

#include "core/libraries/np/np_handler.h"
#include "tests/gpu/quillon/quillnet/quillnet_test_util.h"

namespace nptest {

using Libraries::Np::NpHandler;
using quillnettest::Json;
using quillnettest::ScriptedServer;
using State = Libraries::Np::NpManager::OrbisNpState;

/// Client time limits short enough for refused or silent servers to fail fast.
inline QuillNet::ClientTimings QuickTimings() {
    QuillNet::ClientTimings t;
    t.connect_timeout = std::chrono::milliseconds(2000);
    t.handshake_timeout = std::chrono::milliseconds(2000);
    t.sign_in_timeout = std::chrono::milliseconds(5000);
    t.max_attempts = 1;
    return t;
}

/// Points the handler's server address at the scripted server.
inline void UseServer(const ScriptedServer& server) {
    const std::string address = "127.0.0.1:" + std::to_string(server.Port());
    setenv("VT_QUILLNET_SERVER", address.c_str(), 1);
}

/// Polls a condition every millisecond for at most `limit`.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/// Records the calls of a state listener.
class StateRecorder {
public:
    NpHandler::StateCallback Callback() {
        return [this](s32 user, State state) {
            std::lock_guard guard(mutex);
            calls.emplace_back(user, state);
        };
    }
    std::vector<std::pair<s32, State>> Calls() const {
        std::lock_guard guard(mutex);
        return calls;
    }

private:
    mutable std::mutex mutex;
    std::vector<std::pair<s32, State>> calls;
};

/// Destroys the handler, and so stops its worker, when it goes: declared after the locals
/// that the worker's callbacks use, it runs before they go, also when a check fails.
class StopHandlerFirst {
public:
    explicit StopHandlerFirst(std::unique_ptr<NpHandler>& handler_) : handler(handler_) {}
    ~StopHandlerFirst() {
        handler.reset();
    }
    StopHandlerFirst(const StopHandlerFirst&) = delete;
    StopHandlerFirst& operator=(const StopHandlerFirst&) = delete;

private:
    std::unique_ptr<NpHandler>& handler;
};

/// A handler of its own (not the process-wide one) with quick client limits.
inline std::unique_ptr<NpHandler> MakeHandler() {
    auto handler = std::make_unique<NpHandler>();
    handler->SetClientTimings(QuickTimings());
    return handler;
}

} // namespace nptest
