#pragma once
// Directories that only the worker's own user may enter. Spill files and
// termination dumps hold task data and live under a shared temporary
// directory, so their roots carry the user id in their names, are created
// with mode 0700, and a root that is a symbolic link or belongs to another
// user is refused rather than used.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace zelkor::worker {

// `stem` followed by "-" and the effective user id: "zelkor-1000".
std::string per_user_name(std::string_view stem);

// Creates `path` (missing parents with default permissions, the directory
// itself 0700) or accepts an existing one when it is a real directory owned
// by the effective user; group and other permission bits found on it are
// removed. The error says why the directory was refused.
core::Result<void> ensure_private_dir(const std::filesystem::path& path);

// Checks without creating: a real directory owned by the effective user.
core::Result<void> check_private_dir(const std::filesystem::path& path);

// Opens an existing regular file owned by the effective user for reading,
// without following a symbolic link. Returns the descriptor.
core::Result<int> open_private_file(const std::filesystem::path& path);

// The path as log lines show it: quoted, with escapes.
std::string path_debug(const std::filesystem::path& path);

}  // namespace zelkor::worker
