// The web-API libraries next to natural references: 1000 GETs through the first
// library (template, connection and request per web-API request, read and deletion)
// against a plain cpp-httplib loop that opens a client per request (and against the same
// exchange through the HTTP library alone), all on the same local cpp-httplib server; and the drain
// of 10,000 push events to 50 callbacks against the same 500,000 calls made from a flat array.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "bench/support/ratio_reporter.h"
#include "core/libraries/kernel/kernel_time.h"
#include "core/libraries/network/http.h"
#include "core/libraries/np/np_web_api/np_web_api.h"

namespace {

using namespace Libraries::Np::NpWebApi;

constexpr int kGets = 1000;
constexpr int kEvents = 10000;
constexpr int kCallbacks = 50;

/// A local server answering every GET with a short JSON body.
struct LocalServer {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    LocalServer() {
        server.Get(".*", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(R"({"ok":true})", "application/json");
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~LocalServer() {
        server.stop();
        thread.join();
    }
};

LocalServer& Server() {
    static LocalServer server;
    return server;
}

// No URL is passed to the library here: main points VT_QUILLNET_WEBAPI at the local server before
// any benchmark runs, and the requests go through the user context made below.
void BM_WebApiGets(benchmark::State& state) {
    // The HTTP library gets a 1 << 20 (1,048,576) byte pool, and its handle is what the web-API
    // library is initialized with.
    const s32 http = Libraries::Http::sceHttpInit(0, 0, 1 << 20);
    // The reset comes before sceNpWebApiInitialize, so every context and request below is created
    // after it.
    ResetLibraryForTests(0x4500000);
    const s32 ctx = sceNpWebApiInitialize(http, 0);
    // Every request in the loop is made against this one user context for user 1, so only the
    // per-request work is repeated.
    const s32 user = sceNpWebApiCreateContextA(ctx, 1);
    char body[64];
    for (auto _ : state) {
        for (int i = 0; i < kGets; ++i) {
            s64 id = 0;
            // Return codes are not checked here. A request that fails anywhere shows up as a
            // status other than 200 below.
            sceNpWebApiCreateRequest(user, "bench", "/item", ORBIS_NP_WEBAPI_HTTP_METHOD_GET,
                                     nullptr, &id);
            sceNpWebApiSendRequest(id, nullptr, 0);
            // Status starts at 0, so a request whose status is never written also fails the check.
            s32 status = 0;
            sceNpWebApiGetHttpStatusCode(id, &status);
            if (status != 200) {
                state.SkipWithError("the library's request failed");
                return;
            }
            // Reads at most 64 bytes. The server's body {"ok":true} is 11 bytes, so it fits.
            benchmark::DoNotOptimize(sceNpWebApiReadData(id, body, sizeof(body)));
            // Each request is deleted before the next is created, so at most one request is alive
            // at a time.
            sceNpWebApiDeleteRequest(id);
        }
    }
    sceNpWebApiTerminate(ctx);
}
// Wall time, because most of each GET is spent on the server thread and in the loopback stack
// rather than on this thread's CPU.
BENCHMARK(BM_WebApiGets)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same exchange through the HTTP library alone, to tell its share from the web-API
// layer's.
void BM_HttpLibraryGets(benchmark::State& state) {
    namespace Http = Libraries::Http;
    const s32 http = Http::sceHttpInit(0, 0, 1 << 20);
    const std::string url = "http://127.0.0.1:" + std::to_string(Server().port);
    char body[64];
    for (auto _ : state) {
        for (int i = 0; i < kGets; ++i) {
            // Template, connection and request are made and torn down for every GET, the same
            // per-request work the web-API benchmark does, so the difference between the two is
            // the web-API layer's own cost.
            const s32 tmpl = Http::sceHttpCreateTemplate(http, "libhttp", 2, 0);
            const s32 conn = Http::sceHttpCreateConnectionWithURL(tmpl, url.c_str(), true);
            const s32 req = Http::sceHttpCreateRequestWithURL(conn, 0, (url + "/item").c_str(), 0);
            Http::sceHttpSendRequest(req, nullptr, 0);
            s32 status = 0;
            Http::sceHttpGetStatusCode(req, &status);
            benchmark::DoNotOptimize(Http::sceHttpReadData(req, body, sizeof(body)));
            // Deletion runs in reverse order of creation and before the status check, so a failed
            // exchange is still released.
            Http::sceHttpDeleteRequest(req);
            Http::sceHttpDeleteConnection(conn);
            Http::sceHttpDeleteTemplate(tmpl);
            if (status != 200) {
                state.SkipWithError("the HTTP library's request failed");
                return;
            }
        }
    }
}
BENCHMARK(BM_HttpLibraryGets)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainHttplibGets(benchmark::State& state) {
    for (auto _ : state) {
        for (int i = 0; i < kGets; ++i) {
            // A new client for every GET, so each request also opens its own connection, like the
            // other two loops.
            httplib::Client client("127.0.0.1", Server().port);
            auto result = client.Get("/item");
            // result is empty when the connection or exchange failed, so it is tested before
            // status is read.
            if (!result || result->status != 200) {
                state.SkipWithError("the plain request failed");
                return;
            }
            benchmark::DoNotOptimize(result->body.data());
        }
    }
}
BENCHMARK(BM_PlainHttplibGets)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every callback adds into this sink, so the calls have an effect the compiler must keep.
u64 g_sink = 0;

// Folds every argument into g_sink. It dereferences type, so each caller must pass a non-null
// type.
void Callback(s32 user, s32 id, const OrbisNpPeerAddress* to, const OrbisNpPeerAddress* from,
              const OrbisNpWebApiPushEventDataType* type, const char* data, u64 length, void*) {
    g_sink += static_cast<u64>(user) + static_cast<u64>(id) + length + (to != nullptr) +
              (from != nullptr) + static_cast<u8>(type->val[0]) + (data != nullptr);
}

// User 1 and data type "bench" match the context and the filters the drain benchmark registers.
// Only the first byte of the sender is set, and has_from marks it as present.
PushEventInput Event() {
    PushEventInput event;
    event.user_id = 1;
    event.data_type = "bench";
    event.data = "payload of the event";
    event.from.data[0] = 'b';
    event.has_from = true;
    return event;
}

// Only the drains are timed; enqueuing runs while timing is paused.
void BM_DrainPushEvents(benchmark::State& state) {
    ResetLibraryForTests(0x4500000);
    // Unlike BM_WebApiGets, no HTTP context is given (0).
    const s32 ctx = sceNpWebApiInitialize(0, 0);
    const s32 user = sceNpWebApiCreateContextA(ctx, 1);
    OrbisNpWebApiPushEventFilterParameter param{};
    std::snprintf(param.dataType.val, sizeof(param.dataType.val), "bench");
    // Fifty separate filters, each with the one "bench" parameter, each with its own registration
    // of the same callback.
    for (int i = 0; i < kCallbacks; ++i) {
        const s32 filter = sceNpWebApiCreatePushEventFilter(ctx, &param, 1);
        sceNpWebApiRegisterPushEventCallback(user, filter, &Callback, nullptr);
    }
    const PushEventInput event = Event();
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < kEvents; ++i) {
            EnqueuePushEvent(event);
            // The queue is drained every time it holds kMaxQueuedPushEvents events, so no enqueue
            // goes past that count. For example, after the kMaxQueuedPushEvents-th enqueue, i + 1
            // equals it and a drain runs.
            if ((i + 1) % static_cast<int>(kMaxQueuedPushEvents) == 0) {
                state.ResumeTiming();
                DrainPushEvents();
                state.PauseTiming();
            }
        }
        // The final drain takes whatever is left when kEvents is not a multiple of the queue
        // limit.
        state.ResumeTiming();
        DrainPushEvents();
    }
    sceNpWebApiTerminate(ctx);
}
BENCHMARK(BM_DrainPushEvents)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FlatArrayCalls(benchmark::State& state) {
    using Fn = OrbisNpWebApiPushEventCallback;
    // All 50 entries point to the same function.
    std::vector<Fn> calls(kCallbacks, &Callback);
    const PushEventInput event = Event();
    for (auto _ : state) {
        for (int e = 0; e < kEvents; ++e) {
            OrbisNpWebApiPushEventDataType type{};
            // The data type is copied into the fixed buffer and truncated to its size.
            std::snprintf(type.val, sizeof(type.val), "%s", event.data_type.c_str());
            OrbisNpPeerAddress to{};
            OrbisNpPeerAddress from{};
            from.onlineId = event.from;
            for (int c = 0; c < kCallbacks; ++c) {
                // Hiding the array's contents from the compiler keeps each call indirect, since
                // every entry is &Callback and could otherwise be inlined.
                benchmark::DoNotOptimize(calls.data());
                calls[static_cast<std::size_t>(c)](1, c, &to, &from, &type, event.data.data(),
                                                   event.data.size(), nullptr);
            }
        }
    }
    // The sink is used after the loop so the callback's additions are kept.
    benchmark::DoNotOptimize(g_sink);
}
BENCHMARK(BM_FlatArrayCalls)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // Online play on, and the per-request warning of a user without a token kept out of
    // the measurement.
    setenv("VT_ONLINE", "1", 1);
    setenv("VT_GPU_LOG", "critical", 1);
    // Calling Server() here starts the local server before any benchmark, and its port becomes the
    // web-API base URL.
    setenv("VT_QUILLNET_WEBAPI", ("http://127.0.0.1:" + std::to_string(Server().port)).c_str(), 1);
    benchmark::Initialize(&argc, argv);
    // The reporter keeps each run's results so the ratios below can be computed after the run.
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Each ratio is the first benchmark's time over the second's, so above 1.00x means the library
    // path is slower.
    std::printf("1000 GETs through the web-API library / plain cpp-httplib loop: %.2fx\n",
                reporter.Ratio("BM_WebApiGets", "BM_PlainHttplibGets"));
    std::printf("1000 GETs through the web-API library / the HTTP library alone: %.2fx\n",
                reporter.Ratio("BM_WebApiGets", "BM_HttpLibraryGets"));
    std::printf("drain of 10k events x 50 callbacks / flat array of the same calls: %.2fx\n",
                reporter.Ratio("BM_DrainPushEvents", "BM_FlatArrayCalls"));
    benchmark::Shutdown();
    return 0;
}
