// The one process-wide application status and the lock that serialises the start
// of an upgrade.
#pragma once

#include <mutex>
#include <string>

namespace status {

inline constexpr const char* kServing = "serving";
inline constexpr const char* kChecking = "checking";
inline constexpr const char* kUpdateAgent = "updateAgent";
inline constexpr const char* kUpgrading = "upgrading";
inline constexpr const char* kRestarting = "restarting";
inline constexpr const char* kRollingBack = "rollingBack";

// The current status (a copy of the whole word).
std::string ObtainAppStatus();
// Replaces the status.
void SyncAppStatus(std::string s);
// Moves serving -> checking as one step; false when the status was anything else.
bool TryStartUpgrade();

// Held only while start_upgrade checks for serving and moves to checking.
std::mutex& StartUpgradeMutex();

}  // namespace status
