// autoupdater-publish verify and status: the mirror and an installed folder seen through the
// updater's own manifest reader and file comparison.
#include <zlib.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ctime>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "container/ECLStreams.h"
#include "platform/platform.h"
#include "manifest/manifest.h"
#include "update/local_files.h"
#include "update/manifest.h"
#include "update/signature.h"
#include "update/transfer.h"
#include "update/wording.h"
#include "delta/patch.h"

namespace publish {
namespace {

namespace fs = std::filesystem;

std::string ReadManifest(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), {}};
}

// Receives the plain data of a container and keeps only its CRC-32 and length.
class CrcSink final : public container::TStream {
 public:
  std::int32_t Read(void*, std::int32_t) override { return 0; }
  std::int32_t Write(const void* buffer, std::int32_t count) override {
    crc_ = crc32(crc_, static_cast<const Bytef*>(buffer), static_cast<uInt>(count));
    size_ += count;
    return count;
  }
  std::int64_t Seek(std::int64_t offset, std::uint16_t origin) override {
    return origin == container::soFromBeginning ? offset : size_;
  }
  void SetSize(std::int64_t) override {}
  std::int64_t Size() override { return size_; }
  std::int32_t Fingerprint() const { return static_cast<std::int32_t>(crc_); }

 private:
  uLong crc_ = crc32(0, nullptr, 0);
  std::int64_t size_ = 0;
};

std::int32_t PlainFingerprint(const std::string& file, const tools::Secret& password) {
  container::TECLFileStream stream(file, platform::fmOpenRead, password.Value(), codecs::eclNone,
                                   0);
  CrcSink sink;
  stream.SaveToStream(sink);
  return sink.Fingerprint();
}

// Characters that the updater's URL would carry badly: it appends UrlName to the base URL as
// it is, so anything a URL cannot hold literally must already be percent-encoded.
bool UrlSafe(const std::string& url) {
  for (const char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || std::string_view("\"#<>?\\^`{|}").find(c) != std::string_view::npos)
      return false;
  }
  return true;
}

// The mirror file a UrlName names, with its size and served digest checked; nullopt (and the
// reason in `problems`) when there is none to check further.
std::optional<fs::path> ServedFile(const fs::path& mirror, const std::string& url,
                                   std::int64_t expected_size, const std::string& url_sha256,
                                   std::vector<std::string>& problems) {
  const auto fail = [&](const std::string& why) -> std::optional<fs::path> {
    problems.push_back(why);
    return std::nullopt;
  };
  if (url.empty()) return fail("no UrlName");
  if (!UrlSafe(url)) return fail("UrlName is not percent-encoded");
  const auto decoded = DecodeUrlPath(url);
  if (!decoded) return fail("UrlName holds a malformed percent escape");
  const fs::path rel(*decoded);
  if (rel.is_absolute() ||
      std::any_of(rel.begin(), rel.end(), [](const fs::path& p) { return p == ".."; }))
    return fail("UrlName leaves the mirror");
  const fs::path file = mirror / rel;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return fail("missing: " + file.string());
  const auto size = static_cast<std::int64_t>(fs::file_size(file, ec));
  if (size == 0) problems.push_back("the file is empty: the updater cannot download it");
  if (size != expected_size)
    problems.push_back("Size " + std::to_string(expected_size) + " but the file has " +
                       std::to_string(size) + " bytes");
  if (!url_sha256.empty()) {
    // A client refuses the download as soon as this digest differs; no password needed.
    try {
      const std::string served = update::FileSha256(file.string());
      if (!manifest::EqualsNoCase(served, url_sha256))
        problems.push_back(std::string(manifest::kAttrUrlSHA256) + " " + url_sha256 +
                           " but the file has " + served);
    } catch (const std::exception& e) {
      problems.push_back(std::string("cannot read: ") + e.what());
    }
  }
  return file;
}

