#include "common.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "codecs/codecs.h"

namespace tools {

Secret::Secret(Secret&& other) noexcept : value_(std::move(other.value_)) { other.Wipe(); }

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    Wipe();
    value_ = std::move(other.value_);
    other.Wipe();
  }
  return *this;
}

Secret::~Secret() { Wipe(); }

void Secret::Wipe() noexcept {
  // Through a volatile pointer so that the stores are not dropped as dead.
  volatile char* p = value_.data();
  for (std::size_t i = 0; i < value_.size(); ++i) p[i] = 0;
  value_.clear();
}

Secret GetPassword(const PasswordSource& source) {
  if (!source.file.empty()) {
    std::ifstream in(source.file, std::ios::binary);
    if (!in) throw UsageError("cannot read the password file " + source.file);
    Secret secret{std::string(std::istreambuf_iterator<char>(in), {})};
    // One final line end belongs to the file, not to the password.
    std::string value = secret.Value();
    if (!value.empty() && value.back() == '\n') value.pop_back();
    if (!value.empty() && value.back() == '\r') value.pop_back();
    Secret trimmed{std::move(value)};
    if (trimmed.Empty()) throw UsageError("the password file " + source.file + " is empty");
    return trimmed;
  }
  if (source.updater) return Secret{AUTOUPDATER_CONTAINER_PASSWORD};
  if (const char* env = std::getenv("AUTOUPDATER_PASSWORD"); env != nullptr)
    return Secret{env};
  return Secret{};
}

void AddPasswordOptions(CLI::App* command, PasswordSource& source) {
  auto* file = command->add_option("--password-file", source.file,
                                   "Read the password from this file");
  auto* updater = command->add_flag("--updater-password", source.updater,
                                    "Use the updater's built-in container password");
  file->excludes(updater);
  command->footer(
      "Password: --password-file FILE (its content, one final line end dropped), or "
      "--updater-password (the updater's built-in container password), or else the environment "
      "variable AUTOUPDATER_PASSWORD.");
}

std::optional<std::uint8_t> ParseLevel(std::string_view text) {
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '9')
    return static_cast<std::uint8_t>(text[0] - '0');
  const auto lower = [](unsigned char c) { return static_cast<char>(std::tolower(c)); };
  for (std::uint8_t level = 0; level < codecs::kLevelCount; ++level) {
    const std::string_view name = codecs::LevelName(level);
    if (name.size() == text.size() &&
        std::equal(name.begin(), name.end(), text.begin(),
                   [&](char a, char b) { return lower(a) == lower(b); }))
      return level;
  }
  return std::nullopt;
}

std::uint8_t LevelOrThrow(const std::string& text) {
  const auto level = ParseLevel(text);
  if (!level)
    throw UsageError("unknown level '" + text +
                     "': give a name such as zlibNormal or ppmMax, or a number 0 to 9");
  return *level;
}

std::string LevelText(std::uint8_t level) {
  const char* name = codecs::LevelName(level);
  return std::string(name != nullptr ? name : "unknown") + " (" + std::to_string(level) + ")";
}

namespace {

// Length of the valid UTF-8 sequence at text[i] and its code point; 0 when the bytes there are
// not one.
std::size_t Utf8Sequence(std::string_view text, std::size_t i, std::uint32_t& cp) noexcept {
  const auto c = static_cast<unsigned char>(text[i]);
  std::size_t length = 0;
  std::uint32_t min = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    length = 2, min = 0x80, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3, min = 0x800, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto d = static_cast<unsigned char>(text[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

bool IsControl(std::uint32_t cp) noexcept { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// A backslash, `kind` and `digits` lowercase hex digits of `value`: \x1b, \u009b.
void AppendEscape(std::string& out, char kind, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += kind;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 15];
}

// JSON text must be UTF-8, and JSON has no escape for a single byte: each byte that is not part
// of a valid sequence becomes U+FFFD, the replacement character, as decoders show it. Done byte
// by byte, so that a cut sequence shows how many bytes were lost.
void MakeValidUtf8(JsonDocument& value) {
  if (value.is_structured()) {
    for (JsonDocument& item : value) MakeValidUtf8(item);
    return;
  }
  if (!value.is_string()) return;
  const std::string& text = value.get_ref<const std::string&>();
  std::string valid;
  valid.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    const std::size_t length = Utf8Sequence(text, i, cp);
    if (length == 0) {
      valid += "\xEF\xBF\xBD";
      ++i;
    } else {
      valid.append(text, i, length);
      i += length;
    }
  }
  value = std::move(valid);
}

}  // namespace

std::string JsonText(const JsonDocument& document, int indent) {
  JsonDocument valid = document;
  MakeValidUtf8(valid);
  // The library escapes C0 controls; DEL and the C1 controls (U+0080..U+009F, "\xC2\x80" to
  // "\xC2\x9F" in valid UTF-8) it leaves as they are, and some terminals act on them. Outside
  // strings JSON text is ASCII, so they can only stand inside one.
  const std::string dumped =
      valid.dump(indent, ' ', false, JsonDocument::error_handler_t::replace);
  std::string out;
  out.reserve(dumped.size());
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    const auto c = static_cast<unsigned char>(dumped[i]);
    const auto next = i + 1 < dumped.size() ? static_cast<unsigned char>(dumped[i + 1]) : 0u;
    if (c == 0x7F) {
      AppendEscape(out, 'u', c, 4);
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      AppendEscape(out, 'u', next, 4);
      ++i;
    } else {
      out += dumped[i];
    }
  }
  return out;
}

std::string JsonString(std::string_view text) {
  return JsonText(JsonDocument(std::string(text)), -1);
}

std::string TerminalText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    const std::size_t length = Utf8Sequence(text, i, cp);
    if (length == 0) {
      AppendEscape(out, 'x', static_cast<unsigned char>(text[i++]), 2);
      continue;
    }
    if (IsControl(cp) && cp < 0x80)
      AppendEscape(out, 'x', cp, 2);
    else if (IsControl(cp))
      AppendEscape(out, 'u', cp, 4);
    else
      out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

}  // namespace tools
