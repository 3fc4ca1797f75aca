// Copying a tree into and out of a running container: the engine client's archive
// streams against `docker cp` of the same tree, in the same run.
//
// The tree: ENGINE_BENCH_MB megabytes (default 530) in ENGINE_BENCH_FILES files
// (default 16000) under 100 folders. The container runs a static busybox image made
// by `docker import` (no registry). Everything made here is removed at the end.
//
//   In:  agent streams the tree's tar file (what coverContainer sends) | agent streams a
//        tar made on the fly (tar -cf - piped) | docker cp DIR/. ctr:/dst
//   Out: agent writes the archive stream to a file (what backupContainer does) |
//        docker cp ctr:/dst/. DIR (extracts) | docker cp ctr:/dst/. - > FILE
// Ratios agent/docker cp and the process's peak resident memory are printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>

#include "engine/client.h"

namespace {

namespace fs = std::filesystem;

// State shared by setUp, the benchmarks, main and tearDown. It is filled once before the
// benchmarks run, and each benchmark adds its mean time to seconds.
struct Env {
    fs::path dir;
    std::string tag;
    std::string id;
    std::unique_ptr<engine::Client> cli;
    std::size_t bytes = 0;
    std::size_t files = 0;
    std::map<std::string, double> seconds;  // mean per copy, by benchmark
};

Env& env() {
    // A function-local static gives every benchmark and main the same instance.
    static Env e;
    return e;
}

int sh(const std::string& cmd) {
    int rc = std::system(cmd.c_str());
    if (rc != 0) std::cerr << "command failed (" << rc << "): " << cmd << "\n";
    return rc;
}

// Reads all of the command's stdout and strips trailing newlines. docker run -d prints the
// container id followed by a newline, and this returns the bare id.
std::string out(const std::string& cmd) {
    std::string s;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char b[4096];
        std::size_t n;
        while ((n = std::fread(b, 1, sizeof b, p)) > 0) s.append(b, n);
        ::pclose(p);
    }
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

double peakRssMb() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // ru_maxrss is in KiB on Linux; dividing by 1024 gives MiB.
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

bool setUp() {
    auto& e = env();
    const char* mb = std::getenv("ENGINE_BENCH_MB");
    const char* nf = std::getenv("ENGINE_BENCH_FILES");
    const std::size_t totalMb = mb ? std::strtoull(mb, nullptr, 10) : 530;
    e.files = nf ? std::strtoull(nf, nullptr, 10) : 16000;
    e.dir = fs::temp_directory_path() / ("engine_bench_" + std::to_string(::getpid()));
    e.tag = "enginebench" + std::to_string(::getpid()) + "_tidepool_bench:b";
    fs::create_directories(e.dir / "tree");
    fs::create_directories(e.dir / "rootfs/bin");
    // The tree: files of equal size with pseudo-random bytes.
    const std::size_t each = totalMb * 1024 * 1024 / e.files;
    std::mt19937_64 rng(42);
    std::string buf(each, '\0');
    for (std::size_t i = 0; i < e.files; ++i) {
        // The buffer is filled 8 bytes at a time. When each is not a multiple of 8, the tail stays
        // zero in every file; with 34734 bytes, the last 6 bytes are zero.
        for (std::size_t j = 0; j + 8 <= buf.size(); j += 8) {
            auto v = rng();
            std::memcpy(buf.data() + j, &v, 8);
        }
        // Built with format rather than "d" + std::to_string(...): GCC 12 at -O3 warns
        // falsely (-Wrestrict) on that concatenation.
        const fs::path p = e.dir / "tree" / fmt::format("d{}", i % 100) / fmt::format("f{}.bin", i);
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(buf.size()));
        e.bytes += buf.size();
    }
    // tree.tar is made once here and reused by every iteration of the tar-file copy in.
    if (sh("tar -C " + (e.dir / "tree").string() + " -cf " + (e.dir / "tree.tar").string() + " .") != 0) return false;
    // A busybox container that ends at once on SIGTERM.
    const std::string root = (e.dir / "rootfs").string();
    // The rootfs holds busybox and links for the few commands the benchmarks run, and is imported
    // as a local image. The entrypoint sleeps in the background and waits, so a TERM signal runs
    // the trap at once instead of after sleep ends.
    if (sh("cp \"$(command -v busybox)\" " + root + "/bin/busybox && for a in sh sleep rm mkdir; do ln -s busybox " +
           root + "/bin/$a; done && mkdir -p " + root + "/dst " + root + "/tmp && tar -C " + root +
           " -c . | docker import --change 'ENTRYPOINT [\"/bin/sh\",\"-c\",\"trap \\\"exit 0\\\" TERM; while :; do "
           "sleep 1 & wait $!; done\"]' - " +
           e.tag + " >/dev/null") != 0)
        return false;
    // The container has no network. An empty id means docker run failed.
    e.id = out("docker run -d --network none " + e.tag);
    if (e.id.empty()) return false;
    auto c = engine::Client::FromEnv();
    if (!c) {
        std::cerr << c.error().msg << "\n";
        return false;
    }
    e.cli = std::move(*c);
    return true;
}

// tearDown also works after a partial setUp: each step checks whether its resource exists. The
// error_code overload of remove_all keeps a missing directory from throwing.
void tearDown() {
    auto& e = env();
    if (e.cli) e.cli->Close();
    if (!e.id.empty()) sh("docker rm -f -v " + e.id + " >/dev/null");
    sh("docker rmi " + e.tag + " >/dev/null 2>&1 || true");
    std::error_code ec;
    fs::remove_all(e.dir, ec);
}

// /dst is recreated empty so each copy in writes into an empty destination.
void clearDst() { sh("docker exec " + env().id + " sh -c 'rm -rf /dst && mkdir /dst'"); }

