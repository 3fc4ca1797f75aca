// Small file-system and text checks shared by the upgrade engine.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

// Whether something exists at path (links followed). Errors other than "does not
// exist" are printed on standard output and answer false.
bool IsExist(const std::string& path);
// Whether path is an existing folder (links followed).
bool IsDir(const std::string& path);
// !IsDir(path): true for regular files and for missing paths.
bool IsFile(const std::string& path);
// text without any Unicode White_Space character.
std::string StripSpaces(std::string_view text);

// Joins path parts with "/".
std::string joinPath(std::string_view a, std::string_view b);

// Writes data to path atomically: a temporary file in the same folder, fsync, rename.
// The new file gets the old file's permission bits, or newMode (before the mask) when
// there was none.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t newMode);

// Copies the file src to dst (created or truncated). dst gets exactly mode, or src's
// permission bits when mode is -1. Errors name the step and the file.
Status copyFile(const std::string& src, const std::string& dst, int mode = -1);

// Creates path and its missing parents with exactly mode (no umask reduction).
Status makeDirs(const std::string& path, mode_t mode);
}  // namespace common
