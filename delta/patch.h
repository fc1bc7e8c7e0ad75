// delta/patch.h: binary patches that turn one version of a file into the next, so that an
// update fetches only what changed. The format is in docs/patch-format.md.
//
// Making a patch reads both versions whole (the publisher's side). Applying one reads the old
// file by position, the patch as a stream, and hands the result to a sink in pieces, with memory
// bounded by a few MiB whatever the sizes: an updater may apply many patches in one run.
// A patch is untrusted input: every count and position in it is checked before use, and a
// patch that does not fit its old file is refused with PatchError, never a crash.
// Between x86-64 ELF programs the maker may make the patch against the old file with its code's
// and tables' addresses moved to where the new layout has them (a projected patch); the
// applier computes the same projection as it reads the old file. Callers see no difference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <vector>

namespace delta {

// A patch that is damaged, hostile, or made for another old file.
class PatchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MakeOptions {
  // zstd level of the patch's streams.
  int level = 19;
  // Also try a patch against the projected old file when both files are x86-64 ELF programs
  // (docs/patch-format.md), and keep it when it is smaller. Off gives the plain patch always.
  bool project_code = true;
};

// The sizes a patch states in its header.
struct PatchInfo {
  std::uint64_t old_size = 0;
  std::uint64_t new_size = 0;
};

// Largest old or new file a patch is made for; larger files are updated whole.
inline constexpr std::uint64_t kMaxFileSize = (std::uint64_t{1} << 31) - 1;

// Writes a patch that turns `old_bytes` into `new_bytes`.
// Throws std::length_error when either is larger than kMaxFileSize.
std::vector<std::uint8_t> MakePatch(std::span<const std::uint8_t> old_bytes,
                                    std::span<const std::uint8_t> new_bytes,
                                    const MakeOptions& options = {});

// Reads the header of a patch file. Throws PatchError (not a patch, damaged header, a length
// that differs from what the header gives its parts) or std::system_error (cannot read).
PatchInfo ReadPatchInfo(const std::filesystem::path& patch_file);
// The same for a patch held in memory.
PatchInfo ReadPatchInfo(std::span<const std::uint8_t> patch);

// Largest piece ApplyPatch hands to a sink.
inline constexpr std::size_t kMaxPieceSize = 256 * 1024;

// Most control entries ApplyPatch works through without asking `progress`.
inline constexpr std::uint64_t kProgressEntries = 4096;

// Receives the result in order, in pieces of 1 to kMaxPieceSize bytes.
using Sink = std::function<void(std::span<const std::uint8_t> bytes)>;
// Asked after every piece, and after every kProgressEntries control entries that ended no
// piece (also entries that write nothing), with the bytes handed to the sink so far and the
// total; false stops. It is the caller's stop flag: a hostile patch cannot keep it unasked.
using Progress = std::function<bool(std::uint64_t written, std::uint64_t total)>;

// Applies `patch_file` to `old_file`, handing the new file's bytes to `sink`.
// Returns false when `progress` asked to stop (the sink has then had part of the result).
// An empty new file calls neither `sink` nor `progress`.
// Throws PatchError when the patch is damaged or does not fit `old_file` (its size differs
// from the header's, a copy reaches past its end), when its header announces a new file larger
// than `max_new_size`, or when its entries that write nothing outnumber the bytes written;
// std::system_error when a file cannot be opened or read (the message names the file), and
// whatever the sink throws. A damaged header, a new size past `max_new_size`, and stored bytes
// that fail the patch's checksum are refused before the sink gets anything; the sink never
// gets more than the header's new size.
// A patch that is consistent but made for another old file of the same size is not found at
// all: the caller checks the new file's fingerprint.
bool ApplyPatch(const std::filesystem::path& old_file, const std::filesystem::path& patch_file,
                const Sink& sink, const Progress& progress = {},
                std::uint64_t max_new_size = kMaxFileSize);

// The same for patches and old files held in memory (the publisher's check, tests, fuzzing);
// returns the new file. Throws PatchError as above.
std::vector<std::uint8_t> ApplyPatch(std::span<const std::uint8_t> old_bytes,
                                     std::span<const std::uint8_t> patch);

}  // namespace delta
