/*
 * Returns the single process-wide timed mutex, created on first call.
 */
#include "common/ops_lock.h"

namespace common {

std::timed_mutex& OperationsLock() {
    static std::timed_mutex m;
    return m;
}

}  // namespace common
