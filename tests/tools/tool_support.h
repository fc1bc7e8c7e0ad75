// Helpers of the command-line tool tests: files, shell quoting, and a minimal JSON reader for
// what the tools print with --json.
#pragma once

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace tools_test {

namespace fs = std::filesystem;

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string Quote(const std::string& arg) {
  std::string out = "'";
  for (const char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The UrlName of the content-named body (PREFIX/_files/HH/SHA256/NAME) that `manifest` names
// for a file called `name` ("" when it names none).
inline std::string ContentNamedBody(const std::string& manifest, const std::string& name) {
  const std::string key = "UrlName=\"";
  for (std::size_t at = manifest.find(key); at != std::string::npos;
       at = manifest.find(key, at + 1)) {
    const std::size_t start = at + key.size(), end = manifest.find('"', start);
    if (end == std::string::npos) break;
    const std::string url = manifest.substr(start, end - start);
    if (url.find("/_files/") != std::string::npos && url.ends_with("/" + name)) return url;
  }
  return {};
}

struct Result {
  int code = -1;
  std::string out, err;
};

// Runs `exe` with `args` in `dir` through the shell, the password variable unset unless
// `env_password` gives it; stdout, stderr and the exit code come back.
inline Result RunTool(const fs::path& dir, const std::string& exe,
                      const std::vector<std::string>& args,
                      const std::optional<std::string>& env_password,
                      const std::string& shell_prefix = "") {
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about long chains of +.
  std::string command = "cd ";
  command += Quote(dir.string());
  command += " && ";
  command += shell_prefix;
  command += " env -u AUTOUPDATER_PASSWORD ";
  if (env_password) {
    command += "AUTOUPDATER_PASSWORD=";
    command += Quote(*env_password);
    command += ' ';
  }
  command += Quote(exe);
  for (const auto& a : args) {
    command += ' ';
    command += Quote(a);
  }
  command += " >out.txt 2>err.txt; echo $? >code.txt";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot run " + command);
  Result r;
  r.code = std::stoi(ReadText(dir / "code.txt"));
  r.out = ReadText(dir / "out.txt");
  r.err = ReadText(dir / "err.txt");
  return r;
}

// --- A minimal JSON reader, enough to check what `info --json` prints. ------------------------
struct Json {
  std::variant<std::nullptr_t, bool, double, std::string, std::vector<Json>,
               std::map<std::string, Json>>
      value;
  const Json& operator[](const std::string& key) const {
    return std::get<std::map<std::string, Json>>(value).at(key);
  }
  const Json& operator[](std::size_t i) const { return std::get<std::vector<Json>>(value).at(i); }
  double Number() const { return std::get<double>(value); }
  std::size_t Size() const { return std::get<std::vector<Json>>(value).size(); }
};

class JsonParser {
 public:
  explicit JsonParser(const std::string& text) : s_(text) {}
  // Throws std::runtime_error on anything that is not one complete JSON value.
  Json ParseAll() {
    Json v = Value();
    Space();
    if (i_ != s_.size()) Fail();
    return v;
  }

 private:
  [[noreturn]] void Fail() { throw std::runtime_error("bad JSON at " + std::to_string(i_)); }
  void Space() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  bool Take(char c) {
    Space();
    if (i_ < s_.size() && s_[i_] == c) return ++i_, true;
    return false;
  }
  void Expect(char c) {
    if (!Take(c)) Fail();
  }
  bool Word(const char* w) {
    const std::string word(w);
    if (s_.compare(i_, word.size(), word) != 0) return false;
    i_ += word.size();
    return true;
  }
  std::string String() {
    Expect('"');
    std::string out;
    while (i_ < s_.size() && s_[i_] != '"') {
      if (s_[i_] == '\\') {
        ++i_;
        if (i_ >= s_.size()) Fail();
        if (s_[i_] == 'u') {
          out += static_cast<char>(std::stoi(s_.substr(i_ + 1, 4), nullptr, 16));
          i_ += 4;
        } else {
          out += s_[i_];
        }
      } else {
        out += s_[i_];
      }
      ++i_;
    }
    Expect('"');
    return out;
  }
  Json Value() {
    Space();
    if (i_ >= s_.size()) Fail();
    const char c = s_[i_];
    if (c == '{') {
      ++i_;
      std::map<std::string, Json> object;
      if (!Take('}')) {
        do {
          std::string key = String();
          Expect(':');
          object[key] = Value();
        } while (Take(','));
        Expect('}');
      }
      return {std::move(object)};
    }
    if (c == '[') {
      ++i_;
      std::vector<Json> array;
      if (!Take(']')) {
        do array.push_back(Value());
        while (Take(','));
        Expect(']');
      }
      return {std::move(array)};
    }
    if (c == '"') return {String()};
    if (Word("true")) return {true};
    if (Word("false")) return {false};
    if (Word("null")) return {nullptr};
    std::size_t used = 0;
    const double number = std::stod(s_.substr(i_), &used);
    if (used == 0) Fail();
    i_ += used;
    return {number};
  }

  const std::string& s_;
  std::size_t i_ = 0;
};

}  // namespace tools_test
