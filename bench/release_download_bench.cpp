// Downloading a packet over loopback.
//
//   release_download_bench --download <url> <dest-dir>   one download, for side-by-side
//                                                         runs against curl -o
// bench/release_download.sh serves the file with nginx and compares with curl.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "release/download.h"

namespace {

void BM_Download(benchmark::State& state) {
    const char* url = std::getenv("RELEASE_BENCH_URL");
    if (!url) {
        state.SkipWithError("RELEASE_BENCH_URL not set");
        return;
    }
    release::DownloadClient client;
    client.destDir = "/tmp/release-bench-download";
    for (auto _ : state) {
        auto r = release::doDownload(client, {url});
        if (!r) state.SkipWithError(r.error().msg.c_str());
    }
}
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--download") == 0) {
        release::DownloadClient client;
        client.destDir = argv[3];
        auto r = release::doDownload(client, {argv[2]});
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().msg.c_str());
            return 1;
        }
        rusage ru{};
        ::getrusage(RUSAGE_SELF, &ru);
        std::fprintf(stderr, "peak RSS %ld KiB\n", ru.ru_maxrss);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
