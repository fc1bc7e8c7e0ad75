// autoupdater-publish publish: release folder -> mirror tree + updater.xml.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "commands.h"
#include "container/ECLStreams.h"
#include "manifest/writer.h"
#include "platform/platform.h"
#include "manifest/manifest.h"
#include "update/local_files.h"
#include "update/signature.h"
#include "update/wording.h"
#include "delta/patch.h"
#include "mirror_files.h"

namespace publish {
namespace {

namespace fs = std::filesystem;

// Plain data of a container is a signed 32-bit count, and the updater's gauges hold 32-bit
// positions, so a file of 2 GiB or more cannot reach a client.
constexpr std::int64_t kMaxFileBytes = 0x7FFFFFFF;
// Suffix of files being written into the mirror; a served mirror never names them.
constexpr char kWorkSuffix[] = ".publishing";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), {}};
}

bool HasControlCharacter(std::string_view text, bool allow_tab) {
  return std::any_of(text.begin(), text.end(), [&](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && !(allow_tab && c == '\t')) || u == 0x7F;
  });
}

// Checks that a relative path of the release can be named in the manifest and on a client.
void CheckReleasePath(const std::string& rel) {
  if (!IsUtf8(rel)) throw std::runtime_error("file name is not UTF-8: " + rel);
  if (HasControlCharacter(rel, false))
    throw std::runtime_error("file name holds a control character: " + rel);
  // SaveName separates folders with backslashes; a backslash inside a name would split it.
  if (rel.find('\\') != std::string::npos)
    throw std::runtime_error("file name holds a backslash: " + rel);
}

struct Job {
  std::string rel;  // relative path with '/'
  // dest: the content-named place in the mirror, known once the served bytes are; previous:
  // the body the previous manifest named for this file, when the mirror holds it.
  fs::path source, dest, temp, previous;
  std::size_t index = 0;  // names its work files
  std::string served_sha256;  // of the bytes as served
  std::int64_t plain_size = 0;
  std::optional<std::uint8_t> level;  // container level; nullopt: a plain copy
  std::int32_t hash = 0;
  std::string sha256;      // of the plain file, when signing
  std::string url_sha256;  // of the file in the mirror, when signing
  std::int64_t out_size = 0;
  bool reused = false;
  // Patches: the earlier versions to make them from, newest first; what was made; the served
  // file being replaced, when a patch starts from it and it must go into the store.
  std::vector<std::int32_t> bases;
  std::vector<PatchEntryOut> patches;
  std::vector<std::pair<fs::path, fs::path>> patch_files;  // work file, content-named place
  std::optional<fs::path> keep_replaced;
};

// The files of the release, sorted by relative path, their places in the mirror not yet set.
std::vector<Job> ScanRelease(const fs::path& from) {
  std::vector<Job> jobs;
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    // A link may lead anywhere, the signing key or a home folder included, and what it points
    // to would be published and served; a release is made of its own files only.
    if (entry.is_symlink())
      throw std::runtime_error("symbolic link in the release folder: " + entry.path().string() +
                               " (put the file itself there)");
    if (entry.is_directory()) continue;
    const std::string rel = entry.path().lexically_relative(from).generic_string();
    if (!entry.is_regular_file())
      throw std::runtime_error("not a regular file: " + entry.path().string());
    CheckReleasePath(rel);
    Job job;
    job.rel = rel;
    job.source = entry.path();
    job.plain_size = static_cast<std::int64_t>(entry.file_size());
    if (job.plain_size > kMaxFileBytes)
      throw std::runtime_error(rel + " is 2 GiB or larger; the updater cannot take it");
    jobs.push_back(std::move(job));
  }
  std::sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.rel < b.rel; });
  return jobs;
}

std::string SaveNameOf(const std::string& rel) {
  std::string name = "{AppDir}\\" + rel;
  std::replace(name.begin(), name.end(), '/', '\\');
  return name;
}

// Lines "PATH<TAB>TEXT"; empty lines and lines starting with '#' are skipped.
std::map<std::string, std::string> ReadInfoFile(const std::string& file,
                                                const std::set<std::string>& release) {
  std::map<std::string, std::string> info;
  std::istringstream in(ReadFile(file));
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const std::size_t tab = line.find('\t');
    const std::string where = file + " line " + std::to_string(number);
    if (tab == std::string::npos)
      throw std::runtime_error(where + ": expected PATH, a tab, then the description");
    std::string path = line.substr(0, tab);
    std::replace(path.begin(), path.end(), '\\', '/');
    const std::string text = manifest::Trim(line.substr(tab + 1));
    if (!IsUtf8(text) || HasControlCharacter(text, false))
      throw std::runtime_error(where + ": the description must be UTF-8 text on one line");
    if (release.count(path) == 0)
      throw std::runtime_error(where + ": " + path + " is not a file of the release");
    info[path] = text;
  }
  return info;
}

// Line breaks become tabs, the updater's line break inside news.
std::string ReadNewsFile(const std::string& file) {
  const std::string raw = ReadFile(file);
  std::string news;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      news += '\t';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else if (raw[i] == '\n') {
      news += '\t';
    } else {
      news += raw[i];
    }
  }
  news = manifest::Trim(news);
  if (!IsUtf8(news) || HasControlCharacter(news, true))
    throw std::runtime_error(file + ": the news must be UTF-8 text");
  return news;
}

// The last part of a release path: what a content-named body is called in the mirror.
std::string FileNameOf(const std::string& rel) { return rel.substr(rel.rfind('/') + 1); }

// A body the previous publish put in place can stay when it lies under this project's content
// name for this file, still holds the bytes that name says, and its plain content and its form
// (plain copy, or container at this level with this encryption) are what this publish would
// write. Sets the job's place and digest then.
bool CanReuse(Job& job, const manifest::FileEntry* before, const fs::path& mirror,
              const std::string& prefix, const tools::Secret& password) {
  if (before == nullptr || before->AutoDel || before->Hash != job.hash || before->Size <= 0)
    return false;
  const auto path = DecodeUrlPath(before->UrlName);
  const auto digest = path ? ContentDigest(*path, prefix) : std::nullopt;
  if (!digest || fs::path(*path).filename().string() != FileNameOf(job.rel)) return false;
  const fs::path file = mirror / fs::path(*path);
  std::error_code ec;
  // A link is never taken for the file: it is replaced by one of the mirror's own.
  if (!IsPlainFileBeneath(mirror, file) ||
      static_cast<std::int64_t>(fs::file_size(file, ec)) != before->Size)
    return false;
  try {
    if (update::FileSha256(file.string()) != *digest) return false;
    if (!job.level) {
      if (update::GetFileHash(file.string()) != job.hash ||
          container::IsEncryptedContainer(file.string()))
        return false;
    } else {
      container::TECLFileStream stream(file.string(), platform::fmOpenRead, password.Value(),
                                       codecs::eclNone, 0);
      if (stream.CompressionLevel() != *job.level || !stream.Encrypted()) return false;
    }
  } catch (const std::exception&) {
    return false;
  }
  job.dest = file;
  job.served_sha256 = *digest;
  return true;
}

