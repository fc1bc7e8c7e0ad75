// Real data from this machine for the benchmarks: a large shared library and a few MB of Python
// standard-library text, cut into blocks the way a container cuts a file.
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codecs/codecs.h"

namespace bench {

inline codecs::Bytes ReadFile(const std::filesystem::path& path, std::size_t limit = SIZE_MAX) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> raw{std::istreambuf_iterator<char>(in), {}};
  if (raw.size() > limit) raw.resize(limit);
  codecs::Bytes out(raw.size());
  std::copy(raw.begin(), raw.end(), reinterpret_cast<char*>(out.data()));
  return out;
}

// The largest shared library between 3 and 16 MB, the same one the demo uses.
inline std::filesystem::path LargeLibrary() {
  std::filesystem::path best;
  std::uintmax_t best_size = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib/x86_64-linux-gnu", ec)) {
    const auto name = e.path().filename().string();
    if (!e.is_regular_file(ec) || name.find(".so") == std::string::npos) continue;
    const auto size = e.file_size(ec);
    if (size > 3u << 20 && size < 16u << 20 && size > best_size) {
      best = e.path();
      best_size = size;
    }
  }
  return best;
}

// About `bytes` of Python standard-library sources, concatenated in a fixed (sorted) order.
inline codecs::Bytes PythonText(std::size_t bytes) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const char* dir : {"/usr/lib/python3.11", "/usr/lib/python3"}) {
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      if (e.path().extension() == ".py") files.push_back(e.path());
    if (!files.empty()) break;
  }
  std::sort(files.begin(), files.end());
  codecs::Bytes out;
  for (const auto& f : files) {
    const codecs::Bytes part = ReadFile(f);
    out.insert(out.end(), part.begin(), part.end());
    if (out.size() >= bytes) break;
  }
  if (out.size() > bytes) out.resize(bytes);
  return out;
}

// Whole blocks of `block_bytes` (a short tail is dropped so every block is comparable).
inline std::vector<codecs::Bytes> Blocks(const codecs::Bytes& data, std::size_t block_bytes) {
  std::vector<codecs::Bytes> blocks;
  for (std::size_t at = 0; at + block_bytes <= data.size(); at += block_bytes)
    blocks.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                        data.begin() + static_cast<std::ptrdiff_t>(at + block_bytes));
  return blocks;
}

// A named set of equal blocks that a benchmark runs over.
struct Corpus {
  const char* name;
  std::vector<codecs::Bytes> blocks;
};

// The two corpora every codec benchmark uses: the start of the large library and Python text.
inline std::vector<Corpus> LibraryAndText(std::size_t library_bytes, std::size_t text_bytes,
                                          std::size_t block_bytes) {
  std::vector<Corpus> c;
  c.push_back({"library", Blocks(ReadFile(LargeLibrary(), library_bytes), block_bytes)});
  c.push_back({"pytext", Blocks(PythonText(text_bytes), block_bytes)});
  return c;
}

}  // namespace bench
