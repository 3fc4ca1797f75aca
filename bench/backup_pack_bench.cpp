// Packing a backup folder (a large dump-like file and small files) into the user-data
// archive, side by side with GNU tar -czf (gzip level 6) of the same folder.
//
// Counters: tar_s / ours_s (wall seconds), ratio (ours / GNU tar), size_ratio (our
// archive / GNU tar's), ours_maxrss_mb (peak resident memory of this process, which
// only runs our packer; GNU tar runs as a child). The archive is checked with gzip -t
// and listed with GNU tar. BACKUP_BENCH_MB sets the dump size (default 1024).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "backup/archive.h"

namespace fs = std::filesystem;

namespace {

// The data folder is keyed by the BACKUP_BENCH_MB text. Each dump size keeps its own prepared tree
// across runs, so the slow generation runs only once per size.
std::string dataRoot() {
    const char* mb = std::getenv("BACKUP_BENCH_MB");
    return "/tmp/backup-bench-" + std::string(mb ? mb : "1024");
}

// Megabytes become bytes by shifting left 20 bits; the default 1024 gives 1073741824 bytes.
std::size_t dumpBytes() {
    const char* mb = std::getenv("BACKUP_BENCH_MB");
    return static_cast<std::size_t>(mb ? std::atol(mb) : 1024) << 20;
}

// Rows like those of a database dump: ids, timestamps, names, hex keys and text.
void makeDumpLike(const std::string& path, std::size_t bytes) {
    // The fixed seed makes the dump identical on every run, so the compressed sizes of both tools
    // stay comparable between runs.
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 rng(42);
    static const char* words[] = {"order", "customer", "pending", "shipped", "tidepool", "invoice", "north", "south",
                                  "alpha", "bravo",    "charlie", "delta",   "note",     "device",  "sensor"};
    std::string buf;
    buf.reserve(1 << 20);
    std::size_t written = 0;
    std::uint64_t id = 100000;
    char line[512];
    while (written < bytes) {
        buf.clear();
        // Rows go into a chunk of about 1 MiB, which is written in one call. The chunk stops
        // growing once less than 512 bytes of room is left. The file can overshoot bytes by up to
        // one chunk, because only whole chunks are written.
        while (buf.size() < (1u << 20) - 512) {
            std::uint64_t r = rng();
            int n = std::snprintf(
                line, sizeof line,
                "%llu\t2024-%02d-%02d %02d:%02d:%02d.%03d+00\tuser_%llu\t%016llx\t%s %s %s\t%llu.%02llu\n",
                static_cast<unsigned long long>(id++), int(r % 12 + 1), int(r >> 8 & 0x1b) + 1, int(r >> 16 & 0x17),
                int(r >> 24 & 0x3b) % 60, int(r >> 32 & 0x3b) % 60, int(r >> 40 & 0x3ff) % 1000,
                static_cast<unsigned long long>(r % 50000), static_cast<unsigned long long>(rng()), words[r % 15],
                words[(r >> 4) % 15], words[(r >> 9) % 15], static_cast<unsigned long long>(r % 10000),
                static_cast<unsigned long long>(r >> 50 & 0x3f) % 100);
            buf.append(line, static_cast<std::size_t>(n));
        }
        out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
        written += buf.size();
    }
}

void prepare() {
    std::string root = dataRoot();
    // The .complete marker is written last, at the end of prepare. A tree left half-made by an
    // interrupted run has no marker, so it is wiped and rebuilt.
    if (fs::exists(root + "/backup/.complete")) return;
    fs::remove_all(root);
    fs::create_directories(root + "/backup/postgres");
    fs::create_directories(root + "/backup/fortress");
    fs::create_directories(root + "/backup/dockerCompose");
    makeDumpLike(root + "/backup/postgres/dump_tidepool_2.3.0_20240307142509.tar", dumpBytes());
    std::string ldif;
    // 20000 small directory-style entries stand in for the second dump, beside the large table
    // dump.
    for (int i = 0; i < 20000; ++i)
        ldif += "dn: uid=user" + std::to_string(i) +
                ",ou=people,dc=tidepool,dc=com\nobjectClass: inetOrgPerson\ncn: U" + std::to_string(i) + "\nsn: S\n\n";
    std::ofstream(root + "/backup/fortress/dump_tidepool_20240307142510.ldif") << ldif;
    for (const char* f : {"tidepool-compose.yml", "tidepool-resources.yml"}) {
        std::ofstream out(root + "/backup/dockerCompose/" + f);
        for (int i = 0; i < 200; ++i) out << "  service" << i << ":\n    image: tidepool_x" << i << ":1.0\n";
    }
    std::ofstream(root + "/backup/.complete") << "";
}

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// One iteration packs the same tree twice, first with GNU tar and then with the packer under test.
// Both archives stay on disk for the size and read-back checks.
void BM_PackAgainstGnuTar(benchmark::State& state) {
    prepare();
    std::string root = dataRoot();
    for (auto _ : state) {
        // Archives from an earlier iteration are removed so neither tool overwrites an existing
        // file and the sizes below are fresh.
        fs::remove(root + "/gnu.tar.gz");
        fs::remove(root + "/ours.tar.gz");
        ::sync();
        auto t0 = std::chrono::steady_clock::now();
        // GNU tar runs through a shell in a child process, so its wall time includes starting the
        // shell.
        int rc = std::system(("cd '" + root + "' && tar -czf gnu.tar.gz backup").c_str());
        auto t1 = std::chrono::steady_clock::now();
        // SkipWithError only marks the run; the body goes on and still times our packer.
        if (rc != 0) state.SkipWithError("GNU tar failed");
        auto s = backup::packDirToArchive(root + "/backup", root + "/ours.tar.gz");
        auto t2 = std::chrono::steady_clock::now();
        if (!s) state.SkipWithError(s.error().msg.c_str());
        double tar = seconds(t0, t1), ours = seconds(t1, t2);
        state.counters["tar_s"] = tar;
        state.counters["ours_s"] = ours;
        // Below 1 means ours is faster. For example, 12 s against 20 s gives 0.6.
        state.counters["ratio"] = ours / tar;
        state.counters["size_ratio"] =
            double(fs::file_size(root + "/ours.tar.gz")) / double(fs::file_size(root + "/gnu.tar.gz"));
        struct rusage ru;
        ::getrusage(RUSAGE_SELF, &ru);
        // On Linux ru_maxrss is in KiB, so dividing by 1024 gives MiB. RUSAGE_SELF leaves out
        // child processes, so GNU tar's memory is not included.
        state.counters["ours_maxrss_mb"] = double(ru.ru_maxrss) / 1024.0;
        // gzip -t checks the whole compressed stream, and tar -tzf walks every entry header. A
        // fault in either layer fails the run.
        if (std::system(
                ("gzip -t '" + root + "/ours.tar.gz' && tar -tzf '" + root + "/ours.tar.gz' >/dev/null").c_str()) != 0)
            state.SkipWithError("our archive does not read back with gzip / GNU tar");
    }
}
// One iteration, since each packs about a gigabyte twice. Real time is used because GNU tar's work
// happens in a child, whose CPU time this process doesn't count.
BENCHMARK(BM_PackAgainstGnuTar)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
