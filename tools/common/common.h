// tools/common/common.h: what the command-line tools share: the usage error, the password
// sources (a file, the environment or the updater's built-in password, never a command-line
// value, since other users can read the command lines of running processes), level names, the
// JSON output and the progress bar.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace CLI {
class App;
}

namespace tools {

// A problem with how a tool was called (exit code 2).
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Password bytes, zeroed when released.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  ~Secret();

  const std::string& Value() const noexcept { return value_; }
  bool Empty() const noexcept { return value_.empty(); }

 private:
  void Wipe() noexcept;
  std::string value_;
};

// Where the password comes from: --password-file, --updater-password, or else the
// environment variable AUTOUPDATER_PASSWORD. Empty when none of them gives one.
struct PasswordSource {
  std::string file;
  bool updater = false;
};
// Throws UsageError when the password file cannot be read or is empty.
Secret GetPassword(const PasswordSource& source);
// Adds --password-file and --updater-password (mutually exclusive) and a footer saying where
// the password may come from.
void AddPasswordOptions(CLI::App* command, PasswordSource& source);
// The sentence the usage errors use to say how to give a password.
inline constexpr char kPasswordHint[] =
    "--password-file FILE, AUTOUPDATER_PASSWORD or --updater-password";

// "zlibNormal" (any letter case) or "2"; nullopt when it names no level.
std::optional<std::uint8_t> ParseLevel(std::string_view text);
// ParseLevel, or UsageError naming the accepted forms.
std::uint8_t LevelOrThrow(const std::string& text);
// The level's name and code, "zlibMax (5)".
std::string LevelText(std::uint8_t level);

// What the tools print with --json; its keys stay in the order they were set.
using JsonDocument = nlohmann::ordered_json;

// `document` as JSON text, `indent` spaces a level (-1: all on one line), no line break at the
// end. Always valid UTF-8: in every string, each byte that is not part of valid UTF-8 becomes
// U+FFFD. Control characters (C0, DEL and C1) are written as escapes, so that JSON printed on a
// terminal cannot drive it.
std::string JsonText(const JsonDocument& document, int indent = 2);

// `text` as a JSON string literal, quotes included, by JsonText's rules.
std::string JsonString(std::string_view text);

// `text` made safe to print on a terminal when it came from outside (a manifest, a client):
// every control character (below 0x20, 0x7F) becomes "\x1b"-style text, every C1 control
// (U+0080..U+009F) "\u009b"-style text, and every byte that is not part of valid UTF-8 "\xff"-style
// text, as some terminals take a lone byte 0x9B for the start of a control sequence. Other text,
// backslashes included, is kept as it is.
std::string TerminalText(std::string_view text);

// True when stderr is an interactive terminal.
bool StderrIsTerminal() noexcept;

// Draws "label [#####.....]  42%" on one line of stderr, redrawn only when the whole percent
// changes, and only when stderr is a terminal, so that logs and pipes never get control
// characters. Disabled objects do nothing. Finish() ends the line if anything was drawn.
class ProgressBar {
 public:
  ProgressBar(std::string label, bool enabled) : label_(std::move(label)), enabled_(enabled) {}
  ~ProgressBar() { Finish(); }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void Update(double percent_done);
  void Finish();

 private:
  std::string label_;
  bool enabled_;
  bool drawn_ = false;
  int last_percent_ = -1;
};

}  // namespace tools
