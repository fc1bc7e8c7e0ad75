// tools/publish/deltas.h: the patch store a publish keeps beside a project's files in the
// mirror, so that clients with an earlier version fetch a patch instead of the whole file.
//
//   PREFIX_history/REL/BASE      an earlier version of REL, as the mirror served it then
//   PREFIX_files/HH/SHA256/BASE-NEW  the patch from that version to the current one, as served
//   PREFIX_patches/REL/BASE-NEW  where mirrors of the earlier layout keep their patches
//
// BASE and NEW are the versions' fingerprints as eight lowercase hex digits. The history holds
// the versions the manifest's patches start from and nothing else: those the next publish makes
// patches from again, together with the version being replaced. The folders' names do not
// start with a dot: many web servers refuse to serve those.
//
// Every body a client fetches (a whole file as copied or packed, a patch) lies under a name
// made from its content, so that a cache in front of a mirror can never hand out an old body
// for a new manifest:
//
//   PREFIX_files/HH/SHA256/NAME  HH: the digest's first two hex digits; SHA256: of the bytes
//                                as served; NAME: the file's own name, or BASE-NEW for a patch
//   PREFIX_files/.named          when each body was last named by a manifest: lines
//                                "SECONDS PATH" (Unix time, the path below the mirror)
//
// A body no manifest names any more stays until --keep-days have passed since it was last
// named, so that a client that fetched the previous manifest still finishes its run; the next
// publish after that deletes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/common/common.h"

namespace publish {

inline constexpr char kHistoryFolder[] = "_history/";
inline constexpr char kPatchFolder[] = "_patches/";
inline constexpr char kFilesFolder[] = "_files/";
inline constexpr char kNamedRecord[] = ".named";
// The cache rules a mirror gives (serve sends them, push stores them with the objects): a
// content-named body never changes, so caches may keep it for ever; the manifest and its
// signature change with every publish, so caches must ask again each time (cheaply, by ETag).
inline constexpr char kBodyCacheControl[] = "public, max-age=31536000, immutable";
inline constexpr char kManifestCacheControl[] = "no-cache";
// --keep-days: how long a body stays after the last manifest that named it was replaced.
inline constexpr int kDefaultKeepDays = 7;
// --deltas: how many earlier versions of a file get a patch to the new one.
inline constexpr int kDefaultDeltas = 3;
// Making a patch holds both versions and a suffix array of the old one in memory (about six
// times the file); larger files are offered whole.
inline constexpr std::int64_t kMaxPatchedBytes = std::int64_t{512} << 20;

std::string Hex8(std::int32_t fingerprint);
// Paths below the mirror, '/'-separated.
std::string HistoryPath(const std::string& prefix, const std::string& rel, std::int32_t base);
// The store path of the version a patch at `patch_path` (its UrlName decoded) starts from, when
// this publisher made it; nullopt for a path of any other form.
std::optional<std::string> BaseOfPatchPath(const std::string& patch_path);
// BaseOfPatchPath, and for a content-named patch (PREFIX_files/HH/SHA256/BASE-NEW) the version
// in PREFIX_history/ of the entry with this SaveName ("{AppDir}\\REL").
std::optional<std::string> BaseOfPatch(const std::string& patch_path, const std::string& save_name);
// PREFIX_files/HH/SHA256/NAME for bytes of this SHA-256 (64 lowercase hex digits).
std::string ContentPath(const std::string& prefix, const std::string& sha256,
                        const std::string& name);
// The SHA-256 that `path` is named by when it has the form of ContentPath (with any prefix);
// nullopt otherwise. With `prefix`, the path must also lie in that project's folder.
std::optional<std::string> ContentDigest(const std::string& path,
                                         const std::optional<std::string>& prefix = {});

// The content of a mirror file as a client installs it: an encrypted container unpacked with
// `password`, anything else as it is. Throws the container's and the platform's errors.
std::vector<std::uint8_t> ReadPlain(const std::filesystem::path& file,
                                    const tools::Secret& password);
// Writes `bytes` to the work file `path` as the mirror serves them: in an encrypted container
// (zlibFastest, as a patch is compressed already) when `container`, else as they are. A
// leftover regular file of that name is replaced, a link refused (see mirror_files.h); the
// folder must exist.
void WriteServed(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                 bool container, const tools::Secret& password);
// The CRC-32 fingerprint of bytes in memory, as the updater takes it of a file.
std::int32_t Fingerprint(std::span<const std::uint8_t> bytes);
// Their SHA-256 as 64 lowercase hex digits.
std::string Sha256Of(std::span<const std::uint8_t> bytes);
// A file's bytes as they lie on disk. Throws std::runtime_error when it cannot be read.
std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& file);

}  // namespace publish
