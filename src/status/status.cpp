/*
 * Holds the status word behind its own mutex, starting as serving. TryStartUpgrade also holds
 * StartUpgradeMutex while it reads and then replaces the word.
 */
#include "status/status.h"

namespace status {

namespace {
std::mutex& statusMu() {
    static std::mutex m;
    return m;
}
std::string& statusWord() {
    static std::string s = kServing;
    return s;
}
}  // namespace

std::string ObtainAppStatus() {
    std::lock_guard lk(statusMu());
    return statusWord();
}

void SyncAppStatus(std::string s) {
    std::lock_guard lk(statusMu());
    statusWord() = std::move(s);
}

std::mutex& StartUpgradeMutex() {
    static std::mutex m;
    return m;
}

bool TryStartUpgrade() {
    std::lock_guard guard(StartUpgradeMutex());
    if (ObtainAppStatus() != kServing) return false;
    SyncAppStatus(kChecking);
    return true;
}

}  // namespace status
