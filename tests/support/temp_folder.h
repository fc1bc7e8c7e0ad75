// tests/support/temp_folder.h: a fresh folder per test and data makers, for the tests, the fuzz
// targets and the benchmarks.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace support {

namespace fs = std::filesystem;

// The tests name files in UTF-8, as the platform layer does. On Windows a path made from a
// narrow string would be read in the ANSI code page, and one printed as a narrow string would
// be written in it (with '\' between names), so both ways go through UTF-8 and '/' there.
#ifdef _WIN32
inline fs::path PathOf(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string Utf8Of(const fs::path& path) {
  const std::u8string utf8 = path.generic_u8string();
  return std::string(utf8.begin(), utf8.end());
}
#else
inline fs::path PathOf(const std::string& path) { return fs::path(path); }
inline std::string Utf8Of(const fs::path& path) { return path.string(); }
#endif

// A fresh folder per test (or benchmark, or fuzzing run), removed afterwards; Dir() ends with
// "/" like AppDir. `purpose` goes into its name, for whoever finds one left by a crash.
class TempFolder {
 public:
  explicit TempFolder(const std::string& purpose = "test") {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() / ("autoupdater-" + purpose + "-" +
                                         std::to_string(platform::CurrentProcessId()) + "-" +
                                         std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
    // The updater refuses a folder others may write; a umask of 002 must not make every test
    // folder one.
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  std::string Dir() const { return Utf8Of(path_) + "/"; }
  std::string Path(const std::string& name) const { return Utf8Of(path_ / PathOf(name)); }
  std::string Write(const std::string& name, const std::string& content) const {
    const fs::path file = path_ / PathOf(name);
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    return Utf8Of(file);
  }
  std::string Read(const std::string& name) const { return ReadFile(Path(name)); }
  bool Exists(const std::string& name) const { return fs::exists(path_ / PathOf(name)); }
  // Every entry below the folder, relative, sorted.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(path_))
      names.push_back(Utf8Of(fs::relative(entry.path(), path_)));
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(PathOf(path), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  fs::path path_;
};

inline std::int32_t Crc(const std::string& data) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()))));
}

// Data that differs from seed to seed.
inline std::string Data(std::size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

}  // namespace support
