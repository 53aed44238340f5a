// Routes of the maker's other game, whose co-operation runs over "/summon_messenger/"
// paths: an optional reroute to the system's own web-API server, the host placement the
// server hands out, and optional captures of the exchanges. Dormant for this game unless
// switched on through the environment.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "common/emulator_settings.h"
#include "common/log.h"
#include "common/path_util.h"
#include "core/libraries/network/http.h"
#include "core/libraries/network/http_internal.h"
#include "gpu/shim/vtnet/vtnet_notices.h"

namespace Libraries::Http {

namespace {

// Diverts summon-messenger requests to a configured web-API server when an environment flag is
// set, passes a host-placement header from responses on to later requests, and can dump each
// summon exchange to disk. On send, ApplyGravemireSeamlessRoute rewrites the plan's scheme, host,
// port and Host header and attaches the stored placement. After a successful exchange,
// GravemireHostPlacementStep stores or clears that placement from the response, and
// CaptureGravemireSummon then writes both bodies and a text summary. The placement is kept in
// Core::Gravemire, so what one response stores is what a later request or get sends, and
// g_capture_counter numbers the captures across threads.
constexpr const char* kPlacementHeader = "X-Quillon-Gravemire-Host-Placement";
std::atomic<u64> g_capture_counter{0};

// Compares byte by byte after folding ASCII case with tolower; different lengths fail at once, so
// "host" matches "Host" but never "Host ".
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool Contains(const std::string& path, const char* part) {
    return path.find(part) != std::string::npos;
}

// A header value a server may hand us for replay: printable text only.
bool SafeHeaderValue(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // Rejects control bytes below 0x20 except tab, and DEL, so a stored value cannot carry CR
        // or LF into a later request's header. Bytes of 0x80 and above pass, which keeps UTF-8
        // text, and an empty value passes too.
        return (u < 0x20 && u != '\t') || u == 0x7F;
    });
}

} // namespace

// A plain substring test, so the marker matches anywhere in the path, including after a prefix or
// inside a query.
bool IsGravemireSummonPath(const std::string& path) {
    return Contains(path, "/summon_messenger/");
}

// Recomputes the Host value from the plan's current target and overwrites every Host header in
// place; if the list has none, none is added. Example: https on 8443 gives "host:8443", and http
// on 80 gives just "host".
void RewriteHostHeader(SendRequestPlan& plan) {
    const bool default_port =
        (plan.scheme == "http" && plan.port == 80) || (plan.scheme == "https" && plan.port == 443);
    const std::string value =
        default_port ? plan.host : plan.host + ":" + std::to_string(plan.port);
    for (auto& [name, v] : plan.headers) {
        if (EqualsIgnoreCase(name, "Host")) {
            v = value;
        }
    }
}

bool ApplyGravemireSeamlessRoute(SendRequestPlan& plan) {
    // All three gates must hold: the flag set to anything other than empty or "0", the emulator
    // online, and a summon path. Otherwise the plan is untouched and false is returned.
    if (!EnvFlagEnabled("QUILLON_GRAVEMIRE_SEAMLESS_COOP") ||
        !EmulatorSettingsImpl::IsConnectedToNetwork() || !IsGravemireSummonPath(plan.path)) {
        return false;
    }
    const char* setting = std::getenv("VT_QUILLNET_WEBAPI");
    // An unset or empty variable falls back to the local default address; the parsed result
    // supplies the scheme, host and port used below.
    const HostOverrideTarget target = ParseHostOverrideTarget(
        setting != nullptr && setting[0] != '\0' ? setting : "http://127.0.0.1:31315");
    if (target.host.empty()) {
        LOG_WARNING("Lib.Http", "Gravemire seamless route requested, but quillNet WebAPI server "
                                "is empty");
        return false;
    }
    // The old target is kept for the log line and for the https-to-http check below.
    const std::string old_scheme = plan.scheme, old_host = plan.host;
    const u16 old_port = plan.port;
    if (!target.scheme.empty()) {
        plan.scheme = target.scheme;
    }
    plan.host = target.host;
    // A port from the target wins. Without one, the old port is kept only while the scheme is
    // unchanged; otherwise the new scheme's default is used, e.g. https:443 routed to a plain http
    // target with no port becomes port 80.
    if (target.port != 0) {
        plan.port = target.port;
    } else if (plan.scheme != old_scheme) {
        plan.port = plan.scheme == "https" ? 443 : 80;
    }
    // Must follow the host and port changes so the Host header names the new server, not the
    // original one.
    RewriteHostHeader(plan);
    plan.headers.emplace_back("X-Quillon-Gravemire-Seamless", "1");
    // Only request and get calls carry the placement last stored from a response, and nothing is
    // added when none is stored.
    if (Contains(plan.path, "/summon_messenger/request") ||
        Contains(plan.path, "/summon_messenger/get")) {
        if (auto placement = Core::Gravemire::GetSeamlessHostPlacementHeader()) {
            plan.headers.emplace_back(kPlacementHeader, *placement);
        }
    }
    LOG_INFO("Lib.Http", "Gravemire seamless route active: {}://{}:{}{} -> {}://{}:{}{}",
             old_scheme, old_host, old_port, plan.path, plan.scheme, plan.host, plan.port,
             plan.path);
    if (old_scheme == "https" && plan.scheme == "http") {
        LOG_WARNING("Lib.Http", "Gravemire seamless route turns https into plain http for {}",
                    old_host);
    }
    return true;
}

