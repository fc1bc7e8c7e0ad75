// update/internal/engine_internal.h: small helpers the engine's source files share; not for use
// outside update/engine*.cpp.
#pragma once

#ifndef AUTOUPDATER_UPDATE_INTERNAL
#error "update/internal/engine_internal.h belongs to update/; include its door header instead"
#endif

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/platform.h"

namespace update::engine_internal {

inline std::int32_t Low32(std::int64_t value) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

// a + b wrapping around at 64 bits. Sizes come from the manifest and may be anything, and a
// signed sum that overflows is undefined behaviour.
inline std::int64_t WrappingAdd(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// Runs `action` when the scope ends, however it ends.
template <class F>
class Finally {
 public:
  explicit Finally(F action) : action_(std::move(action)) {}
  ~Finally() { action_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F action_;
};


inline std::string FolderPart(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// True for the name of a private file that a download into `temporary_name` (a target's name
// + ".tmp") or the unpacking of it leaves when the process dies: `temporary_name` + "." + a
// unique part + ".tmp", possibly + ".tmp" once more (see FetchUrl and UnpackFile).
inline bool IsLeftoverOf(std::string_view name, std::string_view temporary_name) {
  if (name.size() <= temporary_name.size() + 1 ||
      name.substr(0, temporary_name.size()) != temporary_name || name[temporary_name.size()] != '.')
    return false;
  std::string_view rest = name.substr(temporary_name.size() + 1);
  constexpr std::string_view kTmp = ".tmp";
  if (rest.size() > 2 * kTmp.size() && rest.substr(rest.size() - 2 * kTmp.size()) == ".tmp.tmp")
    rest.remove_suffix(kTmp.size());
  if (rest.size() <= kTmp.size() || rest.substr(rest.size() - kTmp.size()) != kTmp) return false;
  rest.remove_suffix(kTmp.size());
  return rest.find('.') == std::string_view::npos;
}

// A private name that a download or an unpacking leaves when the process dies: anything +
// ".tmp." + sixteen lowercase hex digits + ".tmp", possibly + ".tmp" once more.
inline bool IsPrivateLeftoverName(std::string_view name) {
  constexpr std::string_view kTmp = ".tmp";
  if (name.size() > 2 * kTmp.size() && name.substr(name.size() - 2 * kTmp.size()) == ".tmp.tmp")
    name.remove_suffix(kTmp.size());
  constexpr std::size_t kUnique = 16;
  constexpr std::size_t kTail = kTmp.size() + 1 + kUnique + kTmp.size();  // .tmp.<16>.tmp
  if (name.size() <= kTail) return false;
  const std::string_view tail = name.substr(name.size() - kTail);
  if (tail.substr(0, 5) != ".tmp." || tail.substr(tail.size() - kTmp.size()) != kTmp) return false;
  return tail.substr(5, kUnique).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// How deep below the application folder the start-up clean-up looks.
inline constexpr int kLeftoverDepth = 16;

// The whole content of a small file.
inline std::string TextOfFile(const std::string& path) {
  platform::FileStream file(path, platform::fmOpenRead | platform::fmShareDenyNone);
  std::string text(static_cast<std::size_t>(file.Size()), '\0');
  if (!text.empty()) file.ReadBuffer(text.data(), static_cast<std::int64_t>(text.size()));
  return text;
}

}  // namespace update::engine_internal
