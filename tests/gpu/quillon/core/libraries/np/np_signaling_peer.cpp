// np_signaling_peer: plays a game's part against the signaling library, for tests that
// need two real processes. It signs in like the host does (VT_ONLINE, VT_QUILLNET_*), so
// that matchmaking attaches and fills the transport table, registers the libraries, then
// reads commands from standard input, one per line, calls the exports by their NIDs and
// prints every command result and every callback as one JSON line.
//
// Commands:
//   init | term                     sceNpSignalingInitialize(0, 0, 0, 0) / Terminate
//   context                         a context for the signed-in user's NP id
//   activate NPID                   sceNpSignalingActivateConnection
//   deactivate CONN | terminate CONN
//   status CONN | info CONN CODE | stats
//   sleep MS | quit

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "core/libraries/np/np_handler.h"
#include "core/libraries/np/np_matching2/np_matching2.h"
#include "core/libraries/np/np_matching2/np_matching2_mm.h"
#include "core/libraries/np/np_signaling.h"
#include "core/loader/symbols_resolver.h"
#include "tests/gpu/quillon/core/libraries/np/np_peer_driver.h"

namespace {

using Libraries::Np::NpHandler;
using nppeer::Emit;
using nppeer::Result;
namespace sig = Libraries::Np::NpSignaling;

// The context id set by the "context" command; later commands pass it as it is, and it stays 0
// until that command has run.
s32 g_ctx = 0;

// Export name to NID, built once from the signaling export table.
std::map<std::string, std::string>& Nids() {
    static std::map<std::string, std::string> nids = {
#define NP_SIGNALING_EXPORT(name, nid) {#name, nid},
#include "core/libraries/np/np_signaling_exports.inc"
#undef NP_SIGNALING_EXPORT
    };
    return nids;
}

// Looks up the named export through its NID each time, and casts it to the given function type.
template <typename Fn>
Fn Export(const char* name) {
    return nppeer::FindExport<Fn>(Nids(), name);
}

// Prints each callback as one JSON line. The error is printed as unsigned, so a negative code
// appears in the form the tests compare against.
void OnSignaling(u32 ctx, u32 conn, s32 event, s32 error, void*) {
    Emit("{\"cb\":\"signaling\",\"ctx\":" + std::to_string(ctx) +
         ",\"conn\":" + std::to_string(conn) + ",\"event\":" + std::to_string(event) +
         ",\"error\":" + std::to_string(static_cast<u32>(error)) + "}");
}

} // namespace

int main() {
    // Both libraries are registered before the handler signs in, so matchmaking can attach when
    // that happens.
    Libraries::Np::NpMatching2::RegisterLib(&Core::Loader::g_symbols);
    sig::RegisterLib(&Core::Loader::g_symbols);
    NpHandler::GetInstance().Initialize();
    // The ready line reports whether user 1 is signed in; tests wait for this line before sending
    // any command.
    Emit(std::string("{\"ready\":true,\"signed_in\":") +
         (NpHandler::GetInstance().IsPsnSignedIn(1) ? "true" : "false") + "}");

    nppeer::CommandTable commands;
    commands["init"] = [](std::istringstream&) {
        Result("init", Export<s32 (*)(s64, s32, s32, s64)>("sceNpSignalingInitialize")(0, 0, 0, 0));
    };
    commands["term"] = [](std::istringstream&) {
        Result("term", Export<s32 (*)()>("sceNpSignalingTerminate")());
    };
    commands["context"] = [](std::istringstream&) {
        // The context is made for the NP id that the handler holds for user 1.
        const Libraries::Np::OrbisNpId npId = NpHandler::GetInstance().GetNpId(1);
        const s32 r = Export<s32 (*)(const Libraries::Np::OrbisNpId*, sig::OrbisNpSignalingHandler,
                                     void*, s32*)>("sceNpSignalingCreateContext")(
            &npId, &OnSignaling, nullptr, &g_ctx);
        Result("context", r, ",\"ctx\":" + std::to_string(g_ctx));
    };
    commands["activate"] = [](std::istringstream& in) {
        std::string npid;
        in >> npid;
        // The peer is named by the word that follows the command; conn stays 0 when activation
        // fails.
        const Libraries::Np::OrbisNpId peer = Libraries::Np::MakeNpId(npid);
        s32 conn = 0;
        const s32 r = Export<s32 (*)(s32, const Libraries::Np::OrbisNpId*, s32*)>(
            "sceNpSignalingActivateConnection")(g_ctx, &peer, &conn);
        Result("activate", r, ",\"conn\":" + std::to_string(conn));
    };
    commands["deactivate"] = [](std::istringstream& in) {
        s32 conn = 0;
        in >> conn;
        Result("deactivate",
               Export<s32 (*)(s32, s32)>("sceNpSignalingDeactivateConnection")(g_ctx, conn));
    };
    commands["terminate"] = [](std::istringstream& in) {
        s32 conn = 0;
        in >> conn;
        Result("terminate",
               Export<s32 (*)(s32, s32)>("sceNpSignalingTerminateConnection")(g_ctx, conn));
    };
    commands["status"] = [](std::istringstream& in) {
        s32 conn = 0;
        in >> conn;
        // The status starts at -1 so that a call which writes nothing shows up. The address and
        // port are read but not printed.
        s32 status = -1;
        u32 addr = 0;
        u16 port = 0;
        const s32 r = Export<s32 (*)(s32, s32, s32*, u32*, u16*)>(
            "sceNpSignalingGetConnectionStatus")(g_ctx, conn, &status, &addr, &port);
        Result("status", r, ",\"status\":" + std::to_string(status));
    };
    commands["info"] = [](std::istringstream& in) {
        s32 conn = 0;
        s32 code = 0;
        in >> conn >> code;
        // Only the first 4 bytes of the zeroed buffer are printed, as an unsigned value; the
        // online test reads them with code 1.
        u8 info[36] = {};
        const s32 r = Export<s32 (*)(s32, s32, s32, void*)>("sceNpSignalingGetConnectionInfo")(
            g_ctx, conn, code, info);
        u32 first = 0;
        std::memcpy(&first, info, 4);
        Result("info", r, ",\"value\":" + std::to_string(first));
    };
    commands["stats"] = [](std::istringstream&) {
        sig::OrbisNpSignalingConnectionStatistics s{};
        const s32 r = Export<s32 (*)(sig::OrbisNpSignalingConnectionStatistics*)>(
            "sceNpSignalingGetConnectionStatistics")(&s);
        Result("stats", r,
               ",\"total\":" + std::to_string(s.total) + ",\"active\":" + std::to_string(s.active));
    };
    commands["sleep"] = [](std::istringstream& in) {
        int ms = 0;
        in >> ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        Result("sleep", 0);
    };

    // Runs commands until quit or the end of input. After that it terminates signaling, clears the
    // matchmaking client and shuts down the handler, in that order, and then prints the bye line.
    nppeer::RunCommands(commands);
    Export<s32 (*)()>("sceNpSignalingTerminate")();
    Libraries::Np::NpMatching2::ClearMmQuillNetClient();
    NpHandler::GetInstance().Shutdown();
    Emit("{\"bye\":true}");
    return 0;
}
