// Whole-file reads and the atomic replace used for state.json and the core
// profile. Error texts follow the "op path: reason" form of the system.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace kv {

// "no such file or directory" and the like: strerror in lower case.
std::string errnoText(int err);
// "open /x/y: permission denied"
Error pathError(std::string_view op, std::string_view path, int err);

// True when err of a failed read means "the file does not exist".
bool isNotExist(const Error& e);
// The error the system gives for a missing file: "file does not exist".
Error notExistError();

Result<std::string> readFile(const std::string& path);
// Creates dir and any missing parents with mode 0755.
Status makeDirs(const std::string& dir);
// Writes data to path, creating it with mode 0600 or truncating it.
Status writeFile(const std::string& path, std::string_view data, unsigned mode = 0600);
// Writes path + ".tmp" (mode 0600, created afresh: a stale file or a link
// at that name is removed, never followed), flushes it, then renames it over
// path. On any failure the ".tmp" file is removed and path keeps its old
// content. Writers of the same path are serialised, so the file at path is
// always one complete version even when several threads replace it at once.
Status writeFileAtomic(const std::string& path, std::string_view data);
// The directory part of a path ("." when there is none).
std::string dirName(const std::string& path);
std::string joinPath(const std::string& dir, const std::string& name);

}  // namespace kv
