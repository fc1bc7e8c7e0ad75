#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <string>

#include "manifest/manifest.h"
#include "text/text.h"

namespace manifest {
namespace {

bool IsBlank(char c) noexcept { return static_cast<unsigned char>(c) <= ' '; }

bool ParseInteger(std::string_view text, std::int64_t& value) noexcept {
  if (text.empty()) return false;
  const char* first = text.data();
  const char* last = first + text.size();
  if (*first == '+') ++first;  // "+5" is a number too; from_chars only takes the minus sign
  const auto [end, error] = std::from_chars(first, last, value);
  return error == std::errc{} && end == last;
}

// The body as UTF-8 text: invalid sequences become U+FFFD; a byte order mark goes, and a
// second one right after it too (an editor that adds its own to a file that had one).
std::string DecodeUtf8(std::string_view body) {
  return text::RepairUtf8(text::WithoutByteOrderMark(text::WithoutByteOrderMark(body)));
}

// News with every line break (CR LF, CR or LF, from character references) turned into a tab,
// the line break of news in a manifest, as the publisher writes them. The check remembers the
// news in the settings file, which holds one line per value: news with a line break would read
// back cut at it and be announced as new at every check.
std::string NewsText(std::string_view value) {
  std::string news;
  news.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\r' || value[i] == '\n') {
      news += '\t';
      if (value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n') ++i;
    } else {
      news += value[i];
    }
  }
  return Trim(news);
}

bool IsFileEntry(const pugi::xml_node& node) {
  return std::string_view(node.name()).find(kElemFile) != std::string_view::npos;
}

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool ParseBoolText(std::string_view text) noexcept {
  // Any number but 0 is true, also one too long for 64 bits.
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos)
    return digits.find_first_not_of('0') != std::string_view::npos;
  return EqualsNoCase(text, "true");
}

std::int64_t ParseInt64Text(std::string_view text) noexcept {
  std::int64_t value = 0;
  return ParseInteger(text, value) ? value : 0;
}

std::string Trim(std::string_view text) {
  std::size_t first = 0, last = text.size();
  while (first < last && IsBlank(text[first])) ++first;
  while (last > first && IsBlank(text[last - 1])) --last;
  return std::string(text.substr(first, last - first));
}

std::string NewsForDisplay(std::string_view news) {
  std::string shown;
  shown.reserve(news.size());
  for (const char c : news) {
    if (c == '\t')
      shown += "\r\n";
    else
      shown += c;
  }
  return shown;
}

