// The operations lock: upgrade runs, backups, restores and scan passes never
// overlap; a second one waits for the first. update_agent is refused while it is held.
#pragma once

#include <mutex>

namespace common {

std::timed_mutex& OperationsLock();

}  // namespace common
