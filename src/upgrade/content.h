// Container content replacement: the paths it uses. The operations are methods of
// Launcher (launcher.h): upgradeContainer, backupContainer, coverContainer.
#pragma once

#include <string>

namespace upgrade {

// work/backup/<module>, the folder of a module's saved application folder.
std::string moduleBackupDir(const std::string& module);
// work/backup/<module>/backup.tar
std::string moduleBackupFile(const std::string& module);
// work/decompress/update/<module>/<modulePkg>
std::string modulePackagePath(const std::string& module, const std::string& modulePkg);

}  // namespace upgrade