// Puts a finished work file at its content-named place. A body with these bytes there already
// stays (a release may hold the same file twice, or an earlier one had it); anything else
// under that name, a link excepted, which is refused, is replaced. Adds the place to `placed`
// when nothing stood there before.
void PlaceBody(const fs::path& mirror, const fs::path& temp, const fs::path& dest,
               std::vector<fs::path>& placed) {
  CheckFoldersBeneath(mirror, dest.parent_path(), true);
  if (IsPlainFileBeneath(mirror, dest)) {
    try {
      if (update::FileSha256(dest.string()) == dest.parent_path().filename().string()) {
        fs::remove(temp);
        return;
      }
    } catch (const std::exception&) {
      // Unreadable: replaced below.
    }
  }
  std::error_code ec;
  const bool fresh = !fs::exists(fs::symlink_status(dest, ec));
  ClearWorkFile(dest);
  fs::rename(temp, dest);
  if (fresh) placed.push_back(dest);
}

// Takes back the bodies a failed publish put in place, which no manifest names, with the two
// folders each lies in when they are left empty.
void RemovePlaced(const std::vector<fs::path>& placed) {
  for (const fs::path& file : placed) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) continue;
    fs::remove(file, ec);
    fs::remove(file.parent_path(), ec);  // only an empty folder goes
    fs::remove(file.parent_path().parent_path(), ec);
  }
}

// Sums the bytes done by all workers for one progress bar.
class SharedProgress {
 public:
  SharedProgress(std::int64_t total, bool enabled) : total_(total), bar_("publish", enabled) {}
  void Add(std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    done_ += bytes;
    bar_.Update(total_ > 0 ? 100.0 * static_cast<double>(done_) / static_cast<double>(total_)
                           : 100.0);
  }
  void Finish() {
    std::lock_guard lock(mutex_);
    bar_.Finish();
  }

 private:
  std::mutex mutex_;
  std::int64_t total_;
  std::int64_t done_ = 0;
  tools::ProgressBar bar_;
};

// Writes the job's file into its work file beside its place in the mirror.
void Produce(Job& job, const fs::path& mirror, const std::string& prefix,
             const tools::Secret& password, SharedProgress& progress) {
  CheckFoldersBeneath(mirror, job.temp.parent_path(), true);
  ClearWorkFile(job.temp);
  if (!job.level) {
    CopyToNewFile(job.source, job.temp, [&](std::int64_t bytes) { progress.Add(bytes); });
  } else {
    std::int64_t reported = 0;
    PackToNewFile(job.temp, *job.level, password.Value(), [&](container::TECLStream& stream) {
      stream.SetOnProgress([&](container::TECLBaseStream*, double percent) {
        const auto now =
            static_cast<std::int64_t>(static_cast<double>(job.plain_size) * percent / 100.0);
        if (now > reported) progress.Add(now - reported), reported = now;
      });
      stream.LoadFromFile(job.source.string());
    });
    if (job.plain_size > reported) progress.Add(job.plain_size - reported);
  }
  job.out_size = static_cast<std::int64_t>(fs::file_size(job.temp));
  job.served_sha256 = update::FileSha256(job.temp.string());
  job.dest = mirror / fs::path(ContentPath(prefix, job.served_sha256, FileNameOf(job.rel)));
}

// Deletes the work files of this run; a link found under such a name was not made by it and
// stays.
void RemoveTemporaries(const std::vector<Job>& jobs) {
  const auto remove = [](const fs::path& path) {
    std::error_code ignored;
    if (fs::is_regular_file(fs::symlink_status(path, ignored))) fs::remove(path, ignored);
  };
  for (const auto& job : jobs) {
    remove(job.temp);
    for (const auto& [temp, dest] : job.patch_files) remove(temp);
  }
}

// Makes the patches of one changed file from each of its known earlier versions that the
// store (or the mirror's current copy, for the version being replaced) still holds. A version
// that cannot be read or is not what its name says is passed over; a patch that is not smaller
// than the whole file as served is not offered.
void MakePatches(Job& job, const fs::path& mirror, const std::string& prefix,
                 std::int32_t replaced, bool signing, const tools::Secret& password) {
  const std::vector<std::uint8_t> fresh = ReadBytes(job.source);
  if (Fingerprint(fresh) != job.hash) throw std::runtime_error("changed while publishing");
  for (const std::int32_t base : job.bases) {
    const fs::path stored =
        base == replaced ? job.previous : mirror / fs::path(HistoryPath(prefix, job.rel, base));
    if (!IsPlainFileBeneath(mirror, stored)) continue;
    std::vector<std::uint8_t> old;
    try {
      old = ReadPlain(stored, password);
    } catch (const std::exception&) {
      continue;
    }
    if (Fingerprint(old) != base || old.empty() ||
        static_cast<std::int64_t>(old.size()) > kMaxPatchedBytes)
      continue;
    const std::vector<std::uint8_t> patch = delta::MakePatch(old, fresh);
    const fs::path temp = mirror / fs::path(prefix + kFilesFolder + std::to_string(job.index) +
                                            "-" + Hex8(base) + kWorkSuffix);
    CheckFoldersBeneath(mirror, temp.parent_path(), true);
    job.patch_files.emplace_back(temp, fs::path());
    WriteServed(temp, patch, job.level.has_value(), password);
    const auto size = static_cast<std::int64_t>(fs::file_size(temp));
    if (size >= job.out_size) {
      fs::remove(temp);
      job.patch_files.pop_back();
      continue;
    }
    PatchEntryOut entry;
    entry.BaseHash = base;
    if (signing) entry.BaseSHA256 = Sha256Of(old);
    entry.UrlSHA256 = update::FileSha256(temp.string());
    const std::string path =
        ContentPath(prefix, entry.UrlSHA256, Hex8(base) + "-" + Hex8(job.hash));
    job.patch_files.back().second = mirror / fs::path(path);
    entry.UrlName = EncodeUrlPath(path);
    entry.Size = size;
    job.patches.push_back(std::move(entry));
    if (base == replaced) {
      job.keep_replaced = mirror / fs::path(HistoryPath(prefix, job.rel, base));
      CheckFoldersBeneath(mirror, job.keep_replaced->parent_path(), true);
    }
  }
}

