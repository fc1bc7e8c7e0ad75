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

// The download the resume_note target resumes: its resume key, its ETag and its body.
inline constexpr char kResumeKey[] = "Viewer 1.x/f 1234 4096";
inline constexpr char kResumeEtag[] = "\"f1\"";
inline const std::string& ResumeBody() {
  static const std::string body = [] {
    std::string text;
    for (int i = 0; text.size() < 4096; ++i) text += "block " + std::to_string(i) + " of f\n";
    text.resize(4096);
    return text;
  }();
  return body;
}

// The mirror's manifest of the manifest_cache target: one project of three files, a serial and
// an expiry far ahead, so that it also passes in the signed mode.
inline std::string CacheMirrorManifest() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<PROJECTS Serial=\"7\" Expires=\"2099-12-31T00:00:00Z\">\n"
         " <Release>\n  <PName Value=\"Viewer 1.x\"/>\n"
         "  <FILE SaveName=\"{AppDir}\\viewer\" UrlName=\"v/viewer\" Hash=\"11\" Size=\"11\" "
         "Info=\"Viewer\"/>\n"
         "  <FILE SaveName=\"{AppDir}\\help.txt\" UrlName=\"v/help.txt\" Hash=\"12\" "
         "Size=\"12\"/>\n"
         "  <FILE SaveName=\"{AppDir}\\data\\base.dat\" UrlName=\"v/base.dat\" Hash=\"13\" "
         "Size=\"13\"/>\n"
         " </Release>\n</PROJECTS>\n";
}
inline constexpr char kCacheEtag[] = "\"m7\"";
inline constexpr char kCacheLastModified[] = "Tue, 15 Dec 2026 10:00:00 GMT";

}  // namespace fuzz
