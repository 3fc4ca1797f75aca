// Settings: conf/conf.yml (read only), conf/property.yml (read and rewritten),
// the working folders made at start and the agent's main log.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "common/logger.h"

namespace config {

using common::Result;
using common::Status;

// conf/conf.yml. The keys beyond servurl/checkuri are the installation's paths and
// the directory's credentials; a missing key keeps the default shown.
struct Config {
    std::string Servurl;                            // servurl
    std::string Checkuri;                           // checkuri
    std::string InstallRoot = "/opt/tidepool";      // installRoot
    std::string LdapPassword = "k4rvex";            // ldapPassword (never logged)
    std::string BaseSuffix = "dc=tidepool,dc=com";  // baseSuffix
};

// conf/property.yml
struct Property {
    std::string LocalVersion;  // localVersion
    std::string AgentVersion;  // agentVersion
};

// The process's settings. The installed version may be replaced by an upgrade run
// while handlers read it: every access copies the whole value under a lock.
class Setting {
public:
    Setting(Config c, Property p) : config_(std::move(c)), property_(std::move(p)) {}
    const Config& config() const { return config_; }
    Property property() const {
        std::lock_guard lk(mu_);
        return property_;
    }
    std::string localVersion() const {
        std::lock_guard lk(mu_);
        return property_.LocalVersion;
    }
    void setLocalVersion(std::string v) {
        std::lock_guard lk(mu_);
        property_.LocalVersion = std::move(v);
    }

private:
    Config config_;
    mutable std::mutex mu_;
    Property property_;
};

// Reads conf/<file>; a missing or unreadable file is logged on standard error and
// read as empty. Returns the parse error of a file that is not a mapping of texts.
Status unmarshalFile(const std::string& file, Config& out);
Status unmarshalFile(const std::string& file, Property& out);

Result<std::shared_ptr<Setting>> InitSetting();
Result<Property> GetProperty();
// Replaces conf/property.yml atomically with the two-line form.
Status PersistProp(const Property& p);
// The two-line text PersistProp writes.
std::string formatProperty(const Property& p);
// A YAML scalar as plain text when YAML reads it back as that text, else quoted.
std::string yamlScalar(const std::string& v);

// Creates work/, work/packet, work/external and work/tmp (failures ignored).
void makeWorkDirs();

// Working folders, relative to the working directory.
inline constexpr const char* kPacketDir = "work/packet";
inline constexpr const char* kExternalDir = "work/external";
inline constexpr const char* kTmpDir = "work/tmp";
inline constexpr const char* kDecompressDir = "work/decompress";
inline constexpr const char* kBackupWorkDir = "work/backup";

// The agent's main log, log/update.log; made on first use.
common::Logger& Log();

}  // namespace config