// Runs `work` for indices 0 to count - 1 on up to `threads` threads; the first exception
// stops the rest from starting and is thrown again, prefixed with what failed.
void ForEachParallel(std::size_t count, unsigned threads,
                     const std::function<void(std::size_t)>& work,
                     const std::function<std::string(std::size_t)>& name) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex error_mutex;
  const auto run = [&] {
    for (;;) {
      const std::size_t i = next++;
      if (i >= count || failed) return;
      try {
        work(i);
      } catch (const std::exception& e) {
        std::lock_guard lock(error_mutex);
        if (!error) error = std::make_exception_ptr(std::runtime_error(name(i) + ": " + e.what()));
        failed = true;
      }
    }
  };
  threads = std::clamp<unsigned>(threads, 1, static_cast<unsigned>(std::max<std::size_t>(1, count)));
  {
    std::vector<std::jthread> workers;
    for (unsigned t = 1; t < threads; ++t) workers.emplace_back(run);
    run();
  }
  if (error) std::rethrow_exception(error);
}

// Whether `name` is one the store gives its files: BASE in the history, BASE-NEW among the
// patches (see deltas.h).
bool IsStoreName(const std::string& name, bool patches) {
  const auto hex = [&](std::size_t from) {
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(from),
                       name.begin() + static_cast<std::ptrdiff_t>(from + 8),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  };
  return patches ? name.size() == 17 && name[8] == '-' && hex(0) && hex(9)
                 : name.size() == 8 && hex(0);
}

// Deletes the folders under `root` left empty, deepest first, `root` included.
void RemoveEmptyFolders(std::vector<fs::path> folders, const fs::path& root) {
  std::error_code ec;
  folders.push_back(root);
  std::sort(folders.rbegin(), folders.rend());
  for (const auto& f : folders)
    if (fs::is_directory(fs::symlink_status(f, ec))) fs::remove(f, ec);  // only an empty one goes
}

// Deletes every earlier version in the project's history that `keep` does not name, then the
// folders left empty. Only regular files with the store's names go; a link is neither followed
// nor removed, and what others put there under other names stays, so its folders stay too.
// The history is never served: a version goes as soon as no patch starts from it.
void PruneStore(const fs::path& mirror, const std::string& prefix, const std::set<fs::path>& keep) {
  // Without the final '/', which would make the system follow a link there.
  const fs::path root = (mirror / fs::path(prefix + kHistoryFolder)).parent_path();
  // Looked at again just before deleting: the checks at the start were minutes ago.
  RefuseLinksOnTheWay(mirror, root);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return;
  std::vector<fs::path> folders;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code status_ec;
    const fs::file_status status = it->symlink_status(status_ec);
    if (fs::is_directory(status)) {
      folders.push_back(it->path());
    } else if (fs::is_regular_file(status) && keep.count(it->path()) == 0 &&
               IsStoreName(it->path().filename().string(), false)) {
      fs::remove(it->path(), status_ec);
    }
  }
  RemoveEmptyFolders(std::move(folders), root);
}

void WriteWorkFile(const fs::path& path, const std::string& text);
bool IsStoreBody(const std::string& path, const std::string& prefix);

// The record of when each body was last named (see deltas.h). Lines that are not of the
// record's form, or name a path that is not one of this project's bodies, are passed over:
// the mirror is written by others too, and the record only ever delays a deletion.
std::map<std::string, std::int64_t> ReadNamedRecord(const fs::path& mirror,
                                                    const fs::path& record,
                                                    const std::string& prefix) {
  std::map<std::string, std::int64_t> named;
  if (!IsPlainFileBeneath(mirror, record)) return named;
  std::istringstream in(ReadFile(record));
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos || space == 0 || space > 18) continue;
    const std::string seconds = line.substr(0, space), path = line.substr(space + 1);
    if (!std::all_of(seconds.begin(), seconds.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        !IsStoreBody(path, prefix))
      continue;
    named[path] = std::stoll(seconds);
  }
  return named;
}

// Whether `path` (below the mirror, '/'-separated) is a body this project's store made: a
// content-named one, or a patch of the earlier layout, PREFIX_patches/REL/BASE-NEW.
bool IsStoreBody(const std::string& path, const std::string& prefix) {
  if (fs::path(path).lexically_normal().generic_string() != path) return false;
  if (ContentDigest(path, prefix)) return true;
  return path.rfind(prefix + kPatchFolder, 0) == 0 && BaseOfPatchPath(path) &&
         IsStoreName(fs::path(path).filename().string(), true);
}

// Deletes the project's bodies that no manifest has named for `keep_days` (counted from the
// publish that stopped naming them, which `named` records) and the work files of interrupted
// runs, then writes the record anew. `named_now` holds every path the manifest just written
// names, `named_before` those the previous one named for this project. Only regular files
// with the store's names go, never through a link.
void PruneBodies(const fs::path& mirror, const std::string& prefix,
                 const std::set<std::string>& named_now, const std::set<std::string>& named_before,
                 std::int64_t now, int keep_days) {
  const fs::path files_root = (mirror / fs::path(prefix + kFilesFolder)).parent_path();
  const fs::path record = files_root / kNamedRecord;
  std::map<std::string, std::int64_t> named = ReadNamedRecord(mirror, record, prefix);
  for (const std::set<std::string>* paths : {&named_now, &named_before})
    for (const std::string& path : *paths)
      if (IsStoreBody(path, prefix)) named[path] = now;
  const std::int64_t grace = std::int64_t{keep_days} * 86400;
  std::set<std::string> found;
  for (const char* folder : {kFilesFolder, kPatchFolder}) {
    const fs::path root = (mirror / fs::path(prefix + folder)).parent_path();
    // Looked at again just before deleting: the checks at the start were minutes ago.
    RefuseLinksOnTheWay(mirror, root);
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(root, ec))) continue;
    std::vector<fs::path> folders;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code status_ec;
      const fs::file_status status = it->symlink_status(status_ec);
      if (fs::is_directory(status)) {
        folders.push_back(it->path());
        continue;
      }
      if (!fs::is_regular_file(status)) continue;
      const std::string path = it->path().lexically_relative(mirror).generic_string();
      if (it->path().parent_path() == files_root &&
          it->path().filename().string().ends_with(kWorkSuffix)) {
        fs::remove(it->path(), status_ec);  // a work file this run no longer uses
        continue;
      }
      if (named_now.count(path) != 0 || !IsStoreBody(path, prefix)) continue;
      found.insert(path);
      // A body the record does not know (its record lost, or a run stopped before writing it)
      // gets the whole grace period from now.
      const auto at = named.emplace(path, now).first;
      if (at->second + grace <= now && fs::remove(it->path(), status_ec)) {
        named.erase(at);
        found.erase(path);
      }
    }
    RemoveEmptyFolders(std::move(folders), root);
  }
  // The record keeps the bodies that are still there.
  std::string text;
  for (const auto& [path, seconds] : named)
    if (found.count(path) != 0 || named_now.count(path) != 0)
      text += std::to_string(seconds) + " " + path + "\n";
  std::error_code ec;
  if (text.empty() && !fs::is_directory(fs::symlink_status(files_root, ec))) return;
  CheckFoldersBeneath(mirror, files_root, true);
  fs::path temp = record;
  temp += kWorkSuffix;
  WriteWorkFile(temp, text);
  fs::rename(temp, record);
}

