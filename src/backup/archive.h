// The user-data archive: a gzip-compressed tar of the backup work folder, and its
// unpacking into a restore folder.
#pragma once

#include <string>

#include "common/error.h"

namespace backup {

using common::Result;
using common::Status;

// Packs the folder src into a new archive at archivePath. Entries are named after
// src's last component ("backup/", "backup/x", ...), walked in byte order of names
// within each folder, each folder before its content; symbolic links are stored as
// links. The archive is written under a temporary name in the same folder, synced,
// and renamed to archivePath only when complete; an existing archivePath is never
// replaced (the call fails naming it). On failure nothing is left behind. The file
// gets mode 0666 exactly. src is not changed.
Status packDirToArchive(const std::string& src, const std::string& archivePath);

// Unpacks the gzip-compressed tar source into dest: removes dest/backup first, makes
// dest (0777) if missing; folder entries are skipped (folders come from the files
// below them, 0755), every other entry becomes a regular file of mode 0666 with the
// entry's content. An entry whose path leaves dest ends the unpacking with an error.
Status decompress(const std::string& source, const std::string& dest);

// Makes the missing folders of name (0755) and creates or truncates name for
// reading and writing, mode 0666. Returns the open descriptor (caller closes).
Result<int> createFile(const std::string& name);

}  // namespace backup
