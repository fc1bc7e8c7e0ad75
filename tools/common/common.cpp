#include "common.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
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

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

}  // namespace tools
