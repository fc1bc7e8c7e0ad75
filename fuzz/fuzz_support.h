// fuzz/fuzz_support.h: what the fuzz targets share: a failed check that stops the run (so that
// libFuzzer keeps the input as a crash), control bytes taken from the front of an input, and a
// private temporary folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tests/support/temp_folder.h"

namespace fuzz {

// A broken promise of the code under test: print it and abort, which libFuzzer reports as a
// crash and saves the input for.
[[noreturn]] inline void Fail(std::string_view what) {
  std::fprintf(stderr, "\nfuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void Check(bool ok, std::string_view what) {
  if (!ok) Fail(what);
}

// The input, read from the front: a few control bytes, then the payload. Missing control bytes
// read as 0, so every input is usable.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t Byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  std::uint16_t U16() {
    const std::uint16_t low = Byte();
    return static_cast<std::uint16_t>(low | Byte() << 8);
  }
  // `count` bytes (fewer when the input ends first).
  std::string_view Take(std::size_t count) {
    if (count > size_) count = size_;
    const std::string_view part(reinterpret_cast<const char*>(data_), count);
    data_ += count;
    size_ -= count;
    return part;
  }
  std::span<const std::byte> RestBytes() const {
    return {reinterpret_cast<const std::byte*>(data_), size_};
  }
  std::string_view RestText() const {
    return {reinterpret_cast<const char*>(data_), size_};
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

// A folder of this process's own under the temporary folder, made on first use and removed when
// the fuzzer exits normally; the path ends with "/". Left behind after a crash, for a look.
inline const std::string& TempFolder(const char* purpose) {
  static const support::TempFolder folder(std::string("fuzz-") + purpose);
  static const std::string dir = folder.Dir();
  return dir;
}

// The application folder the update check is fuzzed over: path below the folder and content.
// The seed manifests name these files with their fingerprints.
inline constexpr std::pair<const char*, std::string_view> kAppFiles[] = {
    {"viewer", "viewer 1.0\n"},
    {"help.txt", "Press F1 for help.\n"},
    {"data/base.dat", "record 1\nrecord 2\n"},
    {"data/empty.dat", ""},
    {"plugins/old.so", "an old plugin\n"},
};

}  // namespace fuzz
