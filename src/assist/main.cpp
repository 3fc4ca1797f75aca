// assist: replaces the agent executable during a self-update.
//
//   assist PID [PORT]
//
// Waits for the agent with process id PID to end (killing it after about 20 s),
// moves the release's agent into the installation folder, records its version in
// conf/property.yml and starts it. PORT is accepted and not used. Always ends with
// status 0; what happened is in log/assist.log.
#include <unistd.h>

#include <string>

#include "assist/steps.h"
#include "upgrade/self_update.h"

int main(int argc, char** argv) {
    std::string startDir = ".";
    {
        char buf[4096];
        if (::getcwd(buf, sizeof buf)) startDir = buf;
    }
    assist::initLog(startDir);
    auto& log = assist::Log();

    // Every path of the hand-over is relative to the installation folder.
    std::string workRoot = assist::GetWorkPath(startDir);
    if (::chdir(workRoot.c_str()) != 0) {
        log.errorf("cannot enter the installation folder {}: {}", workRoot, common::sysError(errno));
        return 0;
    }

    if (auto s = assist::checkCondition(); !s) {
        log.error(s.error().msg);
        return 0;
    }

    // The agent passes its own process id; anything else must not lead to a kill.
    std::string arg = argc > 1 ? argv[1] : "";
    auto pid = upgrade::parsePid(arg);
    if (!pid || *pid == ::getpid()) {
        log.errorf("invalid agent process id \"{}\": want the decimal process id of the running agent", arg);
        return 0;
    }

    assist::waitAgentShutdown(*pid);

    if (auto s = assist::moveAgent(); !s) {
        log.error(s.error().msg);
        return 0;
    }
    auto last = assist::PersistAgentVersion();
    if (!last) {
        log.error(last.error().msg);
        return 0;
    }
    if (auto s = assist::runAgent(workRoot); !s) {
        assist::RollbackPersistAgentVersion(*last);
        log.error(s.error().msg);
    }
    return 0;
}
