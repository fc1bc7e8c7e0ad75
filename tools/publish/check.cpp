// autoupdater-publish verify and status: the mirror and an installed folder seen through the
// updater's own manifest reader and file comparison.
#include <zlib.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "commands.h"
#include "container/ECLStreams.h"
#include "platform/platform.h"
#include "manifest/manifest.h"
#include "update/local_files.h"
#include "update/manifest.h"
#include "update/signature.h"
#include "update/transfer.h"
#include "update/view.h"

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

// The problems of one file entry; empty when it is sound.
std::vector<std::string> CheckEntry(const fs::path& mirror, const manifest::FileEntry& entry,
                                    const tools::Secret& password) {
  std::vector<std::string> problems;
  if (entry.AutoDel) return problems;
  if (entry.UrlName.empty()) return {"no UrlName"};
  if (!UrlSafe(entry.UrlName)) return {"UrlName is not percent-encoded"};
  const auto decoded = DecodeUrlPath(entry.UrlName);
  if (!decoded) return {"UrlName holds a malformed percent escape"};
  const fs::path rel(*decoded);
  if (rel.is_absolute() ||
      std::any_of(rel.begin(), rel.end(), [](const fs::path& p) { return p == ".."; }))
    return {"UrlName leaves the mirror"};
  const fs::path file = mirror / rel;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return {"missing: " + file.string()};
  const auto size = static_cast<std::int64_t>(fs::file_size(file, ec));
  if (size == 0) problems.push_back("the file is empty: the updater cannot download it");
  if (size != entry.Size)
    problems.push_back("Size " + std::to_string(entry.Size) + " but the file has " +
                       std::to_string(size) + " bytes");
  if (!entry.UrlSHA256.empty()) {
    // A client refuses the download as soon as this digest differs; no password needed.
    try {
      const std::string served = update::FileSha256(file.string());
      if (!manifest::EqualsNoCase(served, entry.UrlSHA256))
        problems.push_back(std::string(manifest::kAttrUrlSHA256) + " " + entry.UrlSHA256 +
                           " but the file has " + served);
    } catch (const std::exception& e) {
      problems.push_back(std::string("cannot read: ") + e.what());
    }
  }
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

}  // namespace

void Verify(const VerifyOptions& options, const tools::Secret& password) {
  const fs::path mirror = options.mirror;
  if (!fs::is_directory(mirror)) throw tools::UsageError("--mirror is not a folder: " + options.mirror);
  const fs::path manifest_path = mirror / "updater.xml";
  const manifest::Manifest manifest(ReadManifest(manifest_path));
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
  };
  std::vector<Row> rows;
  std::vector<std::string> deletions;
  for (const auto& entry : project->files) {
    const std::string target = manifest::TargetPath(entry.SaveName, app_dir);
    if (entry.AutoDel) {
      if (fs::exists(target)) deletions.push_back(target);
      continue;
    }
    if (update::IsUpToDate(target, entry.Hash)) continue;
    rows.push_back({manifest::FileNamePart(target), target, entry.Info, update::GetFileHash(target),
                    entry.Hash, entry.Size});
  }

  if (options.json) {
    std::string out = "{\n  \"project\": " + tools::JsonString(project->name) +
                      ",\n  \"appDir\": " + tools::JsonString(app_dir) + ",\n  \"files\": [";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      out += (i == 0 ? "\n" : ",\n");
      out += "    {\"file\": " + tools::JsonString(r.file) + ", \"target\": " +
             tools::JsonString(r.target) + ", \"local\": " + std::to_string(r.local) +
             ", \"new\": " + std::to_string(r.hash) + ", \"size\": " + std::to_string(r.size) +
             ", \"info\": " + tools::JsonString(r.info) + "}";
    }
    out += rows.empty() ? "],\n  \"delete\": [" : "\n  ],\n  \"delete\": [";
    for (std::size_t i = 0; i < deletions.size(); ++i)
      out += (i == 0 ? "" : ", ") + tools::JsonString(deletions[i]);
    out += "]\n}\n";
    std::fputs(out.c_str(), stdout);
    return;
  }
  // Names, descriptions and targets come from the manifest, perhaps of a hostile mirror: they
  // are shown with their control characters escaped, so that they cannot drive the terminal.
  using tools::TerminalText;
  std::printf("project %s, installed in %s\n", TerminalText(project->name).c_str(),
              TerminalText(app_dir).c_str());
  if (rows.empty()) std::printf("every file is up to date\n");
  else
    std::printf("%-32s %-8s %10s  %s\n", "file", "here", "size", "info");
  // For a person: the file's path below the application folder, whether a copy is there at
  // all, and the size in units (the fingerprints are in --json).
  for (const Row& r : rows) {
    const std::string shown =
        r.target.rfind(app_dir, 0) == 0 ? r.target.substr(app_dir.size()) : r.target;
    std::printf("%-32s %-8s %10s  %s\n", TerminalText(shown).c_str(),
                fs::exists(r.target) ? "changed" : "missing",
                update::HumanSize(r.size, false).c_str(), TerminalText(r.info).c_str());
  }
  for (const auto& d : deletions) std::printf("would delete %s\n", TerminalText(d).c_str());
}

}  // namespace publish
