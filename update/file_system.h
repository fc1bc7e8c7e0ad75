// update/file_system.h: what the update run does to the application folder besides reading it
// (writing new content, making private files, replacing, deleting), behind an interface so
// that tests can make any one of these steps fail, or the disk run full, without a real fault.
// Everything here speaks in plain bytes and paths: how a caller produces the bytes (a container
// being unpacked, a patch being applied, a body arriving) is no business of the file system.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace update {

// A file being written from its start to its end: what FileSystem::Create hands out. Bytes
// only ever go at the end, so whatever a failure leaves behind is a prefix of what was meant.
// One thread at a time.
//
// After any failure the file is broken: every later Append, Sync and Close throws that first
// failure's platform::EWriteError again, so that nothing appended behind a gap can make the
// file look whole and a caller that learns of the failure late still hears why. The destructor
// releases the file without reporting anything; a caller who will use the content calls Sync
// and Close first.
class WritableFile {
 public:
  WritableFile() = default;
  virtual ~WritableFile() = default;
  WritableFile(const WritableFile&) = delete;
  WritableFile& operator=(const WritableFile&) = delete;

  // Adds all of `bytes` at the end, or throws platform::EWriteError (a full disk, a failing
  // device): what part of them got in is then unknown.
  void Append(std::span<const std::byte> bytes);
  void Append(const void* data, std::size_t size) {
    Append(std::span<const std::byte>(static_cast<const std::byte*>(data), size));
  }
  // Pushes what was appended to the disk. Throws platform::EWriteError, also when the disk
  // refuses only now what it seemed to take (space given out late, a network disk).
  void Sync();
  // Releases the file; afterwards only the destructor may be called (Close again does
  // nothing, Append and Sync throw std::logic_error). Throws platform::EWriteError when the
  // release reports a failure or the file was already broken; it is released either way.
  void Close();

 protected:
  // The steps themselves, each called only while the file is open and whole. They throw
  // platform::EWriteError on failure; DoClose is called at most once.
  virtual void DoAppend(std::span<const std::byte> bytes) = 0;
  virtual void DoSync() = 0;
  virtual void DoClose() = 0;

 private:
  // Runs `step`; a failure breaks the file for good.
  template <typename Step>
  void Guarded(Step step);

  enum class State { kOpen, kBroken, kClosed };
  State state_ = State::kOpen;
  std::string failure_;  // the text of the failure that broke the file
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Creates `path`, or empties it, for writing. Throws platform::EFCreateError when it
  // cannot; what the file then does on failure is WritableFile's contract.
  virtual std::unique_ptr<WritableFile> Create(const std::string& path) = 0;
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
