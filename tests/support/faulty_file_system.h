// tests/support/faulty_file_system.h: the machine's files with faults on demand, for the update
// run's fault tests: the Nth operation from now can fail as the disk would make it fail, and
// the disk can run full after a number of bytes or hang on every write until released. Every
// operation is logged.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "update/file_system.h"

namespace support {

class FaultyFileSystem final : public update::FileSystem {
 public:
  // The `n`-th operation from now (1: the next) fails: Create, CreateUnique and WriteNew throw
  // what the platform throws, a created file's Sync and Close throw platform::EWriteError (the
  // file is released all the same), Replace, Link and Delete return false and change nothing.
  void FailOperation(int n) {
    const std::lock_guard lock(mutex_);
    fail_at_ = operations_ + n;
  }
  // The `n`-th operation from now and every one after it fail, and appends write nothing:
  // what the folder holds then is what a process killed at that moment would leave.
  void DieAt(int n) {
    const std::lock_guard lock(mutex_);
    dead_from_ = operations_ + n;
  }
  // From now on only `bytes` more may be written (through Create's files and WriteNew); an
  // append past that writes what fits and fails as on a full disk. Negative: no limit.
  void SpaceLeft(std::int64_t bytes) {
    const std::lock_guard lock(mutex_);
    space_left_ = bytes;
  }
  // While held, every append to Create's files waits (a disk that hangs) until the hold ends;
  // WritesBegun() counts the appends that began.
  void Hold(bool held) {
    {
      const std::lock_guard lock(mutex_);
      held_ = held;
    }
    released_.notify_all();
  }
  int WritesBegun() const {
    const std::lock_guard lock(mutex_);
    return writes_begun_;
  }
  int Operations() const {
    const std::lock_guard lock(mutex_);
    return operations_;
  }
  // "Create <path>", "Sync <path>", "Close <path>", "Replace <temporary> -> <target>", ... in
  // order.
  std::vector<std::string> Log() const {
    const std::lock_guard lock(mutex_);
    return log_;
  }

  std::unique_ptr<update::WritableFile> Create(const std::string& path) override {
    if (Next("Create " + path))
      throw platform::EFCreateError("Cannot create file \"" + path + "\". " + kIoError);
    return std::make_unique<Limited>(*this, path, real_.Create(path));
  }
  std::string CreateUnique(const std::string& base, const std::string& suffix) override {
    if (Next("CreateUnique " + base))
      throw platform::EFCreateError("Cannot create a file beside \"" + base +
                                    "\". Input/output error");
    return real_.CreateUnique(base, suffix);
  }
  bool Replace(const std::string& temporary, const std::string& target) noexcept override {
    return !Next("Replace " + temporary + " -> " + target) && real_.Replace(temporary, target);
  }
  bool Link(const std::string& existing, const std::string& name) noexcept override {
    return !Next("Link " + existing + " -> " + name) && real_.Link(existing, name);
  }
  bool Delete(const std::string& path) noexcept override {
    return !Next("Delete " + path) && real_.Delete(path);
  }
  void WriteNew(const std::string& path, const std::string& content, unsigned mode,
                bool exact_mode) override {
    if (Next("WriteNew " + path) ||
        Take(static_cast<std::int64_t>(content.size())) < static_cast<std::int64_t>(content.size()))
      throw platform::EWriteError("Cannot write file \"" + path + "\". " + kDiskFull);
    real_.WriteNew(path, content, mode, exact_mode);
  }

 private:
  static constexpr char kDiskFull[] = "No space left on device";
  static constexpr char kIoError[] = "Input/output error";
  // A failed write of a created file, worded as the machine's files word it.
  static platform::EWriteError Refused(const char* reason) {
    return platform::EWriteError(std::string(platform::kWriteErrorText) + " (" + reason + ")");
  }

  // A file whose appends stop where the space ends, and whose Sync and Close are operations
  // like the others. Its failures say what the machine's files say.
  class Limited final : public update::WritableFile {
   public:
    Limited(FaultyFileSystem& owner, std::string path, std::unique_ptr<update::WritableFile> file)
        : owner_(owner), path_(std::move(path)), file_(std::move(file)) {}

   protected:
    void DoAppend(std::span<const std::byte> bytes) override {
      owner_.WaitWhileHeld();
      const auto fits =
          static_cast<std::size_t>(owner_.Take(static_cast<std::int64_t>(bytes.size())));
      if (fits > 0) file_->Append(bytes.first(fits));
      if (fits < bytes.size()) throw Refused(kDiskFull);
    }
    void DoSync() override {
      if (owner_.Next("Sync " + path_)) throw Refused(kIoError);
      file_->Sync();
    }
    void DoClose() override {
      const bool fails = owner_.Next("Close " + path_);
      file_->Close();
      if (fails) throw Refused(kIoError);
    }

   private:
    FaultyFileSystem& owner_;
    const std::string path_;
    std::unique_ptr<update::WritableFile> file_;
  };

  // Counts and logs an operation; true when it is the one to fail.
  bool Next(std::string what) {
    const std::lock_guard lock(mutex_);
    log_.push_back(std::move(what));
    ++operations_;
    return operations_ == fail_at_ || (dead_from_ > 0 && operations_ >= dead_from_);
  }
  void WaitWhileHeld() {
    std::unique_lock lock(mutex_);
    ++writes_begun_;
    released_.wait(lock, [this] { return !held_; });
  }
  // How many of `bytes` still fit on the disk (taken from the space left).
  std::int64_t Take(std::int64_t bytes) {
    const std::lock_guard lock(mutex_);
    if (dead_from_ > 0 && operations_ >= dead_from_) return 0;
    if (space_left_ < 0) return bytes;
    const std::int64_t fits = std::min(bytes, space_left_);
    space_left_ -= fits;
    return fits;
  }

  update::FileSystem& real_ = update::LocalFileSystem();
  mutable std::mutex mutex_;
  int operations_ = 0;
  int fail_at_ = 0;
  int dead_from_ = 0;
  std::int64_t space_left_ = -1;
  bool held_ = false;
  int writes_begun_ = 0;
  std::condition_variable released_;
  std::vector<std::string> log_;
};

}  // namespace support