// Only summon paths touch the stored placement. A placement header in the response replaces the
// stored one if it passes the printable-text check and the store accepts it. A create response
// without the header clears it, and other paths without it leave it unchanged.
void GravemireHostPlacementStep(const SendRequestPlan& plan, const HttpResponse& response) {
    if (!IsGravemireSummonPath(plan.path)) {
        return;
    }
    if (auto value = FindResponseHeader(response.headers_blob, kPlacementHeader)) {
        const bool accepted =
            SafeHeaderValue(*value) && Core::Gravemire::SetSeamlessHostPlacementHeader(*value);
        if (!accepted) {
            LOG_WARNING("Lib.Http", "Ignored invalid Gravemire host-placement header");
        }
    } else if (Contains(plan.path, "/summon_messenger/create")) {
        Core::Gravemire::ClearSeamlessHostPlacementHeader();
    }
}

bool ShouldCaptureGravemireSummon(const SendRequestPlan& plan) {
    return EnvFlagEnabled("QUILLON_CAPTURE_GRAVEMIRE_SUMMON") && IsGravemireSummonPath(plan.path);
}

void CaptureGravemireSummon(const SendRequestPlan& plan, const HttpResponse& response, s32 result) {
    if (!ShouldCaptureGravemireSummon(plan)) {
        return;
    }
    // Pre-increment makes the first capture number 1; together with the millisecond time and
    // process id it keeps file names distinct between threads.
    const u64 n = ++g_capture_counter;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::filesystem::path folder;
    // If the captures directory cannot be resolved, the capture is skipped quietly and the
    // exception does not reach the caller.
    try {
        folder = Common::FS::GetUserPath(Common::FS::PathType::CapturesDir) / "gravemire-summon";
    } catch (...) {
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        LOG_ERROR("Lib.Http", "Could not create Gravemire summon capture directory {}: {}",
                  Common::FS::PathToUTF8String(folder), ec.message());
        return;
    }
    const u32 pid = Core::Debugger::GetCurrentPid();
    const std::string base =
        "summon-" + std::to_string(now) + "-p" + std::to_string(pid) + "-" + std::to_string(n);
    // Three files share one base name: the raw request body, the raw response body and a text
    // summary. If any one fails to open, nothing is written to any of them.
    std::ofstream request_file(folder / (base + "-request.bin"), std::ios::binary);
    std::ofstream response_file(folder / (base + "-response.bin"), std::ios::binary);
    std::ofstream text(folder / (base + ".txt"));
    if (!request_file || !response_file || !text) {
        LOG_ERROR("Lib.Http", "Could not open Gravemire summon capture files under {}",
                  Common::FS::PathToUTF8String(folder));
        return;
    }
    request_file.write(reinterpret_cast<const char*>(plan.body.data()),
                       static_cast<std::streamsize>(plan.body.size()));
    response_file.write(reinterpret_cast<const char*>(response.body.data()),
                        static_cast<std::streamsize>(response.body.size()));
    text << "method=" << MethodName(plan.method) << "\n";
    // The port is always printed here, even when it is the scheme's default, unlike in the Host
    // header.
    text << "url=" << plan.scheme << "://" << plan.host << ":" << plan.port << plan.path << "\n";
    text << "request_bytes=" << plan.body.size() << "\n";
    text << "status=" << response.status_code << "\n";
    text << "response_bytes=" << response.body.size() << "\n";
    text << "request_error=" << result << "\n";
    // Records the placement header as it was actually sent, which ApplyGravemireSeamlessRoute adds
    // only when routing was active.
    for (const auto& [name, value] : plan.headers) {
        if (EqualsIgnoreCase(name, kPlacementHeader)) {
            text << "host_placement_request=" << value << "\n";
        }
    }
    if (auto value = FindResponseHeader(response.headers_blob, kPlacementHeader)) {
        text << "host_placement_response=" << *value << "\n";
    }
    LOG_INFO("Lib.Http", "Captured Gravemire summon exchange {} under {}", n,
             Common::FS::PathToUTF8String(folder));
}

} // namespace Libraries::Http