std::string TargetPath(std::string_view save_name, std::string_view app_dir) {
  std::string path(save_name);
  std::string_view folder = app_dir;
  if (!folder.empty() && (folder.back() == '/' || folder.back() == '\\'))
    folder.remove_suffix(1);
  if (const auto macro = path.find("{AppDir}"); macro != std::string::npos)
    path.replace(macro, 8, folder);
  // Manifests are written with Windows paths.
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

bool HasControlCharacters(std::string_view text) noexcept {
  return std::any_of(text.begin(), text.end(), IsControlCharacter);
}

namespace {

// An absolute path, with '/' separators: from the root on POSIX; on Windows from a drive
// ("C:/") or a share ("//server/share").
bool IsAbsolutePath(std::string_view path) noexcept {
#ifdef _WIN32
  const bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) &&
                     path[1] == ':' && path[2] == '/';
  return drive || path.starts_with("//");
#else
  return !path.empty() && path.front() == '/';
#endif
}

// On Windows a level of a path that is no plain file name: a colon names a stream of a file
// (or a drive), and the device names (CON, NUL, COM1 ..., with any extension) open a device
// in every folder.
bool IsDeviceOrStreamName(std::string_view level) noexcept {
#ifdef _WIN32
  if (level.find(':') != std::string_view::npos) return true;
  std::string_view stem = level.substr(0, level.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (EqualsNoCase(stem, device)) return true;
  return stem.size() == 4 && (EqualsNoCase(stem.substr(0, 3), "COM") ||
                              EqualsNoCase(stem.substr(0, 3), "LPT")) &&
         stem[3] >= '0' && stem[3] <= '9';
#else
  (void)level;
  return false;
#endif
}

// Two levels of a path name one folder or file: without regard to case where the system
// ignores it.
bool SameLevel(const std::string& a, const std::string& b) noexcept {
#ifdef _WIN32
  return EqualsNoCase(a, b);
#else
  return a == b;
#endif
}

}  // namespace

ConfinedTarget ConfineTarget(std::string_view save_name, std::string_view app_dir,
                             bool signed_manifest) {
  ConfinedTarget result;
  if (HasControlCharacters(save_name)) {
    result.refused = "control character in SaveName";
    return result;
  }
  const std::string raw = TargetPath(save_name, app_dir);
  // Resolve "." and ".." by the text alone, as the system would walk an absolute path.
  const auto levels = [](std::string_view path, bool& escaped) {
    std::vector<std::string> out;
    escaped = false;
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t end = path.find('/', start);
      if (end == std::string_view::npos) end = path.size();
      const std::string_view level = path.substr(start, end - start);
      start = end + 1;
      if (level.empty() || level == ".") continue;
      if (level == "..") {
        if (out.empty())
          escaped = true;
        else
          out.pop_back();
        continue;
      }
      out.emplace_back(level);
    }
    return out;
  };
  std::string folder(app_dir);
  for (char& c : folder)
    if (c == '\\') c = '/';
  bool escaped = false, folder_escaped = false;
  const std::vector<std::string> target = levels(raw, escaped);
  const std::vector<std::string> base = levels(folder, folder_escaped);
  const bool beneath = IsAbsolutePath(raw) && !escaped && IsAbsolutePath(folder) &&
                       target.size() > base.size() &&
                       std::equal(base.begin(), base.end(), target.begin(), SameLevel);
  if (raw.empty() || raw.back() == '/' || target.empty()) {
    result.refused = "empty file name in SaveName";
    return result;
  }
  // The drive of an absolute Windows path is a level with a colon too; it is the folder's own.
  for (std::size_t i = beneath ? base.size() : (IsAbsolutePath(raw) && raw[1] == ':' ? 1 : 0);
       i < target.size(); ++i)
    if (IsDeviceOrStreamName(target[i])) {
      result.refused = "a device or stream name in SaveName";
      return result;
    }
  if (beneath) {
    result.path = folder.back() == '/' ? folder : folder + "/";
    for (std::size_t i = base.size(); i < target.size(); ++i) {
      if (i > base.size()) result.relative += '/';
      result.relative += target[i];
    }
    result.path += result.relative;
    return result;
  }
  if (!signed_manifest) {
    result.refused = "SaveName lies outside the application folder";
    return result;
  }
  result.path = raw;  // the publisher's own word: used as written
  return result;
}

std::string FileNamePart(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}


std::string FormatUtcTime(std::int64_t unix_seconds) {
  const std::optional<std::tm> utc = text::UtcCalendar(unix_seconds);
  if (!utc) return {};
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &*utc);
  return stamp;
}

std::optional<std::int64_t> ParseUtcTime(std::string_view text) {
  // Exactly YYYY-MM-DDTHH:MM:SSZ: one form, so that what a publisher wrote is what is read.
  constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kForm.size()) return std::nullopt;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kForm[i] == 'd' ? !digit : text[i] != kForm[i]) return std::nullopt;
  }
  const auto number = [&](std::size_t at, std::size_t length) {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  std::tm utc{};
  utc.tm_year = number(0, 4) - 1900;
  utc.tm_mon = number(5, 2) - 1;
  utc.tm_mday = number(8, 2);
  utc.tm_hour = number(11, 2);
  utc.tm_min = number(14, 2);
  utc.tm_sec = number(17, 2);
  // 31 February, hour 24 or second 60 are refused, not folded into the next month or day.
  return text::UnixSecondsOfUtc(utc);
}

struct Manifest::Impl {
  bool has_projects = false;
  std::vector<Project> projects;
  std::optional<std::int64_t> serial;
  std::optional<std::int64_t> expires;
};

