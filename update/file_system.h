// update/file_system.h: what the update run does to the application folder besides reading it
// (writing plain content, making private files, replacing, deleting), behind an interface so
// that tests can make any one of these steps fail, or the disk run full, without a real fault.
#pragma once

#include <memory>
#include <string>

#include "container/ECLStreams.h"

namespace update {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Creates `path` or empties it and opens it for writing (and reading back). Throws
  // platform::EFCreateError when it cannot; the stream's writes throw platform::EWriteError
  // when they fail (a full disk).
  virtual std::unique_ptr<container::TStream> Create(const std::string& path) = 0;
  // A new, empty file of our own beside `base`: platform::CreateUniqueFile. Throws
  // platform::EFCreateError.
  virtual std::string CreateUnique(const std::string& base, const std::string& suffix) = 0;
  // Puts `temporary` in place of `target` in one rename after pushing it to the disk:
  // platform::ReplaceFile. False when it failed (target untouched, temporary still there).
  virtual bool Replace(const std::string& temporary, const std::string& target) noexcept = 0;
  // Gives `existing` the second name `name` (platform::LinkFile): keeps an old version while
  // a new one takes its name. False when it could not (no hard links there, `name` exists).
  virtual bool Link(const std::string& existing, const std::string& name) noexcept = 0;
  // Deletes a file (never a folder). False when it is still there or was never there.
  virtual bool Delete(const std::string& path) noexcept = 0;
  // Creates `path` afresh with `content`, pushed to the disk: platform::WriteNewFile. Throws
  // platform::EFCreateError or platform::EWriteError (the file is then gone).
  virtual void WriteNew(const std::string& path, const std::string& content, unsigned mode,
                        bool exact_mode) = 0;
};

// The files of this machine. Stateless and safe to use from any thread.
FileSystem& LocalFileSystem() noexcept;

}  // namespace update
