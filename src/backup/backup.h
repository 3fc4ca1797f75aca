// User-data backup and restore: the database dump, the sorted directory export, the
// copies of the two compose files, the archive of work/backup and its restore.
//
// None of these serialise themselves: callers hold common::OperationsLock() so that
// only one backup, restore or upgrade run uses work/backup and the restore folder.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "upgrade/launcher.h"
#include "upgrade/scripts.h"

namespace backup {

using common::Result;
using common::Status;

// Wall time of the steps of one backup, in seconds (filled when asked for).
struct BackupTimings {
    double pgDump = 0;     // pg_dump in the database container
    double copyOut = 0;    // the dump copied out of the container
    double exportDir = 0;  // ldapsearch, the sort in the container and the stored files
    double pack = 0;       // packing work/backup into the archive
};

// What a backup or restore needs: the Launcher's container access and the paths and
// credentials from conf.yml.
struct BackupContext {
    upgrade::ScriptContext scripts;
    std::string installRoot = "/opt/tidepool";
    std::string baseSuffix = "dc=tidepool,dc=com";
    BackupTimings* timings = nullptr;  // optional: receives the steps' durations
};

// The context of one request or run: the launcher's container access (its client
// and its lookups of the postgres and fortress modules) with the settings of conf.yml.
// Valid while the launcher lives.
BackupContext backupContextFor(const upgrade::Launcher& launcher, const config::Config& conf);

// Folders and files below the installation root.
std::string backupFolder(const std::string& installRoot);   // <root>/backup
std::string restoreFolder(const std::string& installRoot);  // <root>/restore
std::string tidepoolComposeFile(const std::string& installRoot);
std::string resourcesComposeFile(const std::string& installRoot);

// Local date and time as 14 digits, YYYYMMDDhhmmss.
std::string timestamp14();

// The dump and export commands run in the containers.
std::vector<std::string> pgDumpCommand(const std::string& dumpFileName);
std::vector<std::string> ldapSearchCommand(const std::string& password, const std::string& baseSuffix);

// pg_dump in the first running "community_postgres" container, copied out into
// work/backup/postgres. Any output of pg_dump fails the dump with that text.
Status backupPostgres(const BackupContext& ctx);
// ldapsearch of the whole tree in the first running "community_fortress" container,
// stored in work/backup/fortress and sorted there by conf/sort.pl.
Status backupFortress(const BackupContext& ctx);
Status sortFortress(const BackupContext& ctx, const std::string& fortresscontainerId, const std::string& unsortFilePath,
                    const std::string& unsortFileName, const std::string& perlFilePath);
// Replaces every CR LF of the file by LF.
Status replaceCRinFile(const std::string& fileAbsolutePath);
// Copies the two compose files into work/backup/dockerCompose.
Status backupTidepoolDockerComposeFile(const BackupContext& ctx);
// The three steps above, in order; the first failure ends it.
Status backupAllUserData(const BackupContext& ctx);
// backupAllUserData, then packs work/backup into p/userData_<version>_<timestamp>.tar.gz.
Status TarBackUpDirToPath(const std::string& p, const BackupContext& ctx);

// Unpacks the one archive in basePath and loads its dump and export.
Status Restore(const std::string& basePath, const BackupContext& ctx);
Status restoreBackupDir(const std::string& backupDirAbsolutePath, const BackupContext& ctx);

// One archive of the backup list.
struct BackupFileInfo {
    std::string FileName;
    std::int64_t FileSize = 0;
    std::string UpdatedTime;  // local "YYYY-MM-DD hh:mm:ss"
    std::int64_t UnixTime = 0;
};

// Sortable list of archives: Less puts the newer first.
class BackupLists {
public:
    std::vector<BackupFileInfo> items;
    std::size_t Len() const { return items.size(); }
    void Swap(std::size_t i, std::size_t j) { std::swap(items[i], items[j]); }
    bool Less(std::size_t i, std::size_t j) const { return items[i].UnixTime > items[j].UnixTime; }
    void sort();
    boost::json::array toJson() const;
};

// Every entry of folder whose name holds "tar.gz" (folders too), unsorted.
BackupLists listBackupFiles(const std::string& folder);
boost::json::object toJson(const BackupFileInfo& f);

}  // namespace backup
