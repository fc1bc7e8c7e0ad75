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
#include <string>
#include <vector>

#include "platform/platform.h"
#include "update/file_system.h"

namespace support {

class FaultyFileSystem final : public update::FileSystem {
 public:
  // The `n`-th operation from now (1: the next) fails: Create, CreateUnique and WriteNew throw
  // what the platform throws, Replace and Delete return false and change nothing.
  void FailOperation(int n) {
    const std::lock_guard lock(mutex_);
    fail_at_ = operations_ + n;
  }
  // The `n`-th operation from now and every one after it fail, and stream writes write nothing:
  // what the folder holds then is what a process killed at that moment would leave.
  void DieAt(int n) {
    const std::lock_guard lock(mutex_);
    dead_from_ = operations_ + n;
  }
  // From now on only `bytes` more may be written (through Create's streams and WriteNew); a
  // write past that writes what fits and fails as on a full disk. Negative: no limit.
  void SpaceLeft(std::int64_t bytes) {
    const std::lock_guard lock(mutex_);
    space_left_ = bytes;
  }
  // While held, every write through Create's streams waits (a disk that hangs) until the hold
  // ends; WritesBegun() counts the writes that began.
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
  // "Create <path>", "Replace <temporary> -> <target>", ... in order.
  std::vector<std::string> Log() const {
    const std::lock_guard lock(mutex_);
    return log_;
  }

  std::unique_ptr<container::TStream> Create(const std::string& path) override {
    if (Next("Create " + path))
      throw platform::EFCreateError("Cannot create file \"" + path + "\". Input/output error");
    return std::make_unique<Limited>(*this, real_.Create(path));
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
      throw platform::EWriteError("Cannot write file \"" + path + "\". No space left on device");
    real_.WriteNew(path, content, mode, exact_mode);
  }

 private:
  // A stream whose writes stop where the space ends.
  class Limited final : public container::TStream {
   public:
    Limited(FaultyFileSystem& owner, std::unique_ptr<container::TStream> file)
        : owner_(owner), file_(std::move(file)) {}
    std::int32_t Read(void* buffer, std::int32_t count) override {
      return file_->Read(buffer, count);
    }
    std::int32_t Write(const void* buffer, std::int32_t count) override {
      owner_.WaitWhileHeld();
      const auto fits = static_cast<std::int32_t>(owner_.Take(count));
      return fits > 0 ? file_->Write(buffer, fits) : 0;
    }
    std::int64_t Seek(std::int64_t offset, std::uint16_t origin) override {
      return file_->Seek(offset, origin);
    }
    void SetSize(std::int64_t size) override { file_->SetSize(size); }

   private:
    FaultyFileSystem& owner_;
    std::unique_ptr<container::TStream> file_;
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
