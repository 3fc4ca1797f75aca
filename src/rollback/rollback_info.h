// The record of what an upgrade run (or a restore) changed, kept for the rollback:
// the rollback twins of the scripts that ran and the images and containers added.
#pragma once

#include <string>
#include <vector>

namespace rollback {

// Six ordered lists; entries are only ever appended.
struct RollbackInfoType {
    std::vector<std::string> Postgres;                // twin of each SQL file or dump run ("" when none)
    std::vector<std::string> Fortress;                // twin of each LDIF file run ("" when none)
    std::vector<std::string> ResourceImageTags;       // image tag of each resource container added
    std::vector<std::string> ResourceContainerNames;  // name of each resource container started
    std::vector<std::string> BizImageTags;            // image tag of each business container added
    std::vector<std::string> BizContainerNames;       // name of each business container started
};

using RollbackList = std::vector<std::string> RollbackInfoType::*;

RollbackInfoType NewRollbackInfoType();

// The process-wide current record. Every access is serialised, so a reader always
// sees whole entries.
RollbackInfoType RollbackInfo();                                // a copy of the current record
void ResetRollbackInfo();                                       // replaces it by an empty record
void AppendRollbackInfo(RollbackList list, std::string entry);  // e.g. &RollbackInfoType::Postgres

}  // namespace rollback