// The problems of one patch: it must be served as named, start from a version the store holds
// under the fingerprint it names, and turn that version into the entry's file.
void CheckPatch(const fs::path& mirror, const manifest::FileEntry& entry,
                const manifest::PatchEntry& patch, const tools::Secret& password,
                std::vector<std::string>& problems) {
  const std::string what = "patch from " + Hex8(static_cast<std::int32_t>(patch.BaseHash)) + ": ";
  std::vector<std::string> own;
  const auto file = ServedFile(mirror, patch.UrlName, patch.Size, patch.UrlSHA256, own);
  for (const auto& p : own) problems.push_back(what + p);
  if (!file) return;
  const auto base_path = BaseOfPatch(*DecodeUrlPath(patch.UrlName), entry.SaveName);
  if (!base_path || !fs::is_regular_file(mirror / fs::path(*base_path))) {
    problems.push_back(what + "the version it starts from is not in the mirror's store, so it "
                       "cannot be checked");
    return;
  }
  try {
    const std::vector<std::uint8_t> base = ReadPlain(mirror / fs::path(*base_path), password);
    if (Fingerprint(base) != static_cast<std::int32_t>(patch.BaseHash)) {
      problems.push_back(what + "the stored version it starts from has another fingerprint");
      return;
    }
    if (!patch.BaseSHA256.empty() && !manifest::EqualsNoCase(Sha256Of(base), patch.BaseSHA256))
      problems.push_back(what + "BaseSHA256 differs from the stored version's SHA-256");
    const std::vector<std::uint8_t> result = delta::ApplyPatch(base, ReadPlain(*file, password));
    if (Fingerprint(result) != static_cast<std::int32_t>(entry.Hash))
      problems.push_back(what + "its result differs from the entry's file (Hash)");
    else if (!entry.SHA256.empty() && !manifest::EqualsNoCase(Sha256Of(result), entry.SHA256))
      problems.push_back(what + "its result differs from the entry's file (SHA256)");
  } catch (const std::exception& e) {
    problems.push_back(what + "cannot apply: " + e.what());
  }
}

// The problems of one file entry; empty when it is sound.
std::vector<std::string> CheckEntry(const fs::path& mirror, const manifest::FileEntry& entry,
                                    const tools::Secret& password) {
  std::vector<std::string> problems;
  if (entry.AutoDel) return problems;
  const auto served = ServedFile(mirror, entry.UrlName, entry.Size, entry.UrlSHA256, problems);
  if (!served) return problems;
  const fs::path& file = *served;
  for (const manifest::PatchEntry& patch : entry.patches)
    CheckPatch(mirror, entry, patch, password, problems);
  try {
    // What the client ends up with: an encrypted container unpacked, anything else as it is.
    const bool encrypted = container::IsEncryptedContainer(file.string());
    if (encrypted && password.Empty()) {
      problems.push_back(std::string("encrypted container: give the container password (") +
                         tools::kPasswordHint + ")");
      return problems;
    }
    const std::int32_t installed = encrypted ? PlainFingerprint(file.string(), password)
                                             : update::GetFileHash(file.string());
    if (installed != entry.Hash) {
      std::string problem = "Hash " + std::to_string(entry.Hash) + " but the client gets " +
                            std::to_string(installed);
      if (!encrypted) {
        try {
          if (PlainFingerprint(file.string(), password) == entry.Hash)
            problem += " (a container that is not encrypted: the updater installs it packed)";
        } catch (const std::exception&) {
        }
      }
      problems.push_back(problem);
    }
  } catch (const std::exception& e) {
    problems.push_back(std::string("cannot unpack: ") + e.what());
  }
  return problems;
}

// The key --public-key gives: the text itself, or what the file it names holds.
std::string PublicKeyOf(const std::string& value) {
  std::error_code ec;
  const std::string key =
      manifest::Trim(fs::is_regular_file(value, ec) ? ReadManifest(value) : value);
  if (!update::IsManifestPublicKey(key))
    throw tools::UsageError("--public-key is neither a base64 Ed25519 public key nor a file "
                            "holding one: " + value);
  return key;
}

