// The backup, backupList and restore endpoints. Each blocks its worker thread for the
// whole backup or restore and holds the operations lock meanwhile, so backups,
// restores and upgrade runs never share work/backup or the restore folder; a second
// request waits for the first. Files and folders get exact modes; the process's
// file-creation mask is left alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "api/handler.h"
#include "backup/backup.h"
#include "common/files.h"
#include "common/ops_lock.h"
#include "upgrade/launcher.h"

namespace api {

namespace {

config::Config settings(const ServerContext& sc) { return sc.setting ? sc.setting->config() : config::Config{}; }

std::string installRoot(const ServerContext& sc) {
    return sc.setting ? sc.setting->config().InstallRoot : config::Config{}.InstallRoot;
}

// The restore body: a JSON object whose "fileName" member (any letter case) names
// the archive; null counts as an object without it.
std::optional<std::string> parseRestoreBody(const std::string& body) {
    boost::system::error_code ec;
    json::value v = json::parse(body, ec);
    if (ec) return std::nullopt;
    if (v.is_null()) return std::string();
    if (!v.is_object()) return std::nullopt;
    std::string name;
    for (const auto& kv : v.get_object()) {
        std::string key(kv.key());
        if (key.size() != 8) continue;
        bool match = true;
        for (std::size_t i = 0; i < key.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(key[i])) != "filename"[i]) match = false;
        if (!match) continue;
        if (kv.value().is_null()) continue;
        if (!kv.value().is_string()) return std::nullopt;
        name = std::string(kv.value().get_string());
    }
    return name;
}

}  // namespace

Reply handleBackup(const ServerContext& sc, const HttpRequest&) {
    std::lock_guard lock(common::OperationsLock());
    auto launcher = upgrade::NewLauncher();
    auto ctx = backup::backupContextFor(*launcher, settings(sc));
    std::string folder = backup::backupFolder(ctx.installRoot);
    if (auto s = common::makeDirs(folder, 0755); !s) return writeResult(FailedResult(s.error().msg));
    if (auto s = backup::TarBackUpDirToPath(folder, ctx); !s) return writeResult(FailedResult(s.error().msg));
    return writeResult(SuccessResult(json::object{{"data", "数据已备份到 " + folder + "/userData.tar.gz"}}));
}

Reply handleBackupList(const ServerContext& sc, const HttpRequest&) {
    std::string folder = backup::backupFolder(installRoot(sc));
    if (auto s = common::makeDirs(folder, 0755); !s) return writeResult(FailedResult(s.error().msg));
    auto list = backup::listBackupFiles(folder);
    if (list.Len() > 0) list.sort();
    return writeResult(SuccessResult(list.toJson()));
}

Reply handleRestore(const ServerContext& sc, const HttpRequest& req) {
    auto& log = config::Log();
    auto name = parseRestoreBody(req.body());
    if (!name) return writeResult(FailedResult("req json解析错误"));
    if (name->empty()) return writeResult(FailedResult("请选择备份文件"));
    std::string folder = backup::backupFolder(installRoot(sc));
    if (name->find('/') != std::string::npos || *name == "." || *name == ".." ||
        !common::IsExist(common::joinPath(folder, *name)))
        return writeResult(FailedResult("文件不存在,文件路径:" + folder + "/" + *name));

    std::lock_guard lock(common::OperationsLock());
    auto launcher = upgrade::NewLauncher();
    auto ctx = backup::backupContextFor(*launcher, settings(sc));
    log.info("恢复前备份当前数据--");
    if (auto s = common::makeDirs(folder, 0755); !s) return writeResult(FailedResult(s.error().msg));
    if (auto s = backup::TarBackUpDirToPath(folder, ctx); !s) return writeResult(FailedResult(s.error().msg));
    log.info("恢复前备份当前数据成功--备份目录: " + folder);

    std::string restore = backup::restoreFolder(ctx.installRoot);
    std::error_code ec;
    std::filesystem::remove_all(restore, ec);
    (void)common::makeDirs(restore, 0755);
    if (auto s = common::copyFile(common::joinPath(folder, *name), common::joinPath(restore, *name), 0755); !s)
        return writeResult(FailedResult(s.error().msg));
    if (auto s = backup::Restore(restore, ctx); !s) return writeResult(FailedResult(s.error().msg));
    std::filesystem::remove_all(restore, ec);
    return writeResult(SuccessResult(json::object{{"data", "数据已恢复"}}));
}

}  // namespace api
