// The packet scan job: once a minute, while the agent is idle, one packet dropped
// into work/external is checked, unpacked into work/decompress when it is newer than
// the installed release, and moved aside into work/tmp.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "common/logger.h"
#include "release/cron.h"

namespace release {

using common::Status;

// The job's schedule: second 20 of every minute. Tests may replace it in-process
// before Start.
std::string& scanSchedule();

// The job's own log, log/cron.log.
common::Logger& cronLog();

class CronWrap {
public:
    static std::unique_ptr<CronWrap> Create();
    ~CronWrap();

    // Registers the pass under scanSchedule() and starts the scheduler.
    void Start();
    // No further pass starts; a pass under way is not waited for.
    void Stop();

    // One pass. Passes never overlap (a pass that finds another under way waits for
    // it; at most one waits). A pass runs only while the status is "serving" and
    // only when no upgrade run, backup or restore holds the operations lock, which
    // it then holds itself, so an upgrade run started meanwhile waits for it.
    void scanPacket();
    // The work of one pass: at most one packet.
    Status doScan();

    // For tests: waits until no pass is under way.
    void waitIdle();

private:
    CronWrap() = default;
    struct State;
    std::shared_ptr<State> state_;
    CronScheduler cron_;
};

}  // namespace release
