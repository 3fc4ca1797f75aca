// A full backup (database dump, copy out, directory export and sort, packing) on the
// end-to-end rig with a database of about BACKUP_RIG_MB megabytes (default 200).
// Counters give each step's wall time so the slowest one shows.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "backup/backup.h"
#include "support/rig.h"

namespace fs = std::filesystem;

namespace {

void BM_FullBackupOnRig(benchmark::State& state) {
    // The rig is shared by the process; Get returns null when it couldn't be brought up, and
    // lastError holds the reason.
    rig::Rig* r = rig::Rig::Get();
    if (!r) {
        state.SkipWithError(rig::Rig::lastError().c_str());
        return;
    }
    const char* mbEnv = std::getenv("BACKUP_RIG_MB");
    long mb = mbEnv ? std::atol(mbEnv) : 200;
    // About 100 bytes per row on disk.
    long rows = mb * 1024 * 1024 / 100;
    // The table is dropped first so a rerun starts from the same contents.
    auto fill = r->psql(
        "drop table if exists bench_rows; create table bench_rows as select g as id, md5(g::text) as k, "
        "now() - (g || ' seconds')::interval as t, 'row ' || (g % 1000) as note "
        "from generate_series(1, " +
        std::to_string(rows) + ") g;");
    if (!fill.ok()) {
        state.SkipWithError(fill.output.c_str());
        return;
    }
    // Integer division leaves whole MiB as text, which is parsed with atof when recorded.
    auto size = r->psql("select pg_total_relation_size('bench_rows') / 1048576");
    char tmpl[] = "/tmp/bkrigbench-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place and returns a pointer into it, so the path is
    // copied into dir at once.
    std::string dir = ::mkdtemp(tmpl);
    auto old = fs::current_path();
    fs::create_directories(dir + "/conf");
    fs::create_directories(dir + "/log");
    std::ofstream(dir + "/conf/property.yml") << "localVersion: 1.0.0\n";
    fs::copy_file(std::string(SOURCE_DIR) + "/conf/sort.pl", dir + "/conf/sort.pl");
    // The backup is run with dir as its working directory; its results are read back below from
    // dir/work/backup/postgres.
    fs::current_path(dir);
    auto launcher = upgrade::NewLauncher();
    config::Config conf;
    conf.InstallRoot = r->root();
    for (auto _ : state) {
        backup::BackupTimings t;
        // A fresh context each iteration, pointed at the local timings that TarBackUpDirToPath
        // fills in step by step.
        auto ctx = backup::backupContextFor(*launcher, conf);
        ctx.timings = &t;
        fs::remove_all(dir + "/out");
        auto s = backup::TarBackUpDirToPath(dir + "/out", ctx);
        if (!s) state.SkipWithError(s.error().msg.c_str());
        state.counters["db_mb"] = std::atof(size.output.c_str());
        state.counters["pg_dump_s"] = t.pgDump;
        state.counters["copy_out_s"] = t.copyOut;
        state.counters["export_s"] = t.exportDir;
        state.counters["pack_s"] = t.pack;
        std::uintmax_t dumpBytes = 0;
        std::string dumpName;
        // Dump sizes are summed over the folder. dumpName ends up as whichever entry the iterator
        // yields last, and that order is unspecified.
        for (auto& e : fs::directory_iterator(dir + "/work/backup/postgres")) {
            dumpBytes += e.file_size();
            dumpName = e.path().filename().string();
        }
        state.counters["dump_mb"] = double(dumpBytes) / 1048576.0;
        // The same copy out by the docker CLI, for comparison.
        auto t0 = std::chrono::steady_clock::now();
        // docker cp writes the same dump file to stdout, which is thrown away, so only the
        // transfer is timed.
        auto cp =
            rig::run({"sh", "-c", "docker cp " + r->containerId("postgres") + ":/tmp/" + dumpName + " - >/dev/null"});
        state.counters["docker_cp_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!cp.ok()) state.SkipWithError(cp.output.c_str());
    }
    // The old working directory is restored before the temporary one is removed.
    fs::current_path(old);
    fs::remove_all(dir);
    r->psql("drop table if exists bench_rows");
}
BENCHMARK(BM_FullBackupOnRig)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The rig is shared by all benchmarks, so it is torn down only after all have run.
    rig::Rig::Teardown();
    return 0;
}
