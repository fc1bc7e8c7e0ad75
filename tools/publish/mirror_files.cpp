// Files of autoupdater-publish in the mirror: created afresh, never through a link.
#include "mirror_files.h"

#include <array>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/platform.h"

namespace publish {
namespace {

namespace fs = std::filesystem;

// The levels of `inside` below `mirror`, outermost first; throws for a path that leaves it.
std::vector<fs::path> LevelsBeneath(const fs::path& mirror, const fs::path& inside) {
  // The relation is worked out from the text alone, without touching the disk, so no link is
  // resolved here and the callers can test each level themselves.
  const fs::path rel = inside.lexically_relative(mirror);
  std::vector<fs::path> levels;
  fs::path at = mirror;
  for (const fs::path& part : rel) {
    // The mirror itself gives ".", so its list is empty; an empty part comes from a trailing '/'.
    if (part == "." || part.empty()) continue;
    // Even a ".." that would end inside again is refused: with mirror /m, the path /m/a/../b
    // throws at its second part.
    if (part == "..") throw std::runtime_error(inside.string() + " lies outside the mirror");
    at /= part;
    levels.push_back(at);
  }
  return levels;
}

}  // namespace

std::string LinkRefusal(const fs::path& path) {
  return path.string() + " is a symbolic link: the publisher neither writes nor deletes through "
                         "a link in the mirror (remove the link, then publish again)";
}

void CheckFoldersBeneath(const fs::path& mirror, const fs::path& folder, bool create) {
  // Outermost first: each level is looked at, or made, only after its parent proved to be a real
  // folder.
  for (const fs::path& level : LevelsBeneath(mirror, folder)) {
    std::error_code ec;
    fs::file_status status = fs::symlink_status(level, ec);
    if (status.type() == fs::file_type::not_found) {
      if (!create) return;
      // Never follows a link: one made under this name meanwhile is found just below.
      fs::create_directory(level, ec);
      // The error of the creation is not consulted, only what stands there now: Produce runs on
      // several threads, and another one may have made the same folder first.
      status = fs::symlink_status(level, ec);
    }
    // Tested before the folder check, which a link fails too, so that the error says to remove the
    // link.
    if (fs::is_symlink(status)) throw std::runtime_error(LinkRefusal(level));
    if (!fs::is_directory(status))
      throw std::runtime_error(level.string() + " is not a folder" +
                               (ec ? ": " + ec.message() : std::string()));
  }
}

void RefuseLinksOnTheWay(const fs::path& mirror, const fs::path& path) {
  for (const fs::path& level : LevelsBeneath(mirror, path)) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(level, ec);
    if (fs::is_symlink(status)) throw std::runtime_error(LinkRefusal(level));
    if (!fs::is_directory(status)) return;
  }
}

bool IsPlainFileBeneath(const fs::path& mirror, const fs::path& file) noexcept {
  try {
    const std::vector<fs::path> levels = LevelsBeneath(mirror, file);
    // Only the mirror itself was named, and that is a folder.
    if (levels.empty()) return false;
    for (std::size_t i = 0; i < levels.size(); ++i) {
      std::error_code ec;
      const fs::file_status status = fs::symlink_status(levels[i], ec);
      // For /m/a/b.txt, /m/a must be a folder and b.txt a regular file. A link has a type of its
      // own and fails either test, as does a missing level.
      if (i + 1 == levels.size() ? !fs::is_regular_file(status) : !fs::is_directory(status))
        return false;
    }
    return true;
  } catch (...) {
    // A path that leaves the mirror makes LevelsBeneath throw; here that simply means no.
    return false;
  }
}

void RefuseLinksIn(const fs::path& mirror, const fs::path& root) {
  RefuseLinksOnTheWay(mirror, root);
  std::error_code ec;
  // A folder not made yet, as before a first publish, holds no links.
  if (!fs::is_directory(fs::symlink_status(root, ec))) return;
  // The iterator does not descend into a linked folder; it shows the link, which is refused.
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink(ec)) throw std::runtime_error(LinkRefusal(it->path()));
  }
  // An error ends the loop just as the last entry does; without this test a folder read only in
  // part would pass.
  if (ec) throw std::runtime_error("cannot read " + root.string() + ": " + ec.message());
}

// Looks at the last name only: the folders above it are for the caller to check, as Produce does
// with CheckFoldersBeneath.
void ClearWorkFile(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return;
  if (fs::is_symlink(status)) throw std::runtime_error(LinkRefusal(path));
  if (!fs::is_regular_file(status))
    throw std::runtime_error(path.string() + " is in the way and is not a regular file");
  // Unlinking takes away this name only, whatever other names the file has.
  if (!fs::remove(path, ec) || ec)
    throw std::runtime_error("cannot delete " + path.string() + ": " + ec.message());
}

void WriteNewFile(const fs::path& path, std::span<const std::uint8_t> bytes) {
  platform::FileStream file(path.string(), platform::fmCreateNew);
  file.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
}

void CopyToNewFile(const fs::path& source, const fs::path& path,
                   const std::function<void(std::int64_t)>& progress) {
  // Opened before the target is created, so a source that cannot be opened leaves no empty file
  // behind.
  platform::FileStream in(source.string(), platform::fmOpenRead | platform::fmShareDenyNone);
  platform::FileStream out(path.string(), platform::fmCreateNew);
  std::vector<char> buffer(std::size_t{1} << 20);
  for (;;) {
    const std::int64_t n = in.Read(buffer.data(), static_cast<std::int64_t>(buffer.size()));
    if (n == 0) break;
    // Writes the n bytes read, not the whole buffer: a read may return less than the 1 MiB asked
    // for, and only 0 ends the copy.
    out.WriteBuffer(buffer.data(), n);
    if (progress) progress(n);
  }
}

void PackToNewFile(const fs::path& path, std::uint8_t level, std::string_view password,
                   const std::function<void(container::TECLStream&)>& fill) {
  container::TFileStream file(path.string(), platform::fmCreateNew);
  {
    container::TECLStream packed(&file, true, password,
                                 static_cast<codecs::TECLCompressionLevel>(level), 0);
    // If this throws, the unfinished file is not deleted here; for Produce, RemoveTemporaries does
    // that.
    fill(packed);
  }
  // Comes after the block that destroys the container stream, so that anything written on its
  // destruction is flushed too.
  file.Flush();
}

}  // namespace publish
