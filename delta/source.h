// delta/source.h: bytes read by position, from a file, from memory or through a projection.
// Shared by the applier, the maker and the projection; not part of the library's door.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace delta {

// The caller has checked every range against Size() before asking.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t Size() const = 0;
  virtual void ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
};

class MemorySource : public Source {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  void ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
    if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace delta
