// tools/publish/mirror_files.h: how the publisher writes into and deletes from a mirror folder
// that others may have put things into (another local user, a copy from elsewhere): never
// through a symbolic link, and never anything but the files it made itself.
//
// Every function takes paths below the mirror folder `mirror` (the canonical one the publish
// works in); the folder itself may be a link, as the publisher chose it. The checks look at the
// folders as they are at the call, by name, so a link swapped in between two calls by someone
// who can write the mirror's folders is not caught; a file created here is never written
// through a link, whenever that link was made.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "container/ECLStreams.h"

namespace publish {

// The error text for a link met in the mirror: names the path and says to remove it.
std::string LinkRefusal(const std::filesystem::path& path);

// Walks from `mirror` down to `folder` (a folder inside it) one level at a time without
// following a link; with `create`, missing levels are made. Throws std::runtime_error naming
// the first level that is a symbolic link or not a folder. Without `create`, a missing level
// ends the walk quietly: nothing lies below it.
void CheckFoldersBeneath(const std::filesystem::path& mirror,
                         const std::filesystem::path& folder, bool create);

// Throws std::runtime_error (LinkRefusal) when `path` or a folder between it and `mirror` is a
// symbolic link. Stops quietly at a level that is missing or not a folder: no link lies below.
void RefuseLinksOnTheWay(const std::filesystem::path& mirror, const std::filesystem::path& path);

// True when `file` (inside `mirror`) is a regular file and neither it nor any folder between
// it and the mirror is a link. Never throws.
bool IsPlainFileBeneath(const std::filesystem::path& mirror,
                        const std::filesystem::path& file) noexcept;

// RefuseLinksOnTheWay, and also refuses a symbolic link anywhere inside the folder `root`.
void RefuseLinksIn(const std::filesystem::path& mirror, const std::filesystem::path& root);

// Makes room for a work file of this run: a regular file left by an interrupted run is
// deleted; a link there, or anything else that is not a regular file, is refused with a
// std::runtime_error naming it.
void ClearWorkFile(const std::filesystem::path& path);

// Each creates `path` as a new file (platform::fmCreateNew: the name must be free, and a link
// is never followed) and fills it, throwing the platform's and the container's errors. The
// caller clears the name first where a leftover may stand there.
// - `bytes` as they are;
void WriteNewFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
// - a copy of `source`, calling `progress` with the bytes copied since its last call;
void CopyToNewFile(const std::filesystem::path& source, const std::filesystem::path& path,
                   const std::function<void(std::int64_t)>& progress);
// - a container at `level`, encrypted with `password` when it is not empty, whose plain data
//   `fill` loads (LoadFromFile or LoadFromStream; it may set a progress handler first). The
//   file is pushed to the disk before this returns.
void PackToNewFile(const std::filesystem::path& path, std::uint8_t level,
                   std::string_view password,
                   const std::function<void(container::TECLStream&)>& fill);

}  // namespace publish
