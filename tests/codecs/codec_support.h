// Inputs shared by the codec tests: made in memory, so no fixture files are needed.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "codecs/codecs.h"

namespace codecs_test {

inline codecs::Bytes Random(std::size_t n, std::uint32_t seed = 1) {
  std::mt19937 gen(seed);
  codecs::Bytes out(n);
  for (auto& b : out) b = static_cast<std::byte>(gen() & 0xFF);
  return out;
}

inline codecs::Bytes Repeat(char c, std::size_t n) {
  return codecs::Bytes(n, static_cast<std::byte>(c));
}

// Readable text without zero bytes, compressible but not trivially so.
inline codecs::Bytes Text(std::size_t n, std::uint32_t seed = 7) {
  static const char* const kWords[] = {"update ", "mirror ", "manifest ", "block ", "container ",
                                       "checksum ", "level ", "the ", "of ", "and ", "\n"};
  std::mt19937 gen(seed);
  std::string s;
  while (s.size() < n) s += kWords[gen() % std::size(kWords)];
  s.resize(n);
  codecs::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>(s[i]);
  return out;
}

inline std::int32_t Size32(const codecs::Bytes& b) { return static_cast<std::int32_t>(b.size()); }

}  // namespace codecs_test
