// np_peer: plays a game's part against the matchmaking library, for tests that need two
// real processes. It signs in like the host does (VT_ONLINE, VT_QUILLNET_*), registers the
// library, then reads commands from standard input, one per line, calls the exports by
// their NIDs and prints every command result and every callback as one JSON line.
//
// Commands:
//   init | term                     sceNpMatching2Initialize / Terminate
//   context [A]                     create a context (plain: the signed-in NP id; A: user 1)
//                                   and register every callback on it
//   start | stop | destroy          the context's lifecycle
//   create [slots] | join ROOM | leave | search | worlds | room_data
//   message TEXT                    a room message to every other member
//   status MEMBER | info MEMBER TYPE | ping
//   sleep MS | quit
// New commands go into the table in main().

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
#include <vector>

#include "core/libraries/np/np_handler.h"
#include "core/libraries/np/np_matching2/np_matching2.h"
#include "core/libraries/np/np_matching2/np_matching2_internal.h"
#include "core/libraries/np/np_matching2/np_matching2_mm.h"
#include "core/loader/symbols_resolver.h"
#include "tests/gpu/quillon/core/libraries/np/np_peer_driver.h"

namespace {

using nppeer::Emit;
using nppeer::Quote;
using nppeer::Result;
using namespace Libraries::Np::NpMatching2;
using Libraries::Np::NpHandler;

// The context id that the context command's create call writes. Every later command passes it, and
// it stays 0 until a context is made.
u16 g_ctx = 0;
// Stored by OnRequest when a create or join response arrives, and loaded by the leave, room_data,
// ping, message, status and info commands. It is atomic because the callback writes it and the
// command handlers read it.
std::atomic<u64> g_room{0};

// ---- exports by NID ----

std::map<std::string, std::string>& Nids() {
    // Each NP_MATCHING2_EXPORT(name, nid) line of the included table becomes a {"name", nid} pair.
    // The static map is built on the first call and shared by every later one.
    static std::map<std::string, std::string> nids = {
#define NP_MATCHING2_EXPORT(name, nid) {#name, nid},
#include "core/libraries/np/np_matching2/np_matching2_exports.inc"
#undef NP_MATCHING2_EXPORT
    };
    return nids;
}

template <typename Fn>
Fn Export(const char* name) {
    // The name is looked up through nppeer::FindExport in the table above, and the result is
    // returned as a pointer of the caller's type Fn.
    return nppeer::FindExport<Fn>(Nids(), name);
}

using Call4 = s32 (*)(u16, const void*, const void*, u32*);

// ---- callbacks ----

void OnContext(u16 ctx, u16 event, u8 cause, s32 error, void*) {
    // The error is cast to u32, so negative error codes print as unsigned numbers, the form the
    // other callbacks use too.
    Emit("{\"cb\":\"context\",\"ctx\":" + std::to_string(ctx) +
         ",\"event\":" + std::to_string(event) + ",\"cause\":" + std::to_string(cause) +
         ",\"error\":" + std::to_string(static_cast<u32>(error)) + "}");
}

// Walks the singly linked member list through next. A comma goes before every entry except the
// first, which is detected by out still holding only "[". Two members give
// [{"id":1,...},{"id":2,...}], and an empty list gives [].
std::string MembersJson(const OrbisNpMatching2CreateJoinRoomResponse* r) {
    std::string out = "[";
    for (auto* m = r->members; m != nullptr; m = m->next) {
        if (out.size() > 1) {
            out += ",";
        }
        out += "{\"id\":" + std::to_string(m->memberId) +
               ",\"npid\":" + Quote(Libraries::Np::OnlineIdText(m->npId.handle)) + "}";
    }
    return out + "]";
}

// Every request line has ctx, req, event, error and whether data is present; the event code
// decides which extra fields follow.
void OnRequest(u16 ctx, u32 req, u16 event, s32 error, const void* data, void*) {
    std::string line = "{\"cb\":\"request\",\"ctx\":" + std::to_string(ctx) +
                       ",\"req\":" + std::to_string(req) + ",\"event\":" + std::to_string(event) +
                       ",\"error\":" + std::to_string(static_cast<u32>(error)) +
                       ",\"data\":" + (data != nullptr ? "true" : "false");
    // These three events are read as a CreateJoinRoomResponse. roomDataInternal is dereferenced
    // without a check.
    if (data != nullptr && (event == 0x0101 || event == 0x0102 || event == 0x010A)) {
        const auto* r = static_cast<const OrbisNpMatching2CreateJoinRoomResponse*>(data);
        const u64 room = r->roomDataInternal->roomId;
        // Only 0x0101 and 0x0102 replace the stored room; 0x010A reports its room but leaves
        // g_room as it was.
        if (event != 0x010A) {
            g_room.store(room);
        }
        // me and owner print as 0 when the response leaves them null.
        line += ",\"room\":" + std::to_string(room) +
                ",\"me\":" + std::to_string(r->me != nullptr ? r->me->memberId : 0) +
                ",\"owner\":" + std::to_string(r->owner != nullptr ? r->owner->memberId : 0) +
                ",\"members\":" + MembersJson(r);
    } else if (data != nullptr && event == 0x0103) {
        line += ",\"room\":" +
                std::to_string(static_cast<const OrbisNpMatching2LeaveRoomResponse*>(data)->roomId);
    } else if (data != nullptr && event == 0x0106) {
        const auto* r = static_cast<const OrbisNpMatching2SearchRoomResponse*>(data);
        line += ",\"rooms\":[";
        bool first = true;
        // The external room list is chained through head.next, which must be cast back to the full
        // room type at each step. Rooms 5 and 9 print as "rooms":[5,9].
        for (const OrbisNpMatching2RoomDataExternal* room = r->roomDataExternal; room != nullptr;
             room = static_cast<const OrbisNpMatching2RoomDataExternal*>(room->head.next)) {
            line += (first ? "" : ",") + std::to_string(room->head.roomId);
            first = false;
        }
        line += "]";
    } else if (data != nullptr && event == 0x0002) {
        const auto* r = static_cast<const OrbisNpMatching2GetWorldInfoListResponse*>(data);
        // Only the world count is printed, not the worlds themselves.
        line += ",\"worlds\":" + std::to_string(r->worldNum);
    } else if (data != nullptr && event == 0x0E01) {
        const auto* r = static_cast<const OrbisNpMatching2SignalingGetPingInfoResponse*>(data);
        line += ",\"room\":" + std::to_string(r->roomId) + ",\"rtt\":" + std::to_string(r->rtt);
    }
    // Any other event, or null data, gives a line with only the base fields.
    Emit(line + "}");
}

void OnRoomEvent(u16 ctx, u64 room, u16 event, const void* data, void*) {
    std::string line = "{\"cb\":\"room_event\",\"ctx\":" + std::to_string(ctx) +
                       ",\"room\":" + std::to_string(room) + ",\"event\":" + std::to_string(event);
    // For these two events the data is a member update, and the line adds that member's id and
    // online id.
    if (data != nullptr && (event == 0x1101 || event == 0x1102)) {
        const auto* update =
            static_cast<const MemberUpdateInfoT<OrbisNpMatching2RoomMemberDataInternal>*>(data);
        const auto* m = update->roomMemberDataInternal;
        line += ",\"member\":" + std::to_string(m->memberId) +
                ",\"npid\":" + Quote(Libraries::Np::OnlineIdText(m->npId.handle));
    }
    Emit(line + "}");
}

void OnRoomMessage(u16 ctx, u64 room, u16 src, u16 event, const void* data, void*) {
    std::string text;
    if (data != nullptr) {
        const auto* info = static_cast<const OrbisNpMatching2RoomMessageInfo*>(data);
        // The message is copied by msgLen bytes, so it need not end in a NUL. With null data the
        // text is empty, and Quote makes it a JSON string.
        text.assign(reinterpret_cast<const char*>(info->msg), info->msgLen);
    }
    Emit("{\"cb\":\"room_message\",\"ctx\":" + std::to_string(ctx) +
         ",\"room\":" + std::to_string(room) + ",\"src\":" + std::to_string(src) +
         ",\"event\":" + std::to_string(event) + ",\"text\":" + Quote(text) + "}");
}

void OnSignaling(u16 ctx, u64 room, u16 member, u16 event, s32 error, void*) {
    Emit("{\"cb\":\"signaling\",\"ctx\":" + std::to_string(ctx) +
         ",\"room\":" + std::to_string(room) + ",\"member\":" + std::to_string(member) +
         ",\"event\":" + std::to_string(event) +
         ",\"error\":" + std::to_string(static_cast<u32>(error)) + "}");
}

// Sends the request on the current context and leaves the third argument null. The context command
// is where OnRequest is set as the context's default request option.
s32 RoomCall(const char* name, const void* request, u32* id) {
    return Export<Call4>(name)(g_ctx, request, nullptr, id);
}

} // namespace

