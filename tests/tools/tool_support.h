// Helpers of the command-line tool tests: files, shell quoting, and what the tools print with
// --json as plain values.
#pragma once

#include <nlohmann/json.hpp>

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

// --- What `--json` printed, read by the JSON library into plain values to compare. -----------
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
  explicit JsonParser(const std::string& text) : text_(text) {}
  // Throws std::runtime_error on anything that is not one complete JSON value in UTF-8.
  Json ParseAll() const {
    try {
      return From(nlohmann::json::parse(text_));
    } catch (const nlohmann::json::exception& e) {
      throw std::runtime_error(std::string("bad JSON: ") + e.what());
    }
  }

 private:
  static Json From(const nlohmann::json& j) {
    switch (j.type()) {
      case nlohmann::json::value_t::boolean:
        return {j.get<bool>()};
      case nlohmann::json::value_t::number_integer:
      case nlohmann::json::value_t::number_unsigned:
      case nlohmann::json::value_t::number_float:
        return {j.get<double>()};
      case nlohmann::json::value_t::string:
        return {j.get<std::string>()};
      case nlohmann::json::value_t::array: {
        std::vector<Json> array;
        for (const auto& item : j) array.push_back(From(item));
        return {std::move(array)};
      }
      case nlohmann::json::value_t::object: {
        std::map<std::string, Json> object;
        for (const auto& [key, item] : j.items()) object[key] = From(item);
        return {std::move(object)};
      }
      default:
        return {nullptr};
    }
  }

  const std::string& text_;
};

}  // namespace tools_test
