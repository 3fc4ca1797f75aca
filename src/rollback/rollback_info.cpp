/*
 * Keeps one process-wide RollbackInfoType behind a single mutex. Each function locks it, readers
 * get a copy, and AppendRollbackInfo chooses the list through a member pointer.
 */
#include "rollback/rollback_info.h"

#include <mutex>

namespace rollback {

namespace {
std::mutex& recordMutex() {
    static std::mutex mu;
    return mu;
}
// A function-local static, built on first use.
RollbackInfoType& record() {
    static RollbackInfoType r;
    return r;
}
}  // namespace

RollbackInfoType NewRollbackInfoType() { return RollbackInfoType{}; }

RollbackInfoType RollbackInfo() {
    std::lock_guard lk(recordMutex());
    return record();
}

void ResetRollbackInfo() {
    std::lock_guard lk(recordMutex());
    record() = NewRollbackInfoType();
}

void AppendRollbackInfo(RollbackList list, std::string entry) {
    std::lock_guard lk(recordMutex());
    (record().*list).push_back(std::move(entry));
}

}  // namespace rollback
