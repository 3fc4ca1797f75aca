/*
 * Returns the single process-wide Timing that tests adjust in place.
 */
#include "common/timing.h"

namespace common {

Timing& timing() {
    static Timing t;
    return t;
}

}  // namespace common