void record(benchmark::State& st, const std::string& name, double total) {
    // Stored as the mean per iteration. For example, 3 iterations totalling 6 s store 2 s, and the
    // ratios in main read that figure.
    env().seconds[name] = total / static_cast<double>(st.iterations());
    st.SetBytesProcessed(static_cast<int64_t>(env().bytes) * st.iterations());
    st.counters["peak_rss_MB"] = peakRssMb();
}

template <class F>
void timed(benchmark::State& st, const std::string& name, bool in, F&& copy) {
    double total = 0;
    for (auto _ : st) {
        st.PauseTiming();
        if (in)
            clearDst();
        else
            sh("rm -rf " + (env().dir / "out").string() + " " + (env().dir / "out.tar").string());
        st.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        if (!copy()) st.SkipWithError("copy failed");
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    record(st, name, total);
}

void BM_In_AgentTarFile(benchmark::State& st) {
    timed(st, "in_agent_file", true, [] {
        // Streams the prebuilt tree.tar into /dst.
        auto r = env().cli->CopyFileToContainer(env().id, "/dst", (env().dir / "tree.tar").string());
        if (!r) std::cerr << r.error().msg << "\n";
        return r.has_value();
    });
}

void BM_In_AgentTarPipe(benchmark::State& st) {
    timed(st, "in_agent_pipe", true, [] {
        // The tree is archived on the fly by a tar child process, and its stdout is the source the
        // client reads from.
        FILE* p = ::popen(("tar -C " + (env().dir / "tree").string() + " -cf - .").c_str(), "r");
        if (!p) return false;
        auto r =
            env().cli->CopyToContainer(env().id, "/dst", [p](char* b, std::size_t cap) -> common::Result<std::size_t> {
                // fread returns 0 at end of pipe. Only a 0 with the stream's error flag set is
                // reported as a failure; otherwise 0 is passed through as the end of data.
                std::size_t n = std::fread(b, 1, cap, p);
                if (n == 0 && std::ferror(p)) return common::fail("read tar pipe");
                return n;
            });
        ::pclose(p);
        if (!r) std::cerr << r.error().msg << "\n";
        return r.has_value();
    });
}

void BM_In_DockerCp(benchmark::State& st) {
    timed(st, "in_docker_cp", true,
          [] { return sh("docker cp " + (env().dir / "tree").string() + "/. " + env().id + ":/dst") == 0; });
}

void BM_Out_Agent(benchmark::State& st) {
    timed(st, "out_agent", false, [] {
        const std::string file = (env().dir / "out.tar").string();
        // O_TRUNC lets an iteration overwrite a file left over. O_CLOEXEC keeps the descriptor out
        // of child processes.
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        auto r = env().cli->CopyFromContainer(env().id, "/dst/.", [fd](const char* d, std::size_t n) -> common::Status {
            // write may take fewer bytes than asked for, so it loops until the chunk is fully
            // written.
            while (n > 0) {
                ssize_t w = ::write(fd, d, n);
                if (w < 0) return common::fail("write");
                d += w;
                n -= static_cast<std::size_t>(w);
            }
            return {};
        });
        ::close(fd);
        if (!r) std::cerr << r.error().msg << "\n";
        return r.has_value();
    });
}

void BM_Out_DockerCpDir(benchmark::State& st) {
    // Here docker cp extracts the tree into a local folder.
    timed(st, "out_docker_cp_dir", false,
          [] { return sh("docker cp " + env().id + ":/dst/. " + (env().dir / "out").string()) == 0; });
}

void BM_Out_DockerCpTar(benchmark::State& st) {
    // Here docker cp writes a tar stream to stdout, redirected to a file, which matches what the
    // agent's copy out writes.
    timed(st, "out_docker_cp_tar", false,
          [] { return sh("docker cp " + env().id + ":/dst/. - > " + (env().dir / "out.tar").string()) == 0; });
}

}  // namespace

// Three iterations each; the registration order puts every copy in before every copy out.
BENCHMARK(BM_In_AgentTarFile)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_In_AgentTarPipe)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_In_DockerCp)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Out_Agent)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Out_DockerCpDir)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Out_DockerCpTar)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!setUp()) {
        tearDown();
        return 1;
    }
    std::cout << "tree: " << env().bytes / (1024 * 1024) << " MB in " << env().files << " files\n";
    clearDst();
    // The copies out read /dst, so it is filled once here. Each copy-in benchmark also leaves it
    // holding the same tree.
    sh("docker cp " + (env().dir / "tree").string() + "/. " + env().id + ":/dst");  // content for the copies out
    benchmark::RunSpecifiedBenchmarks();
    auto& s = env().seconds;
    // Yields 0.0 when either benchmark didn't run, for example when filtered out, or when the
    // denominator is 0. count is checked first so that operator[] never inserts a missing name.
    auto ratio = [&](const char* a, const char* b) { return s.count(a) && s.count(b) && s[b] > 0 ? s[a] / s[b] : 0.0; };
    std::printf("in:  agent (tar file) / docker cp = %.2f   agent (tar pipe) / docker cp = %.2f   (goal <= 0.70)\n",
                ratio("in_agent_file", "in_docker_cp"), ratio("in_agent_pipe", "in_docker_cp"));
    std::printf("out: agent / docker cp to a folder = %.2f   agent / docker cp to a tar = %.2f   (goal <= 0.85)\n",
                ratio("out_agent", "out_docker_cp_dir"), ratio("out_agent", "out_docker_cp_tar"));
    std::printf("peak resident memory of the agent's client: %.1f MB\n", peakRssMb());
    benchmark::Shutdown();
    // Teardown runs after Shutdown. setUp failure tears down earlier, before the benchmarks.
    tearDown();
    return 0;
}