int main() {
    // The library is registered into the global resolver and the NP handler is initialized before
    // anything else, and both happen before any command is read.
    RegisterLib(&Core::Loader::g_symbols);
    NpHandler::GetInstance().Initialize();
    // The ready line is printed once, before the first command, and reports whether user 1 is
    // signed in.
    Emit(std::string("{\"ready\":true,\"signed_in\":") +
         (NpHandler::GetInstance().IsPsnSignedIn(1) ? "true" : "false") + "}");

    // Each handler gets the rest of its command line as a stream, to read its own arguments.
    nppeer::CommandTable commands;
    commands["init"] = [](std::istringstream&) {
        // Initialize takes a 40-byte parameter that is all zero except its own size, 40, stored as
        // a u64 at offset 32.
        u8 param[40] = {};
        const u64 size = 40;
        std::memcpy(param + 32, &size, 8);
        Result("init", Export<s32 (*)(const void*)>("sceNpMatching2Initialize")(param));
    };
    commands["term"] = [](std::istringstream&) {
        Result("term", Export<s32 (*)()>("sceNpMatching2Terminate")());
    };
    commands["context"] = [](std::istringstream& in) {
        std::string kind;
        in >> kind;
        s32 result = 0;
        // "A" takes the user-id form. Any other word, or no word, takes the NP id form.
        if (kind == "A") {
            // A 16-byte parameter: user id 1 as an s32 at offset 0 and the size, 16, as a u64 at
            // offset 8.
            u8 param[16] = {};
            const s32 user = 1;
            const u64 size = 16;
            std::memcpy(param, &user, 4);
            std::memcpy(param + 8, &size, 8);
            result =
                Export<s32 (*)(const void*, u16*)>("sceNpMatching2CreateContextA")(param, &g_ctx);
        } else {
            // The parameter holds a pointer to this local NP id at offset 0 and its size, 40, at
            // offset 32. The pointer is valid only while this handler runs.
            const Libraries::Np::OrbisNpId npId = NpHandler::GetInstance().GetNpId(1);
            u8 param[40] = {};
            const void* pointer = &npId;
            const u64 size = 40;
            std::memcpy(param, &pointer, 8);
            std::memcpy(param + 32, &size, 8);
            result =
                Export<s32 (*)(const void*, u16*)>("sceNpMatching2CreateContext")(param, &g_ctx);
        }
        using Register = s32 (*)(u16, void*, void*);
        // The callbacks are registered even when context creation failed, and their return values
        // are ignored. Only the create result and g_ctx are printed.
        Export<s32 (*)(void*, void*)>("sceNpMatching2RegisterContextCallback")(
            reinterpret_cast<void*>(&OnContext), nullptr);
        Export<Register>("sceNpMatching2RegisterRoomEventCallback")(
            g_ctx, reinterpret_cast<void*>(&OnRoomEvent), nullptr);
        Export<Register>("sceNpMatching2RegisterRoomMessageCallback")(
            g_ctx, reinterpret_cast<void*>(&OnRoomMessage), nullptr);
        Export<Register>("sceNpMatching2RegisterSignalingCallback")(
            g_ctx, reinterpret_cast<void*>(&OnSignaling), nullptr);
        // OnRequest becomes the context's default request callback, which RoomCall relies on by
        // passing no options of its own.
        const OrbisNpMatching2RequestOptParam opt{reinterpret_cast<void*>(&OnRequest), nullptr};
        Export<s32 (*)(u16, const void*)>("sceNpMatching2SetDefaultRequestOptParam")(g_ctx, &opt);
        Result("context", result, ",\"ctx\":" + std::to_string(g_ctx));
    };
    commands["start"] = [](std::istringstream&) {
        Result("start", Export<s32 (*)(u16, u64)>("sceNpMatching2ContextStart")(g_ctx, 0));
    };
    commands["stop"] = [](std::istringstream&) {
        Result("stop", Export<s32 (*)(u16)>("sceNpMatching2ContextStop")(g_ctx));
    };
    commands["destroy"] = [](std::istringstream&) {
        Result("destroy", Export<s32 (*)(u16)>("sceNpMatching2DestroyContext")(g_ctx));
    };
    commands["create"] = [](std::istringstream& in) {
        // slots stays 4 when nothing follows "create", and it goes into a zeroed 0xB8-byte request
        // as a u16 at offset 0.
        u16 slots = 4;
        in >> slots;
        u8 request[0xB8] = {};
        std::memcpy(request, &slots, 2);
        u32 id = 0;
        const s32 r = RoomCall("sceNpMatching2CreateJoinRoom", request, &id);
        // req is the request id the call writes back; the matching request callback prints the
        // same number as "req".
        Result("create", r, ",\"req\":" + std::to_string(id));
    };
    commands["join"] = [](std::istringstream& in) {
        u64 room = 0;
        in >> room;
        // The room id to join goes into a zeroed 0x58-byte request as a u64 at offset 0.
        u8 request[0x58] = {};
        std::memcpy(request, &room, 8);
        u32 id = 0;
        const s32 r = RoomCall("sceNpMatching2JoinRoom", request, &id);
        Result("join", r, ",\"req\":" + std::to_string(id));
    };
    commands["leave"] = [](std::istringstream&) {
        // Leaves the last room stored by OnRequest, or room 0 if no create or join response has
        // arrived yet.
        const u64 room = g_room.load();
        u8 request[16] = {};
        std::memcpy(request, &room, 8);
        u32 id = 0;
        const s32 r = RoomCall("sceNpMatching2LeaveRoom", request, &id);
        Result("leave", r, ",\"req\":" + std::to_string(id));
    };
    commands["search"] = [](std::istringstream&) {
        u8 request[0x50] = {};
        u32 id = 0;
        Result("search", RoomCall("sceNpMatching2SearchRoom", request, &id));
    };
    commands["worlds"] = [](std::istringstream&) {
        // The request is eight bytes: the first byte is 1 and the rest are zero.
        u8 request[8] = {1};
        u32 id = 0;
        Result("worlds", RoomCall("sceNpMatching2GetWorldInfoList", request, &id));
    };
    commands["room_data"] = [](std::istringstream&) {
        const u64 room = g_room.load();
        u32 id = 0;
        // The request is just the 8-byte room id, passed by pointer.
        Result("room_data", RoomCall("sceNpMatching2GetRoomDataInternal", &room, &id));
    };
    commands["ping"] = [](std::istringstream&) {
        const u64 room = g_room.load();
        u32 id = 0;
        Result("ping", RoomCall("sceNpMatching2SignalingGetPingInfo", &room, &id));
    };
    commands["message"] = [](std::istringstream& in) {
        std::string text;
        // The text is the rest of the line with leading spaces removed; spaces inside it are kept.
        std::getline(in >> std::ws, text);
        const u64 room = g_room.load();
        u8 request[0x30] = {};
        std::memcpy(request, &room, 8);
        request[8] = 1; // every other member
        const void* bytes = text.data();
        const u32 length = static_cast<u32>(text.size());
        // The request holds a pointer to the text at 0x20 and its length at 0x28, with no NUL
        // terminator. text stays alive until the call returns.
        std::memcpy(request + 0x20, &bytes, 8);
        std::memcpy(request + 0x28, &length, 4);
        u32 id = 0;
        Result("message", RoomCall("sceNpMatching2SendRoomMessage", request, &id));
    };
    commands["status"] = [](std::istringstream& in) {
        u16 member = 0;
        in >> member;
        // status starts at -1, so a call that writes nothing shows as -1. The address and port are
        // filled in but not printed.
        s32 status = -1;
        u32 addr = 0;
        u16 port = 0;
        const s32 r = Export<s32 (*)(u16, u64, u16, s32*, void*, u16*)>(
            "sceNpMatching2SignalingGetConnectionStatus")(g_ctx, g_room.load(), member, &status,
                                                          &addr, &port);
        Result("status", r, ",\"status\":" + std::to_string(status));
    };
    commands["info"] = [](std::istringstream& in) {
        u16 member = 0;
        u32 type = 0;
        in >> member >> type;
        // Only the first 4 bytes of the 36-byte result are printed, as a u32 in host byte order.
        u8 info[36] = {};
        const s32 r = Export<s32 (*)(u16, u64, u16, u32, void*)>(
            "sceNpMatching2SignalingGetConnectionInfo")(g_ctx, g_room.load(), member, type, info);
        u32 first = 0;
        std::memcpy(&first, info, 4);
        Result("info", r, ",\"value\":" + std::to_string(first));
    };
    commands["sleep"] = [](std::istringstream& in) {
        int ms = 0;
        in >> ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        // Sleep always reports 0, so a script can wait for its result line before sending the next
        // command.
        Result("sleep", 0);
    };

    // When the command loop returns, the library is terminated if it is still initialized, so a
    // script that never sends term still shuts down.
    nppeer::RunCommands(commands);
    if (IsInitialized()) {
        Export<s32 (*)()>("sceNpMatching2Terminate")();
    }
    // The matchmaking client is cleared before the NP handler shuts down, and the bye line is the
    // last line printed.
    ClearMmQuillNetClient();
    NpHandler::GetInstance().Shutdown();
    Emit("{\"bye\":true}");
    return 0;
}