std::string Count(std::int64_t n, const char* unit) {
  return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

// A span of time for people: days and hours, hours and minutes, or minutes.
std::string Duration(std::int64_t seconds) {
  const std::int64_t days = seconds / 86400, hours = seconds % 86400 / 3600,
                     minutes = seconds % 3600 / 60;
  if (days > 0) return Count(days, "day") + " " + Count(hours, "hour");
  if (hours > 0) return Count(hours, "hour") + " " + Count(minutes, "minute");
  return Count(minutes, "minute");
}

// What an updater built with `key` checks before it takes the manifest `text`: the signature
// of exactly these bytes, Serial and Expires, and the expiry. Problems go to `problems`; the
// time left is printed, with a warning when little is.
void CheckSigned(const fs::path& mirror, const std::string& text,
                 const manifest::Manifest& manifest, const std::string& key,
                 std::vector<std::string>& problems) {
  const fs::path manifest_path = mirror / "updater.xml";
  const fs::path signature_path = mirror / "updater.xml.sig";
  const std::string refused = ": updaters with this public key refuse the manifest";
  std::error_code ec;
  if (!fs::is_regular_file(signature_path, ec)) {
    problems.push_back(signature_path.string() + " is missing" + refused);
  } else {
    std::string why;
    if (!update::VerifyManifestSignature(text, ReadManifest(signature_path), key, why))
      problems.push_back(signature_path.string() + ": " + why +
                         " (signed by another key, or either file changed since)" + refused);
  }
  if (!manifest.Serial())
    problems.push_back(manifest_path.string() + ": PROJECTS has no " + manifest::kAttrSerial +
                       " (a decimal release serial)" + refused);
  if (!manifest.Expires()) {
    problems.push_back(manifest_path.string() + ": PROJECTS has no " + manifest::kAttrExpires +
                       " (YYYY-MM-DDTHH:MM:SSZ)" + refused);
    return;
  }
  const std::int64_t expires = *manifest.Expires();
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  const std::string at = manifest::FormatUtcTime(expires);
  if (now >= expires) {
    problems.push_back(manifest_path.string() + ": expired at " + at + ", " +
                       Duration(now - expires) + " ago; sign it again with refresh");
    return;
  }
  std::printf("%s: Serial %s, expires at %s, in %s\n", manifest_path.string().c_str(),
              manifest.Serial() ? std::to_string(*manifest.Serial()).c_str() : "none", at.c_str(),
              Duration(expires - now).c_str());
  if (expires - now < std::int64_t{kExpiryWarningDays} * 86400)
    std::fprintf(stderr,
                 "warning: %s expires in %s, at %s: updaters stop taking it then unless refresh "
                 "or publish --sign-key signs it again before\n",
                 manifest_path.string().c_str(), Duration(expires - now).c_str(), at.c_str());
}

}  // namespace

void Verify(const VerifyOptions& options, const tools::Secret& password) {
  const fs::path mirror = options.mirror;
  if (!fs::is_directory(mirror)) throw tools::UsageError("--mirror is not a folder: " + options.mirror);
  const std::string key = options.public_key ? PublicKeyOf(*options.public_key) : "";
  const fs::path manifest_path = mirror / "updater.xml";
  const std::string text = ReadManifest(manifest_path);
  const manifest::Manifest manifest(text);
  if (!manifest.HasProjects())
    throw std::runtime_error(manifest_path.string() + " has no PROJECTS root element");

  std::vector<const manifest::Project*> projects;
  if (options.project) {
    const manifest::Project* p = manifest.Find(*options.project);
    if (p == nullptr) throw std::runtime_error("no project named '" + *options.project + "'");
    projects.push_back(p);
  } else {
    for (const auto& p : manifest.Projects()) projects.push_back(&p);
  }
  std::size_t total = 0;
  for (const auto* p : projects) total += p->files.size();

  std::vector<std::string> lines;
  std::error_code ec;
  if (options.public_key)
    CheckSigned(mirror, text, manifest, key, lines);
  else if (fs::exists(mirror / "updater.xml.sig", ec))
    std::fprintf(stderr, "note: updater.xml.sig was not checked: give --public-key to check the "
                         "signature and the expiry\n");
  std::size_t done = 0, files = 0;
  {
    tools::ProgressBar bar("verify", options.progress);
    for (const auto* p : projects)
      for (const auto& entry : p->files) {
        bar.Update(100.0 * static_cast<double>(done++) / static_cast<double>(total));
        files += entry.AutoDel ? 0 : 1;
        for (const auto& problem : CheckEntry(mirror, entry, password))
          lines.push_back(p->name + ": " + entry.SaveName + " (" + entry.UrlName + "): " + problem);
      }
  }
  if (!lines.empty()) {
    // Names and problems quote the manifest, which may have come from elsewhere.
    for (const auto& line : lines) std::fprintf(stderr, "%s\n", tools::TerminalText(line).c_str());
    throw ProblemsFound(std::to_string(lines.size()) + " problem(s) in " +
                        manifest_path.string());
  }
  std::printf("%s: %zu project(s), %zu file(s), all sound\n", manifest_path.string().c_str(),
              projects.size(), files);
}

