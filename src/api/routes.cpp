#include <array>
#include <string_view>

#include "api/server.h"

namespace api {

namespace {
struct Entry {
    std::string_view path;
    Route route;
};
// Exact paths; every method reaches the handler. Blocking handlers run on a thread
// of their own so the network threads never wait for them.
const std::array<Entry, 9>& table() {
    static const std::array<Entry, 9> t = {{
        {"/tpupgrade/obtain_version", {handleObtainVersion, false}},
        {"/tpupgrade/inspect_update", {handleInspectUpdate, true}},
        {"/tpupgrade/obtain_status", {handleAppStatus, false}},
        {"/tpupgrade/start_upgrade", {handleStartUpgrade, false}},
        {"/tpupgrade/update_agent", {handleUpdateAgent, true}},
        {"/tpupgrade/backup", {handleBackup, true}},
        {"/tpupgrade/restore", {handleRestore, true}},
        {"/tpupgrade/backupList", {handleBackupList, true}},
        {"/tpupgrade/app_status", {handleGetAppStatus, false}},
    }};
    return t;
}
}  // namespace

const Route* findRoute(std::string_view path) {
    for (const auto& e : table())
        if (e.path == path) return &e.route;
    return nullptr;
}

}  // namespace api
