// update/install.h: putting files in place: unpacking containers, the restart script that
// replaces the running updater.
#pragma once

#include <cstdint>
#include <functional>

#include <string>
#include <string_view>

#include "update/file_system.h"
#include "update/local_files.h"

namespace update {

// Replaces the container `FileName` by its plain content under the same name, unpacked with
// `password` through a private file beside it (FileName + "." + a unique part + ".tmp"). Throws
// the container's or the platform's error when the container cannot be read; `FileName` is
// then unchanged and the private file gone. `stop` is
// asked after every block (Cancelled, with the same guarantees); `progress`, when given, then
// hears the plain bytes written so far and their total. Every write, rename and deletion goes
// through `files`.
using UnpackProgress = std::function<void(std::int64_t done, std::int64_t total)>;
void UnpackFile(const std::string& FileName, const std::string& password,
                const StopCheck& stop = {}, const UnpackProgress& progress = {},
                FileSystem& files = LocalFileSystem());

// Restart.bat for an updater named `exe_name` (no folder), CR LF after each line: in its own
// folder, it deletes the old executable, waiting a second between tries while that fails (the
// old updater still runs), renames `exe_name`.tmp into place, starts it and deletes itself.
// Names are quoted (and "%" doubled), so spaces and "&" in them are taken literally. The
// caller writes it in the system's ANSI code page.
std::string RestartBatText(std::string_view exe_name);
// The POSIX restart script: waits for process `pid` to end (also when it lingers as a zombie
// that nobody reaps), moves `exe_name`.tmp over
// `exe_name`, makes it executable, starts it detached in `folder` and deletes itself.
std::string RestartShText(std::string_view folder, std::string_view exe_name, long pid);
// This system's restart script: RestartBatText on Windows, RestartShText elsewhere.
std::string RestartScriptText(std::string_view folder, std::string_view exe_name, long pid);

}  // namespace update