// --- Projects sharing a mirror -----------------------------------------------------------------

// A path of the mirror ('/'-separated, relative) as projects are compared: normalized, without a
// final '/', ASCII letters in lower case, as the mirror may be copied to a file system that
// ignores case.
std::string Comparable(const std::string& path) {
  std::string p = fs::path(path).lexically_normal().generic_string();
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p == ".") p.clear();
  for (char& c : p)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return p;
}

// The folders (each ending in '/', or empty) that both `a` and `b` lie in, the deepest.
std::string CommonFolder(const std::string& a, const std::string& b) {
  std::size_t same = 0;
  while (same < a.size() && same < b.size() && a[same] == b[same]) ++same;
  const std::size_t slash = a.rfind('/', same == 0 ? 0 : same - 1);
  return same == 0 || slash == std::string::npos ? std::string() : a.substr(0, slash + 1);
}

// What other projects of the manifest hold in the mirror, keyed by Comparable(path): each
// path their entries and patches name, the patch stores these lie in, and the folder all of a
// project's files share; the value says which project and how, for the error text.
std::map<std::string, std::string> ClaimsOfOtherProjects(const manifest::Manifest& manifest,
                                                         const std::string& name) {
  std::map<std::string, std::string> claims;
  const auto claim = [&](const std::string& path, const std::string& how) {
    if (const std::string key = Comparable(path); !key.empty()) claims.emplace(key, how);
  };
  for (const manifest::Project& other : manifest.Projects()) {
    if (other.name == name) continue;
    const std::string whose = "project '" + other.name + "' ";
    std::optional<std::string> shared;  // the folder common to its files, with its final '/'
    for (const manifest::FileEntry& entry : other.files) {
      if (entry.AutoDel) continue;
      if (const auto path = DecodeUrlPath(entry.UrlName)) {
        claim(*path, whose + "serves " + *path);
        // A content-named body lies in the project's folder, whatever its digest.
        const std::string folder =
            ContentDigest(*path) ? path->substr(0, path->rfind(kFilesFolder, path->size() - 68))
                                 : path->substr(0, path->rfind('/') + 1);
        shared = shared ? CommonFolder(*shared, folder) : folder;
      }
      for (const manifest::PatchEntry& patch : entry.patches) {
        const auto path = DecodeUrlPath(patch.UrlName);
        if (!path) continue;
        claim(*path, whose + "serves " + *path);
        if (const auto base = BaseOfPatch(*path, entry.SaveName)) {
          claim(*base, whose + "keeps " + *base);
          const std::string at = base->substr(0, base->find(kHistoryFolder));
          claim(at + kPatchFolder, whose + "keeps patches in " + at + kPatchFolder);
          claim(at + kHistoryFolder, whose + "keeps earlier versions in " + at + kHistoryFolder);
          claim(at + kFilesFolder, whose + "keeps its files in " + at + kFilesFolder);
        }
      }
    }
    if (shared && !shared->empty()) claim(*shared, whose + "keeps its files in " + *shared);
  }
  return claims;
}

// Every path another project of the manifest names (files, patches, the versions these start
// from), normalized, as found in the mirror.
std::vector<std::string> PathsOfOtherProjects(const manifest::Manifest& manifest,
                                              const std::string& name) {
  std::vector<std::string> paths;
  const auto add = [&](const std::optional<std::string>& path) {
    if (path) paths.push_back(fs::path(*path).lexically_normal().generic_string());
  };
  for (const manifest::Project& other : manifest.Projects()) {
    if (other.name == name) continue;
    for (const manifest::FileEntry& entry : other.files) {
      if (entry.AutoDel) continue;
      add(DecodeUrlPath(entry.UrlName));
      for (const manifest::PatchEntry& patch : entry.patches) {
        const auto path = DecodeUrlPath(patch.UrlName);
        add(path);
        if (path) add(BaseOfPatch(*path, entry.SaveName));
      }
    }
  }
  return paths;
}

// Refuses a publish that would write, replace or prune anything another project of the
// manifest holds: its folder (the prefix) when it has one, else each of its files and its
// patch store at the mirror's top. Two paths collide when they are the same or one lies in the
// other, so a prefix inside another project's folder, or around it, is refused too.
void RefuseSharedPaths(const manifest::Manifest& manifest, const std::string& name,
                       const std::string& prefix, const std::vector<Job>& jobs,
                       const fs::path& manifest_path) {
  const std::map<std::string, std::string> theirs = ClaimsOfOtherProjects(manifest, name);
  if (theirs.empty()) return;
  std::vector<std::string> ours;
  if (!prefix.empty()) {
    ours.push_back(prefix);
  } else {
    for (const Job& job : jobs) ours.push_back(job.rel);
    ours.emplace_back(kHistoryFolder);
    ours.emplace_back(kPatchFolder);
    ours.emplace_back(kFilesFolder);
  }
  for (const std::string& path : ours) {
    const std::string key = Comparable(path);
    const std::string* found = nullptr;
    // The path itself or a folder around it...
    for (std::string at = key; found == nullptr && !at.empty();) {
      if (const auto it = theirs.find(at); it != theirs.end()) found = &it->second;
      const std::size_t slash = at.rfind('/');
      at = slash == std::string::npos ? std::string() : at.substr(0, slash);
    }
    // ...or anything inside it.
    if (const auto it = theirs.lower_bound(key + "/");
        found == nullptr && it != theirs.end() && it->first.rfind(key + "/", 0) == 0)
      found = &it->second;
    if (found != nullptr)
      throw std::runtime_error(tools::TerminalText(
          "'" + name + "' would use " + path + " in the mirror, but " + *found + " (" +
          manifest_path.string() + "): give each project a folder of its own with --url-prefix"));
  }
}