void Status(const StatusOptions& options) {
  std::string body;
  const bool remote = options.mirror.rfind("http://", 0) == 0 || options.mirror.rfind("https://", 0) == 0;
  if (remote) {
    std::string base = options.mirror;
    if (base.back() != '/') base += '/';
    std::string error;
    if (update::FetchUrl(base + "updater.xml", "", body, update::TransferLimits{}, {}, &error) <= 0)
      throw std::runtime_error("cannot fetch " + base + "updater.xml" +
                               (error.empty() ? "" : ": " + error));
  } else {
    body = ReadManifest(fs::path(options.mirror) / "updater.xml");
  }
  if (!fs::is_directory(options.app_dir))
    throw tools::UsageError("--app-dir is not a folder: " + options.app_dir);
  std::string app_dir = fs::absolute(options.app_dir).lexically_normal().string();
  if (app_dir.back() != '/') app_dir += '/';

  const manifest::Manifest manifest(body);
  const manifest::Project* project = manifest.Find(options.project);
  if (project == nullptr) throw std::runtime_error("no project named '" + options.project + "'");

  struct Row {
    std::string file, target, info;
    std::int32_t local = 0;
    std::int64_t hash = 0, size = 0;
    std::int64_t fetch = 0;  // what the updater fetches: the patch's size or the file's
    bool patch = false;
  };
  std::vector<Row> rows;
  std::vector<std::string> deletions;
  for (const auto& entry : project->files) {
    const std::string target = manifest::TargetPath(entry.SaveName, app_dir);
    if (entry.AutoDel) {
      if (fs::exists(target)) deletions.push_back(target);
      continue;
    }
    const std::int32_t local = update::GetFileHash(target);
    if (manifest::FingerprintMatches(local, entry.Hash)) continue;
    // The updater's choice: a patch whose base is the local version, else the whole file.
    const manifest::PatchEntry* patch = manifest::PatchForVersion(entry, local);
    const bool by_patch = patch != nullptr;
    rows.push_back({manifest::FileNamePart(target), target, entry.Info, local, entry.Hash,
                    entry.Size, by_patch ? patch->Size : entry.Size, by_patch});
  }
  std::int64_t total = 0, whole = 0;
  for (const Row& r : rows) total += r.fetch, whole += r.size;

  if (options.json) {
    tools::JsonDocument status;
    status["project"] = project->name;
    status["appDir"] = app_dir;
    tools::JsonDocument& files = status["files"] = tools::JsonDocument::array();
    for (const Row& r : rows) {
      tools::JsonDocument file;
      file["file"] = r.file;
      file["target"] = r.target;
      file["local"] = r.local;
      file["new"] = r.hash;
      file["size"] = r.size;
      file["patch"] = r.patch;
      file["fetch"] = r.fetch;
      file["info"] = r.info;
      files.push_back(std::move(file));
    }
    status["fetch"] = total;
    status["delete"] = deletions;
    std::fputs((tools::JsonText(status) + "\n").c_str(), stdout);
    return;
  }
  // Names, descriptions and targets come from the manifest, perhaps of a hostile mirror: they
  // are shown with their control characters escaped, so that they cannot drive the terminal.
  using tools::TerminalText;
  std::printf("project %s, installed in %s\n", TerminalText(project->name).c_str(),
              TerminalText(app_dir).c_str());
  if (rows.empty()) std::printf("every file is up to date\n");
  else
    std::printf("%-32s %-8s %-5s %10s  %s\n", "file", "here", "as", "fetch", "info");
  // For a person: the file's path below the application folder, whether a copy is there at
  // all, and the size in units (the fingerprints are in --json).
  for (const Row& r : rows) {
    const std::string shown =
        r.target.rfind(app_dir, 0) == 0 ? r.target.substr(app_dir.size()) : r.target;
    std::printf("%-32s %-8s %-5s %10s  %s\n", TerminalText(shown).c_str(),
                fs::exists(r.target) ? "changed" : "missing", r.patch ? "patch" : "whole",
                update::HumanSize(r.fetch, false).c_str(), TerminalText(r.info).c_str());
  }
  if (!rows.empty())
    std::printf("the update fetches %s (%s as whole files)\n",
                update::HumanSize(total, false).c_str(), update::HumanSize(whole, false).c_str());
  for (const auto& d : deletions) std::printf("would delete %s\n", TerminalText(d).c_str());
}

}  // namespace publish
