#include <zlib.h>

#include <array>

#include "platform/platform.h"
#include "update/update.h"

namespace update {

std::int32_t GetFileHash(const std::string& path, const StopCheck& stop) {
  if (!platform::FileExists(path)) return 0;
  // A device or a pipe may never end (a SaveName of /dev/zero): only files have fingerprints.
  if (!platform::IsRegularFile(path))
    throw platform::EFOpenError("Cannot open file \"" + path + "\". Not a regular file");
  platform::FileStream file(path, platform::fmOpenRead | platform::fmShareDenyNone);
  // One buffer for the whole file, whatever its size; zlib's crc32() carries the preset and the
  // final inversion, so chaining it chunk by chunk is the one-pass checksum.
  std::array<Bytef, 32768> buffer;
  uLong crc = ::crc32(0, nullptr, 0);
  for (unsigned chunk = 1;; ++chunk) {
    // Asked once a megabyte: often enough for a prompt Cancel, rare enough to cost nothing.
    if (stop && chunk % 32 == 0 && stop()) throw Cancelled("Hashing stopped: " + path);
    const std::int64_t n = file.Read(buffer.data(), static_cast<std::int64_t>(buffer.size()));
    if (n <= 0) break;
    crc = ::crc32(crc, buffer.data(), static_cast<uInt>(n));
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(crc));
}

bool IsFileInUse(const std::string& path) noexcept {
  return platform::FileExists(path) && platform::IsFileLocked(path);
}

bool IsUpToDate(const std::string& target, std::int64_t hash, const StopCheck& stop) {
  return FingerprintMatches(GetFileHash(target, stop), hash);
}

}  // namespace update
