// Calls of the online-service libraries that run on game threads, next to natural
// references: sceNpCheckCallback with nothing queued (called every frame) against three
// uncontended std::mutex lock/unlock pairs, and the reply path of a range query of 100
// entries with comments and game information (take the pending entry, parse, fill the
// game's records, complete the request) against parsing the same reply alone.

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"
#include "core/libraries/np/np_handler.h"
#include "core/libraries/np/np_manager.h"
#include "quillnet/quillnet.pb.h"

namespace {

using namespace Libraries::Np;

// Nothing in this program queues a callback, so each call measures the empty check alone.
void BM_CheckCallbackEmpty(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(NpManager::sceNpCheckCallback());
    }
}
BENCHMARK(BM_CheckCallbackEmpty);

// The reference takes and releases three separate uncontended mutexes in turn. ClobberMemory
// inside each pair keeps the compiler from removing the empty critical sections.
void BM_ThreeMutexPairs(benchmark::State& state) {
    std::array<std::mutex, 3> mutexes;
    for (auto _ : state) {
        for (auto& m : mutexes) {
            m.lock();
            benchmark::ClobberMemory();
            m.unlock();
        }
    }
}
BENCHMARK(BM_ThreeMutexPairs);

constexpr int kEntries = 100;

// Builds the reply body: a 4-byte length prefix in host byte order, copied from a u32, followed by
// the serialized response. Entry i has rank i+1, score 100000-i, one comment and a 64-byte info
// filled with byte i. Entry 0, for example, has rank 1 and score 100000.
std::vector<u8> RangeReplyBody() {
    quillnet::GetScoreResponse response;
    for (int i = 0; i < kEntries; ++i) {
        auto* e = response.add_rankarray();
        e->set_npid("player" + std::to_string(i));
        e->set_rank(static_cast<u32>(i + 1));
        e->set_score(100000 - i);
        e->set_recorddate(1234567);
        response.add_commentarray("comment of player " + std::to_string(i));
        response.add_infoarray()->set_data(std::string(64, static_cast<char>(i)));
    }
    response.set_totalrecord(kEntries);
    const std::string bytes = response.SerializeAsString();
    std::vector<u8> body(4 + bytes.size());
    const u32 n = static_cast<u32>(bytes.size());
    std::memcpy(body.data(), &n, 4);
    std::memcpy(body.data() + 4, bytes.data(), bytes.size());
    return body;
}

// The output arrays are sized for kEntries and reused on every iteration.
void BM_OnScoreReply100(benchmark::State& state) {
    const std::vector<u8> body = RangeReplyBody();
    NpHandler handler;
    std::vector<NpScore::OrbisNpScoreRankData> ranks(kEntries);
    std::vector<NpScore::OrbisNpScoreComment> comments(kEntries);
    std::vector<NpScore::OrbisNpScoreGameInfo> infos(kEntries);
    u64 packet = 1;
    for (auto _ : state) {
        // Building the request context and tracking it under the current packet id happen outside
        // the timed region. Only OnScoreReply is measured.
        state.PauseTiming();
        auto request = std::make_shared<NpScore::ScoreRequestCtx>();
        handler.TrackRangeRequestForTests(1, packet, request, ranks.data(), comments.data(),
                                          infos.data(), kEntries);
        state.ResumeTiming();
        // packet++ gives each reply the id that was just tracked and moves on to a new id for the
        // next iteration's request.
        handler.OnScoreReply(1, QuillNet::CommandType::GetScoreRange, packet++,
                             QuillNet::ErrorType::NoError, body);
        benchmark::DoNotOptimize(request->Result());
    }
}
BENCHMARK(BM_OnScoreReply100);

void BM_ParseFromArrayAlone(benchmark::State& state) {
    const std::vector<u8> body = RangeReplyBody();
    for (auto _ : state) {
        quillnet::GetScoreResponse response;
        // A fresh message each iteration, parsed from after the 4-byte prefix, gives the cost of
        // parsing alone.
        benchmark::DoNotOptimize(
            response.ParseFromArray(body.data() + 4, static_cast<int>(body.size() - 4)));
    }
}
BENCHMARK(BM_ParseFromArrayAlone);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("sceNpCheckCallback, nothing queued / three std::mutex pairs: %.2fx\n",
                reporter.Ratio("BM_CheckCallbackEmpty", "BM_ThreeMutexPairs"));
    std::printf("OnScoreReply, 100 entries with comments and infos / ParseFromArray alone: "
                "%.2fx\n",
                reporter.Ratio("BM_OnScoreReply100", "BM_ParseFromArrayAlone"));
    benchmark::Shutdown();
    return 0;
}
