// update/update.h: what app/ may call in update/.
#pragma once

#include <cstdint>
#include <string>

namespace update {

// Fingerprint of a local file: the common CRC-32 of its whole contents, its bits read as a
// signed number. 0 for a missing file, a folder and an empty file alike. Reads files of any size
// to the end in one pass, allowing other processes to read and write meanwhile. A file that
// exists but cannot be opened raises platform::EFOpenError, whose message names the file.
std::int32_t GetFileHash(const std::string& path);

// True when the file cannot be replaced now: it is read-only, running, or held open by another
// process. False for a missing file. Never raises.
bool IsFileInUse(const std::string& path) noexcept;

// Deletes every entry of `folder` (which ends with a path separator) whose name ends in "."
// followed by `extension`, letter case included. Folders and files that cannot be deleted are
// passed over silently. Always returns true.
bool DeleteFilesByExt(const std::string& folder, const std::string& extension) noexcept;

}  // namespace update
