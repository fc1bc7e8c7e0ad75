// delta::ApplyPatch on patches from anywhere: a delta update hands the applier whatever a mirror
// served, next to whatever old file the user has.
//
// Input: byte 0 = choices (bit 0: make the header's and the body's checksums right, so that
// mutated streams and entries reach the decoders instead of stopping at the checksum; bit 1:
// also apply through the file API with a bound one byte below the header's new size); bytes
// 1-2 = size of the old file; then the old file (shorter when the input ends first); the rest
// is the patch. scripts/fuzz.sh lets inputs grow to 256 KiB: enough for a control stream of
// billions of entries that write nothing, the kind of patch that must be refused early.
//
// Besides the sanitizers' checks: a patch either fails with PatchError or gives exactly the new
// size its header states; the file API agrees with the memory API, byte for byte or fault for
// fault; a bound below the new size is refused before the sink gets anything; and what came
// out can be made into a patch again that gives it back.
#include <fstream>
#include <string>
#include <vector>

#include "delta/format.h"
#include "delta/header.h"
#include "delta/patch.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace f = delta::format;
using Bytes = std::vector<std::uint8_t>;

// Larger results are only counted, through the file API: the memory API would hold them whole.
constexpr std::uint64_t kMemoryLimit = 16 << 20;

void FixChecksums(Bytes& patch) {
  if (patch.size() < f::kHeaderSize) return;
  const std::span<const std::uint8_t> all(patch);
  f::PutU32(&patch[f::kBodyCrcOffset], delta::Crc32(0, all.subspan(f::kHeaderSize)));
  f::PutU32(&patch[f::kHeaderCrcOffset], delta::Crc32(0, all.first(f::kHeaderCrcOffset)));
}

void WriteFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

struct Outcome {
  bool failed = false;
  std::string fault;
  Bytes result;
  std::uint64_t size = 0;
};

Outcome ThroughFiles(std::span<const std::uint8_t> old_bytes, std::span<const std::uint8_t> patch,
                     bool keep, std::uint64_t max_new_size = delta::kMaxFileSize) {
  const std::string& dir = fuzz::TempFolder("delta_apply");
  WriteFile(dir + "old", old_bytes);
  WriteFile(dir + "patch", patch);
  Outcome o;
  try {
    const bool finished = delta::ApplyPatch(
        dir + "old", dir + "patch",
        [&o, keep](std::span<const std::uint8_t> piece) {
          fuzz::Check(!piece.empty() && piece.size() <= delta::kMaxPieceSize,
                      "a piece of no bytes or more than kMaxPieceSize");
          if (keep) o.result.insert(o.result.end(), piece.begin(), piece.end());
          o.size += piece.size();
        },
        [&o](std::uint64_t written, std::uint64_t total) {
          fuzz::Check(written == o.size && written <= total, "progress counted other bytes");
          return written < kMemoryLimit;
        },
        max_new_size);
    fuzz::Check(finished || o.size >= kMemoryLimit, "stopped without being asked to");
  } catch (const delta::PatchError& e) {
    o.failed = true;
    o.fault = e.what();
  }
  return o;
}

void Run(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::uint8_t choices = input.Byte();
  const std::string_view old_text = input.Take(input.U16());
  const std::span<const std::uint8_t> old_bytes(
      reinterpret_cast<const std::uint8_t*>(old_text.data()), old_text.size());
  const std::span<const std::byte> rest = input.RestBytes();
  Bytes patch(reinterpret_cast<const std::uint8_t*>(rest.data()),
              reinterpret_cast<const std::uint8_t*>(rest.data()) + rest.size());
  if (choices & 1) FixChecksums(patch);

  std::uint64_t new_size = 0;
  try {
    new_size = delta::ReadPatchInfo(patch).new_size;
  } catch (const delta::PatchError&) {
    const Outcome files = ThroughFiles(old_bytes, patch, false);
    fuzz::Check(files.failed, "the file API took a patch whose header was refused");
    return;
  }

  if ((choices & 2) && new_size > 0) {
    const Outcome bounded = ThroughFiles(old_bytes, patch, false, new_size - 1);
    fuzz::Check(bounded.failed && bounded.size == 0,
                "a new size past the caller's bound reached the sink");
  }

  if (new_size > kMemoryLimit) {
    const Outcome files = ThroughFiles(old_bytes, patch, false);
    fuzz::Check(files.failed || files.size >= kMemoryLimit, "a large patch ended early");
    return;
  }

  Outcome memory;
  try {
    memory.result = delta::ApplyPatch(old_bytes, patch);
  } catch (const delta::PatchError& e) {
    memory.failed = true;
    memory.fault = e.what();
  }
  const Outcome files = ThroughFiles(old_bytes, patch, true);
  fuzz::Check(files.failed == memory.failed && files.fault == memory.fault,
              "the file API and the memory API disagree on the fault: \"" + files.fault +
                  "\" against \"" + memory.fault + "\"");
  if (memory.failed) return;
  fuzz::Check(memory.result.size() == new_size, "a result of another size than the header's");
  fuzz::Check(files.result == memory.result, "the file API made other bytes");

  // What came out is a file like any other: the maker must manage it too.
  if (old_bytes.size() + memory.result.size() <= 64 * 1024) {
    const Bytes again = delta::MakePatch(old_bytes, memory.result, {.level = 1});
    fuzz::Check(delta::ApplyPatch(old_bytes, again) == memory.result,
                "a patch made from the result does not give it back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Run(data, size);
  return 0;
}
