// Unpacking and checking release packets.
//
//   release_packet_bench --unpack <packet> <dest>   one decompress, for side-by-side runs
//   release_packet_bench --check <packet>           one checkValidate
//   RELEASE_BENCH_PACKET=<packet> release_packet_bench [benchmark flags]
//
// bench/release_unpack.sh builds the packets and compares with GNU tar and bsdtar.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "release/packet.h"

namespace {

long peakRssKiB() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    // On Linux the value is in KiB.
    return ru.ru_maxrss;
}

const char* packetFromEnv() { return std::getenv("RELEASE_BENCH_PACKET"); }

void BM_CheckValidate(benchmark::State& state) {
    const char* p = packetFromEnv();
    if (!p) {
        state.SkipWithError("RELEASE_BENCH_PACKET not set");
        return;
    }
    // checkValidate returns a result holding an optional-like value. Both a failure and an empty
    // value count as an error.
    for (auto _ : state) {
        auto r = release::checkValidate(p);
        if (!r || !*r) state.SkipWithError("no release description");
        // Keeps the result observable so the call isn't optimised away.
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_CheckValidate)->Unit(benchmark::kMillisecond);

void BM_Decompress(benchmark::State& state) {
    const char* p = packetFromEnv();
    if (!p) {
        state.SkipWithError("RELEASE_BENCH_PACKET not set");
        return;
    }
    // Unpacks under TMPDIR when set, otherwise under /tmp.
    std::string dest = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/release-bench-unpack";
    for (auto _ : state) {
        // Each iteration unpacks into the same dest.
        auto r = release::decompress(p, dest);
        if (!r) state.SkipWithError(r.error().msg.c_str());
    }
    // Recorded after the loop, so it is the process's peak over all iterations.
    state.counters["peak_rss_KiB"] = static_cast<double>(peakRssKiB());
}
BENCHMARK(BM_Decompress)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    // The one-shot modes are checked before benchmark::Initialize, so their arguments never reach
    // the benchmark flag parser.
    if (argc == 4 && std::strcmp(argv[1], "--unpack") == 0) {
        auto r = release::decompress(argv[2], argv[3]);
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().msg.c_str());
            return 1;
        }
        std::fprintf(stderr, "peak RSS %ld KiB\n", peakRssKiB());
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--check") == 0) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = release::checkValidate(argv[2]);
        auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (!r || !*r) {
            // A success with an empty value prints "no version file"; a failure prints the error
            // text.
            std::fprintf(stderr, "%s\n", r ? "no version file" : r.error().msg.c_str());
            return 1;
        }
        std::printf("checkValidate %.2f ms, version %s, peak RSS %ld KiB\n", ms, (*r)->LatestVersion.c_str(),
                    peakRssKiB());
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
