// Small fixtures for the container tests: data makers, containers built in memory, a
// temporary folder, and a progress recorder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "container/ECLStreams.h"
#include "container/format.h"
#include "platform/platform.h"
#include "tests/support/temp_folder.h"

namespace container::testing_support {

// Text-like bytes that compress well and differ from seed to seed.
inline Bytes TextData(std::size_t size, std::uint32_t seed = 1) {
  static const char* const kWords[] = {"update ", "file ", "block ", "stream ", "mirror ",
                                       "header ", "level ", "zlib ", "bzip ", "ppm\n"};
  std::mt19937 gen(seed);
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    const char* w = kWords[gen() % 10];
    for (; *w && out.size() < size; ++w) out.push_back(static_cast<std::byte>(*w));
  }
  return out;
}

// Bytes that do not compress.
inline Bytes RandomData(std::size_t size, std::uint32_t seed = 7) {
  std::mt19937 gen(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::byte>(gen());
  return out;
}

inline Bytes ReadRest(TStream& s) {
  Bytes out;
  std::byte buf[4096];
  for (std::int32_t n; (n = s.Read(buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
  return out;
}

inline Bytes ReadAll(TStream& s) {
  s.SetPosition(0);
  return ReadRest(s);
}

// A new container at `level` holding `data`, written in one Write.
inline Bytes MakeContainer(std::uint8_t level, const Bytes& data, std::string_view password = {},
                           std::int32_t custom_header = 0) {
  TMemoryStream mem;
  TECLStream c(&mem, true, password, static_cast<TECLCompressionLevel>(level), custom_header);
  if (!data.empty()) {
    EXPECT_EQ(c.Write(data.data(), static_cast<std::int32_t>(data.size())),
              static_cast<std::int32_t>(data.size()));
  }
  return mem.Data();
}

// An empty container whose BlockSize is patched to `block_size`, so that multi-block cases
// stay small. Readers and writers use the stored value.
inline Bytes EmptyContainerWithBlockSize(std::uint8_t level, std::int32_t block_size,
                                         std::string_view password = {}) {
  Bytes bytes = MakeContainer(level, {}, password);
  format::PutI32(&bytes[format::kBlockSizeOffset], block_size);
  return bytes;
}

inline std::uint32_t U32At(const Bytes& b, std::size_t off) { return format::GetU32(&b[off]); }

// Block header i of a container in memory, walking the chain.
inline std::size_t BlockHeaderOffset(const Bytes& b, std::int32_t index) {
  std::size_t pos = format::kHeaderSize +
                    static_cast<std::size_t>(format::GetI32(&b[format::kCustomHeaderSizeOffset]));
  for (std::int32_t i = 0; i < index; ++i) pos = U32At(b, pos + format::kNextHeaderOffset);
  return pos;
}

inline Bytes ToBytes(std::string_view s) {
  Bytes out(s.size());
  std::memcpy(out.data(), s.data(), s.size());
  return out;
}

// A fresh folder per test, removed afterwards.
class TempDir {
 public:
  std::string File(const std::string& name) const { return folder_.Path(name); }

 private:
  support::TempFolder folder_{"container"};
};

inline void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> chars((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  Bytes out(chars.size());
  if (!chars.empty()) std::memcpy(out.data(), chars.data(), chars.size());
  return out;
}

struct ProgressLog {
  std::vector<double> values;
  std::vector<TECLBaseStream*> senders;
  TECLProgressEvent Handler() {
    return [this](TECLBaseStream* sender, double percent) {
      senders.push_back(sender);
      values.push_back(percent);
    };
  }
};

// True when the codec can compress at `level` (PPM levels need the PPM codec).
inline bool LevelWorks(std::uint8_t level) {
  Bytes out;
  const Bytes probe = TextData(64);
  return codecs::CompressBuffer(probe, level, out);
}

// The text of the exception `fn` throws, or "(no error)": failure tests compare it verbatim.
template <typename Fn>
std::string ErrorText(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace container::testing_support