Manifest::Manifest(std::string_view body) : impl_(std::make_unique<Impl>()) {
  // Parsed in place in our own copy, and dropped with it once the projects are read: they hold
  // copies of what they need, and a window that lives for days should not keep a document of
  // many times the manifest's size.
  std::string text = DecodeUtf8(body);
  pugi::xml_document document;
  const pugi::xml_parse_result parsed = document.load_buffer_inplace(
      text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  // A text without any element is an empty document, not a malformed one.
  if (!parsed && parsed.status != pugi::status_no_document_element)
    throw ManifestError(parsed.description());

  const pugi::xml_node root = document.child(kElemProjects);
  impl_->has_projects = static_cast<bool>(root);
  if (const pugi::xml_attribute serial = root.attribute(kAttrSerial)) {
    std::int64_t value = 0;
    if (ParseInteger(Trim(serial.value()), value)) impl_->serial = value;
  }
  if (const pugi::xml_attribute expires = root.attribute(kAttrExpires))
    impl_->expires = ParseUtcTime(Trim(expires.value()));
  for (const pugi::xml_node& node : root.children()) {
    if (node.type() != pugi::node_element) continue;
    Project project;
    project.name = Trim(node.child(kElemName).attribute(kAttrValue).value());
    // A name with a line break would forge lines in the settings file once the user picks it.
    if (project.name.empty() || HasControlCharacters(project.name)) continue;
    // Counted before anything is kept: a project past the bound costs no more than its count,
    // and one within it gets its entries in one allocation.
    std::size_t entries = 0;
    for (const pugi::xml_node& item : node.children())
      if (item.type() == pugi::node_element && IsFileEntry(item) &&
          *item.attribute(kAttrSaveName).value() != '\0' && ++entries > kMaxProjectFiles)
        throw ManifestTooLarge("project \"" + project.name + "\" lists more than " +
                               std::to_string(kMaxProjectFiles) +
                               " files, more than the updater takes");
    project.files.reserve(entries);
    if (const pugi::xml_node news = node.child(kElemNews))
      project.news = NewsText(news.attribute(kAttrValue).value());
    for (const pugi::xml_node& item : node.children()) {
      if (item.type() != pugi::node_element || !IsFileEntry(item)) continue;
      FileEntry entry;
      entry.SaveName = item.attribute(kAttrSaveName).value();
      if (entry.SaveName.empty()) continue;
      entry.element_name = item.name();
      entry.UrlName = item.attribute(kAttrUrlName).value();
      entry.Hash = ParseInt64Text(item.attribute(kAttrHash).value());
      entry.Size = ParseInt64Text(item.attribute(kAttrSize).value());
      entry.Info = item.attribute(kAttrInfo).value();
      entry.AutoDel = ParseBoolText(item.attribute(kAttrAutoDel).value());
      entry.Encrypted = ParseBoolText(item.attribute(kAttrEncrypted).value());
      entry.SHA256 = Trim(item.attribute(kAttrSHA256).value());
      entry.UrlSHA256 = Trim(item.attribute(kAttrUrlSHA256).value());
      if (!entry.AutoDel) {
        for (const pugi::xml_node& offer : item.children(kElemPatch)) {
          PatchEntry patch;
          patch.BaseHash = ParseInt64Text(offer.attribute(kAttrBaseHash).value());
          patch.BaseSHA256 = Trim(offer.attribute(kAttrBaseSHA256).value());
          patch.UrlName = offer.attribute(kAttrUrlName).value();
          patch.Size = ParseInt64Text(offer.attribute(kAttrSize).value());
          patch.UrlSHA256 = Trim(offer.attribute(kAttrUrlSHA256).value());
          // A patch from the entry's own version, or one that cannot be fetched, is no offer.
          if (static_cast<std::int32_t>(patch.BaseHash) == static_cast<std::int32_t>(entry.Hash) ||
              patch.UrlName.empty() || patch.Size <= 0)
            continue;
          entry.patches.push_back(std::move(patch));
        }
      }
      project.files.push_back(std::move(entry));
    }
    impl_->projects.push_back(std::move(project));
  }
}

Manifest::~Manifest() = default;

bool Manifest::HasProjects() const noexcept { return impl_->has_projects; }

std::optional<std::int64_t> Manifest::Serial() const noexcept { return impl_->serial; }

std::optional<std::int64_t> Manifest::Expires() const noexcept { return impl_->expires; }

const std::vector<Project>& Manifest::Projects() const noexcept { return impl_->projects; }

const Project* Manifest::Find(std::string_view name) const noexcept {
  const Project* found = nullptr;
  for (const Project& project : impl_->projects)
    if (project.name == name) found = &project;
  return found;
}

}  // namespace manifest
