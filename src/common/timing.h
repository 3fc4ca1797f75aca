// Durations that the system fixes, kept in one place so tests can shorten them
// in-process.
#pragma once

#include <atomic>
#include <chrono>

namespace common {

struct Timing {
    std::chrono::milliseconds sessionCloseAfterRun{60000};  // close WebSocket sessions after a run
    std::chrono::milliseconds exitAfterAgentUpdate{2000};   // update_agent: exit after the reply
    std::chrono::milliseconds afterHostScript{15000};       // pause after a host script
    std::chrono::milliseconds assistWaitStep{2000};         // assist: between checks of the old agent
    int assistWaitChecks = 10;
};

Timing& timing();

}  // namespace common