bool Inside(const fs::path& inner, const fs::path& outer) {
  const auto rel = inner.lexically_relative(outer);
  return !rel.empty() && *rel.begin() != "..";
}

// Writes a work file of the mirror afresh, never through a link (see mirror_files.h).
void WriteWorkFile(const fs::path& path, const std::string& text) {
  ClearWorkFile(path);
  WriteNewFile(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The private key file of `keygen`: one line of base64.
tools::Secret ReadSigningKey(const std::string& file) {
  if (!fs::is_regular_file(file)) throw tools::UsageError("--sign-key is not a file: " + file);
  tools::Secret key(manifest::Trim(ReadFile(file)));
  // A key that cannot sign is found now, not after the files were packed.
  update::SignManifest("", key.Value());
  return key;
}

// The entries of `project` that a signed manifest must not hold: files without one of the
// digests that updaters with the public key insist on.
std::vector<const manifest::FileEntry*> UnsignedEntries(const manifest::Project& project) {
  std::vector<const manifest::FileEntry*> found;
  for (const auto& f : project.files)
    if (!f.AutoDel && (f.SHA256.empty() || f.UrlSHA256.empty())) found.push_back(&f);
  return found;
}

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void CheckExpiresIn(int days) {
  if (days < 1 || days > kMaxExpiresInDays)
    throw tools::UsageError("--expires-in needs a number of days from 1 to " +
                            std::to_string(kMaxExpiresInDays));
}

// `text` with the release serial above `previous` and the expiry `days` from now on its root.
std::string StampRelease(std::string_view text, std::optional<std::int64_t> previous, int days) {
  const std::int64_t now = NowSeconds();
  return SetRootAttributes(
      text, {{manifest::kAttrSerial, std::to_string(NextSerial(previous, now))},
             {manifest::kAttrExpires, manifest::FormatUtcTime(now + std::int64_t{days} * 86400)}});
}

// Puts `text` in place as MIRROR/updater.xml through a temporary file, so that a mirror being
// served never shows half a manifest.
void WriteManifest(const fs::path& mirror, const std::string& text) {
  const fs::path temp = mirror / "updater.xml.tmp";
  WriteWorkFile(temp, text);
  fs::rename(temp, mirror / "updater.xml");
}

// WriteManifest, and updater.xml.sig with the signature of exactly these bytes. Both are
// written in full before either is renamed, and then one rename right after the other, the
// signature first: a manifest is never served before the signature that vouches for it, and
// a client that fetches between the two renames fails one check and succeeds at the next.
void WriteSigned(const fs::path& mirror, const std::string& text, const tools::Secret& key) {
  const fs::path temp = mirror / "updater.xml.tmp";
  const fs::path signature_temp = mirror / "updater.xml.sig.tmp";
  const std::string signature = update::SignManifest(text, key.Value()) + "\n";
  // Both names cleared first: a refused one leaves no half-written pair behind.
  ClearWorkFile(temp);
  ClearWorkFile(signature_temp);
  WriteWorkFile(temp, text);
  WriteWorkFile(signature_temp, signature);
  fs::rename(signature_temp, mirror / "updater.xml.sig");
  fs::rename(temp, mirror / "updater.xml");
}

}  // namespace

void Keygen(const std::string& name) {
  if (name.empty()) throw tools::UsageError("--out needs a file name");
  const std::string private_path = name + ".key", public_path = name + ".pub";
  for (const auto& path : {private_path, public_path})
    if (fs::exists(path)) throw std::runtime_error(path + " exists already; it is not replaced");
  update::SigningKey pair = update::GenerateSigningKey();
  const tools::Secret secret(std::move(pair.private_base64));
  platform::WritePrivateFile(private_path, secret.Value() + "\n");
  try {
    const std::string line = pair.public_base64 + "\n";
    WriteNewFile(public_path,
                 std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  } catch (...) {
    fs::remove(private_path);
    throw;
  }
  std::printf("wrote %s (private: keep it secret, readable by you only) and %s (public)\n",
              private_path.c_str(), public_path.c_str());
}

void Refresh(const RefreshOptions& options) {
  CheckExpiresIn(options.expires_in_days);
  // Read first: a key that cannot be used must stop before anything is written.
  const tools::Secret sign_key = ReadSigningKey(options.sign_key_file);
  if (!fs::is_directory(options.mirror))
    throw tools::UsageError("--mirror is not a folder: " + options.mirror);
  const fs::path mirror = options.mirror;
  const fs::path manifest_path = mirror / "updater.xml";
  if (!fs::is_regular_file(manifest_path))
    throw std::runtime_error(manifest_path.string() + " does not exist: publish a project first");
  const std::string old_text = ReadFile(manifest_path);
  std::unique_ptr<manifest::Manifest> manifest;
  try {
    manifest = std::make_unique<manifest::Manifest>(old_text);
  } catch (const manifest::ManifestError& e) {
    throw ManifestEditError(manifest_path.string() + " is not well-formed XML: " + e.what());
  }
  // A new signature vouches for every entry again; one without its digests would let a client
  // install whatever the mirror holds under that name.
  std::string lacking;
  for (const manifest::Project& project : manifest->Projects())
    if (!UnsignedEntries(project).empty())
      lacking += (lacking.empty() ? "'" : ", '") + project.name + "'";
  if (!lacking.empty())
    throw std::runtime_error(tools::TerminalText(
        manifest_path.string() + ": project(s) " + lacking + " have entries without SHA256 or " +
        manifest::kAttrUrlSHA256 + "; publish them with --sign-key before refreshing"));

  const std::string text = StampRelease(old_text, manifest->Serial(), options.expires_in_days);
  WriteSigned(mirror, text, sign_key);
  const manifest::Manifest written(text);
  std::printf("refreshed %s: Serial %" PRId64 ", expires %s\n", manifest_path.string().c_str(),
              written.Serial().value_or(0),
              manifest::FormatUtcTime(written.Expires().value_or(0)).c_str());
}

bool GlobMatch(std::string_view pattern, std::string_view path) noexcept {
  // Iterative matching with one backtrack point, the last '*'.
  std::size_t p = 0, s = 0, star = std::string_view::npos, mark = 0;
  while (s < path.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == path[s])) {
      ++p, ++s;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++, mark = s;
    } else if (star != std::string_view::npos) {
      p = star + 1, s = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string DefaultUrlPrefix(const std::string& project) {
  std::string folder;
  for (const char c : project) {
    const auto u = static_cast<unsigned char>(c);
    folder += (std::isalnum(u) != 0 && u < 0x80) || c == '.' || c == '-' || c == '_' ? c : '_';
  }
  if (folder.find_first_not_of('.') == std::string::npos) folder = "project";
  return folder + "/";
}

void Publish(const PublishOptions& options, const tools::Secret& password) {
  using tools::UsageError;
  const std::string name = manifest::Trim(options.project);
  if (name.empty() || name != options.project || !IsUtf8(name) ||
      HasControlCharacter(name, false))
    throw UsageError("--project needs a name without leading or trailing blanks");
  bool packs = options.level && *options.level != codecs::eclNone;
  for (const auto& rule : options.level_rules) packs = packs || rule.second != codecs::eclNone;
  if (packs && !options.encrypt)
    throw UsageError("packing needs --encrypt: the updater unpacks only encrypted containers "
                     "and would install an unencrypted one as it is");
  if (options.encrypt && options.level && *options.level == codecs::eclNone)
    throw UsageError("level eclNone stores files plain and cannot encrypt them");
  if (options.encrypt && password.Empty())
    throw UsageError(std::string("--encrypt needs the updater's container password: ") +
                     tools::kPasswordHint);
  // The form of one file: the first rule that matches, else --pack, else (with --encrypt)
  // zlibNormal, else a plain copy.
  const auto level_of = [&](const std::string& rel) -> std::optional<std::uint8_t> {
    std::optional<std::uint8_t> level = options.level;
    for (const auto& [pattern, rule_level] : options.level_rules)
      if (GlobMatch(pattern, rel)) {
        level = rule_level;
        break;
      }
    if (!level && options.encrypt) level = codecs::zlibNormal;
    if (level && *level == codecs::eclNone) level.reset();
    return level;
  };

  CheckExpiresIn(options.expires_in_days);
  // Read first: a key that cannot be used must stop the publish before anything is written.
  const tools::Secret sign_key =
      options.sign_key_file ? ReadSigningKey(*options.sign_key_file) : tools::Secret();
  const bool signing = options.sign_key_file.has_value();

  const fs::path from = options.from;
  if (!fs::is_directory(from)) throw UsageError("--from is not a folder: " + options.from);
  std::string prefix = options.url_prefix.value_or(DefaultUrlPrefix(name));
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  {
    const fs::path p(prefix);
    if (p.is_absolute() || prefix.find('\\') != std::string::npos ||
        std::any_of(p.begin(), p.end(), [](const fs::path& part) { return part == ".."; }) ||
        !IsUtf8(prefix) || HasControlCharacter(prefix, false))
      throw UsageError("--url-prefix must be a relative path inside the mirror: " + prefix);
  }
  const fs::path release = fs::canonical(from);
  {
    const fs::path wanted = fs::weakly_canonical(options.mirror);
    if (Inside(wanted, release) || Inside(release, wanted) || wanted == release)
      throw UsageError("the release folder and the mirror folder must not contain each other");
  }
  // Scanned before the mirror is made, so that a release that cannot be published leaves no
  // trace in it.
  std::vector<Job> jobs = ScanRelease(release);
  if (options.keep_days < 0 || options.keep_days > 3650)
    throw UsageError("--keep-days needs a number of days from 0 to 3650");
  fs::create_directories(options.mirror);
  const fs::path mirror = fs::canonical(options.mirror);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    Job& job = jobs[i];
    job.index = i;
    // Written beside the bodies, then renamed to the name its bytes give it.
    job.temp = mirror / fs::path(prefix + kFilesFolder + std::to_string(i) + kWorkSuffix);
    job.level = level_of(job.rel);
    if (prefix + job.rel == "updater.xml" || prefix + job.rel == "updater.xml.tmp" ||
        prefix + job.rel == "updater.xml.sig" || prefix + job.rel == "updater.xml.sig.tmp")
      throw UsageError("the release's " + job.rel + " would take the manifest's place in the "
                       "mirror: give --url-prefix a folder");
  }
  if (options.deltas < 0) throw UsageError("--deltas needs a number of versions, 0 or more");
  // Before anything is written: no folder the publish writes into, and nothing in the store it
  // prunes, is a link that would carry the writing or the deleting out of the mirror.
  for (const char* folder : {kHistoryFolder, kPatchFolder, kFilesFolder})
    RefuseLinksIn(mirror, (mirror / fs::path(prefix + folder)).parent_path());
  for (const char* work : {"updater.xml.tmp", "updater.xml.sig.tmp"})
    RefuseLinksOnTheWay(mirror, mirror / work);
  std::set<std::string> release_paths;
  for (const auto& job : jobs) {
    // The patch store lives beside the project's files under these names.
    for (const char* folder : {kHistoryFolder, kPatchFolder, kFilesFolder})
      if (job.rel.rfind(folder, 0) == 0)
        throw UsageError("the release's " + job.rel + " lies in " + folder +
                         ", which holds the mirror's served bodies, earlier versions and "
                         "patches: rename it");
    release_paths.insert(job.rel);
  }
  std::vector<std::string> notes;

  // The previous manifest: its text is edited byte for byte, its entries give what was
  // published before (Info, AutoDel, files that can stay).
  const fs::path manifest_path = mirror / "updater.xml";
  std::string old_text;
  if (fs::exists(manifest_path)) old_text = ReadFile(manifest_path);
  std::unique_ptr<manifest::Manifest> old_manifest;
  const manifest::Project* before = nullptr;
  if (!old_text.empty()) {
    try {
      old_manifest = std::make_unique<manifest::Manifest>(old_text);
    } catch (const manifest::ManifestError& e) {
      throw ManifestEditError(manifest_path.string() + " is not well-formed XML: " + e.what());
    }
    before = old_manifest->Find(name);
    RefuseSharedPaths(*old_manifest, name, prefix, jobs, manifest_path);
    // A manifest that cannot be edited must stop the publish before any file is touched.
    std::vector<std::string> ignored;
    ReplaceProject(old_text, ProjectOut{name, {}, {}, std::nullopt}, ignored);
    if (signing) StampRelease(old_text, old_manifest->Serial(), options.expires_in_days);
  }
  std::map<std::string, const manifest::FileEntry*> before_by_save_name;
  if (before != nullptr)
    for (const auto& entry : before->files) before_by_save_name[entry.SaveName] = &entry;

  const std::map<std::string, std::string> info =
      options.info_file ? ReadInfoFile(*options.info_file, release_paths)
                        : std::map<std::string, std::string>{};
  ProjectOut project;
  project.name = name;
  if (options.news_file)
    project.news = ReadNewsFile(*options.news_file);
  else if (before != nullptr)
    project.news = before->news;

  // Largest first, so that one big file does not start last and keep a core busy alone.
  std::vector<Job*> order;
  std::int64_t total_bytes = 0;
  for (auto& job : jobs) order.push_back(&job), total_bytes += job.plain_size;
  std::stable_sort(order.begin(), order.end(),
                   [](const Job* a, const Job* b) { return a->plain_size > b->plain_size; });
  SharedProgress progress(total_bytes, options.progress);
  const unsigned threads =
      options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  try {
    ForEachParallel(
        order.size(), threads,
        [&](std::size_t i) {
          Job& job = *order[i];
          job.hash = update::GetFileHash(job.source.string());
          if (signing) job.sha256 = update::FileSha256(job.source.string());
          const auto found = before_by_save_name.find(SaveNameOf(job.rel));
          const auto* entry = found == before_by_save_name.end() ? nullptr : found->second;
          if (entry != nullptr && !entry->AutoDel)
            if (const auto path = DecodeUrlPath(entry->UrlName);
                path && IsPlainFileBeneath(mirror, mirror / fs::path(*path)))
              job.previous = mirror / fs::path(*path);
          if (CanReuse(job, entry, mirror, prefix, password)) {
            job.reused = true;
            job.out_size = entry->Size;
            progress.Add(job.plain_size);
          } else {
            Produce(job, mirror, prefix, password, progress);
          }
          // The bytes a client receives, as read back from the mirror: a client checks them
          // before it unpacks anything.
          if (signing) job.url_sha256 = job.served_sha256;
        },
        [&](std::size_t i) { return order[i]->rel; });
  } catch (...) {
    progress.Finish();
    RemoveTemporaries(jobs);
    throw;
  }
  progress.Finish();

  // Patches to the changed files from the versions clients may have: the one being replaced
  // and those the previous patches started from, newest first. An unchanged file keeps the
  // patches it had.
  const auto entry_of = [&](const Job& job) -> const manifest::FileEntry* {
    const auto found = before_by_save_name.find(SaveNameOf(job.rel));
    return found == before_by_save_name.end() || found->second->AutoDel ? nullptr : found->second;
  };
  std::vector<Job*> patched;
  for (auto& job : jobs) {
    const manifest::FileEntry* entry = entry_of(job);
    if (entry == nullptr || options.deltas == 0) continue;
    if (job.reused) {
      for (const manifest::PatchEntry& p : entry->patches) {
        const auto path = DecodeUrlPath(p.UrlName);
        if (!path || !IsPlainFileBeneath(mirror, mirror / fs::path(*path)) ||
            static_cast<int>(job.patches.size()) >= options.deltas)
          continue;
        PatchEntryOut kept{static_cast<std::int32_t>(p.BaseHash), p.BaseSHA256, p.UrlName,
                           p.Size, p.UrlSHA256};
        if (!ContentDigest(*path, prefix)) {
          // A patch of the earlier layout gets a second, content-made name (no copy); the old
          // one stays for the grace period.
          const fs::path old_file = mirror / fs::path(*path);
          std::string digest;
          try {
            digest = update::FileSha256(old_file.string());
          } catch (const std::exception&) {
            continue;
          }
          if (!p.UrlSHA256.empty() && !manifest::EqualsNoCase(digest, p.UrlSHA256)) continue;
          const std::string named = ContentPath(prefix, digest, old_file.filename().string());
          const fs::path file = mirror / fs::path(named);
          CheckFoldersBeneath(mirror, file.parent_path(), true);
          if (!IsPlainFileBeneath(mirror, file)) {
            ClearWorkFile(file);
            std::error_code ec;
            fs::create_hard_link(old_file, file, ec);
            if (ec) CopyToNewFile(old_file, file, {});
          }
          kept.UrlName = EncodeUrlPath(named);
          if (!kept.UrlSHA256.empty()) kept.UrlSHA256 = digest;
        }
        // A signed manifest names the digest of the version a patch starts from; a patch made
        // by an unsigned publish gets it from the store now.
        if (signing && kept.BaseSHA256.empty()) {
          if (const auto base = HistoryPath(prefix, job.rel, kept.BaseHash);
              IsPlainFileBeneath(mirror, mirror / fs::path(base))) {
            try {
              const std::vector<std::uint8_t> plain = ReadPlain(mirror / fs::path(base), password);
              if (Fingerprint(plain) == kept.BaseHash) kept.BaseSHA256 = Sha256Of(plain);
            } catch (const std::exception&) {
              // Without it the updater checks the result alone, which it always does.
            }
          }
        }
        job.patches.push_back(std::move(kept));
      }
      continue;
    }
    if (job.plain_size == 0 || job.plain_size > kMaxPatchedBytes) continue;
    const auto add = [&](std::int64_t hash) {
      const auto base = static_cast<std::int32_t>(hash);
      if (base != 0 && base != job.hash &&
          std::find(job.bases.begin(), job.bases.end(), base) == job.bases.end() &&
          static_cast<int>(job.bases.size()) < options.deltas)
        job.bases.push_back(base);
    };
    add(entry->Hash);
    for (const manifest::PatchEntry& p : entry->patches) add(p.BaseHash);
    if (!job.bases.empty()) patched.push_back(&job);
  }
  try {
    SharedProgress patch_progress(static_cast<std::int64_t>(patched.size()), options.progress);
    ForEachParallel(
        patched.size(), threads,
        [&](std::size_t i) {
          Job& job = *patched[i];
          MakePatches(job, mirror, prefix, static_cast<std::int32_t>(entry_of(job)->Hash),
                      signing, password);
          patch_progress.Add(1);
        },
        [&](std::size_t i) { return patched[i]->rel + " (patch)"; });
    patch_progress.Finish();
  } catch (...) {
    RemoveTemporaries(jobs);
    throw;
  }

  // Every body, and the versions the patches start from, in place before the signature and
  // the manifest name them.
  std::vector<fs::path> placed;
  const Job* placing = nullptr;
  try {
    for (auto& job : jobs) {
      placing = &job;
      for (const auto& [temp, dest] : job.patch_files) PlaceBody(mirror, temp, dest, placed);
      if (job.keep_replaced) {
        // A second name for the body being replaced: no copy.
        CheckFoldersBeneath(mirror, job.keep_replaced->parent_path(), true);
        ClearWorkFile(*job.keep_replaced);
        std::error_code ec;
        // A new name, never an existing one: link() does not follow a link planted under it.
        fs::create_hard_link(job.previous, *job.keep_replaced, ec);
        if (ec) CopyToNewFile(job.previous, *job.keep_replaced, {});
      }
    }
    for (auto& job : jobs) {
      placing = &job;
      if (!job.reused) PlaceBody(mirror, job.temp, job.dest, placed);
    }
  } catch (const std::exception& e) {
    RemoveTemporaries(jobs);
    RemovePlaced(placed);
    throw std::runtime_error((placing != nullptr ? placing->rel + ": " : std::string()) + e.what());
  }

  int reused = 0, packed = 0;
  for (const auto& job : jobs) {
    FileEntryOut entry;
    entry.SaveName = SaveNameOf(job.rel);
    entry.UrlName = EncodeUrlPath(job.dest.lexically_relative(mirror).generic_string());
    entry.Hash = job.hash;
    entry.Size = job.out_size;
    entry.Encrypted = job.level.has_value();
    entry.SHA256 = job.sha256;
    entry.UrlSHA256 = job.url_sha256;
    entry.patches = job.patches;
    if (const auto it = info.find(job.rel); it != info.end()) {
      entry.Info = it->second;
    } else if (const auto old = before_by_save_name.find(entry.SaveName);
               old != before_by_save_name.end()) {
      entry.Info = old->second->Info;
    }
    if (job.plain_size == 0 && !job.level)
      notes.push_back(job.rel + " is empty: the updater cannot download an empty file, so a "
                      "client's copy stays as it is (publish with --encrypt to deliver it)");
    reused += job.reused ? 1 : 0;
    packed += job.level ? 1 : 0;
    project.files.push_back(std::move(entry));
  }
  std::set<std::string> now;
  for (const auto& f : project.files) now.insert(f.SaveName);
  if (before != nullptr)
    for (const auto& entry : before->files)
      if (now.insert(entry.SaveName).second) project.removed.push_back(entry.SaveName);

  std::string text = ReplaceProject(old_text, project, notes);
  if (signing) {
    text = StampRelease(text, old_manifest ? old_manifest->Serial() : std::nullopt,
                        options.expires_in_days);
    // Projects published earlier without a key still lack the digests.
    if (old_manifest) {
      for (const manifest::Project& other : old_manifest->Projects()) {
        if (other.name != name && !UnsignedEntries(other).empty()) {
          notes.push_back("project '" + other.name + "' has entries without SHA256 or " +
                          manifest::kAttrUrlSHA256 + ": updaters with the public key refuse them " +
                          "until it is published with --sign-key too");
          break;
        }
      }
    }
  }
  if (signing) {
    WriteSigned(mirror, text, sign_key);
  } else {
    const fs::path signature_path = mirror / "updater.xml.sig";
    // Gone before the manifest changes, as a signature goes in place before its manifest.
    const bool had_signature = fs::exists(fs::symlink_status(signature_path));
    if (had_signature) fs::remove(signature_path);
    WriteManifest(mirror, text);
    if (had_signature) {
      // It signed the manifest just replaced, so it could only make updaters refuse this one.
      notes.push_back(
          "removed updater.xml.sig, which signed the previous manifest: updaters "
          "with the public key take no manifest from this mirror until it is "
          "published with --sign-key");
    }
  }

  // The history keeps the versions the manifest's patches start from; the bodies stay for the
  // grace period after the last manifest that named them.
  {
    std::set<fs::path> keep;
    std::set<std::string> named_now, named_before;
    const auto add = [](std::set<std::string>& to, const std::string& url) {
      if (const auto path = DecodeUrlPath(url))
        to.insert(fs::path(*path).lexically_normal().generic_string());
    };
    for (const auto& job : jobs) {
      named_now.insert(job.dest.lexically_relative(mirror).generic_string());
      for (const PatchEntryOut& p : job.patches) {
        add(named_now, p.UrlName);
        keep.insert(mirror / fs::path(HistoryPath(prefix, job.rel, p.BaseHash)));
      }
    }
    // What another project names stays, should it lie in this store after all.
    if (old_manifest)
      for (const std::string& path : PathsOfOtherProjects(*old_manifest, name)) {
        keep.insert(mirror / fs::path(path));
        named_now.insert(path);
      }
    std::size_t earlier_layout = 0;
    if (before != nullptr)
      for (const auto& entry : before->files) {
        if (entry.AutoDel) continue;
        add(named_before, entry.UrlName);
        for (const manifest::PatchEntry& p : entry.patches) add(named_before, p.UrlName);
        const auto path = DecodeUrlPath(entry.UrlName);
        if (path && !ContentDigest(*path) && IsPlainFileBeneath(mirror, mirror / fs::path(*path)))
          ++earlier_layout;
      }
    PruneStore(mirror, prefix, keep);
    PruneBodies(mirror, prefix, named_now, named_before, options.now.value_or(NowSeconds()),
                options.keep_days);
    if (earlier_layout > 0)
      notes.push_back(std::to_string(earlier_layout) + " file(s) of the earlier mirror layout " +
                      "under " + (prefix.empty() ? std::string("the mirror's top") : prefix) +
                      " are no longer named: they stay for clients that fetched the previous "
                      "manifest; delete them by hand after " + std::to_string(options.keep_days) +
                      " days (the publisher prunes only what lies in " + kFilesFolder + " and " +
                      kPatchFolder + ")");
  }

  // Notes may name projects of a manifest that came from elsewhere.
  for (const auto& note : notes)
    std::fprintf(stderr, "note: %s\n", tools::TerminalText(note).c_str());
  std::printf("published '%s' into %s: %zu files (%d packed and encrypted, %zu copied), "
              "%d unchanged, %zu removed\n",
              name.c_str(), manifest_path.string().c_str(), jobs.size(), packed,
              jobs.size() - static_cast<std::size_t>(packed), reused, project.removed.size());
  // What a client one release behind fetches, patches or not.
  std::int64_t whole = 0, fetched = 0;
  std::size_t patches = 0;
  for (const auto& job : jobs) {
    patches += job.patches.size();
    const manifest::FileEntry* entry = entry_of(job);
    if (job.reused || entry == nullptr || static_cast<std::int32_t>(entry->Hash) == job.hash)
      continue;
    whole += job.out_size;
    const auto from_previous =
        std::find_if(job.patches.begin(), job.patches.end(), [&](const PatchEntryOut& p) {
          return p.BaseHash == static_cast<std::int32_t>(entry->Hash);
        });
    fetched += from_previous != job.patches.end() ? from_previous->Size : job.out_size;
  }
  if (patches > 0)
    std::printf("patches: %zu offered; a client of the previous release fetches %s instead of %s "
                "(%.1f%% saved)\n",
                patches, update::HumanSize(fetched, false).c_str(),
                update::HumanSize(whole, false).c_str(),
                whole > 0 ? 100.0 * static_cast<double>(whole - fetched) / static_cast<double>(whole)
                          : 0.0);
}

}  // namespace publish
