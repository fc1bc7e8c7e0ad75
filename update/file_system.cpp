/*
 * Runs the write-once-forward file contract and supplies its implementation for local disks. The
 * public calls check the state first, then hand the work to virtual steps; a failed append or sync
 * leaves its text behind, and later calls throw that text instead of touching the file. The local
 * file system passes its other operations straight to the platform layer.
 */
#include "update/file_system.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/platform.h"

namespace update {

template <typename Step>
void WritableFile::Guarded(Step step) {
  try {
    step();
  } catch (const std::exception& e) {
    // The state changes before the rethrow, so a caller that swallows this exception still cannot
    // append behind the gap.
    state_ = State::kBroken;
    failure_ = e.what();
    throw;
  }
}

void WritableFile::Append(std::span<const std::byte> bytes) {
  if (state_ == State::kClosed) throw std::logic_error("WritableFile::Append after Close");
  if (state_ == State::kBroken) throw platform::EWriteError(failure_);
  // An empty span reaches no step, but the state checks above still apply to it.
  if (!bytes.empty()) Guarded([&] { DoAppend(bytes); });
}

void WritableFile::Sync() {
  if (state_ == State::kClosed) throw std::logic_error("WritableFile::Sync after Close");
  if (state_ == State::kBroken) throw platform::EWriteError(failure_);
  Guarded([&] { DoSync(); });
}

void WritableFile::Close() {
  if (state_ == State::kClosed) return;
  const bool broken = state_ == State::kBroken;
  // Set before DoClose runs, so a release that throws is not tried twice: the next Close returns
  // quietly.
  state_ = State::kClosed;
  try {
    DoClose();
  } catch (...) {
    if (!broken) throw;
    // The failure that broke the file is the one worth reporting.
  }
  if (broken) throw platform::EWriteError(failure_);
}

namespace {

// A file of this machine. A refused write names the system's reason after the platform's
// text, so that a full disk says so.
class LocalFile final : public WritableFile {
 public:
  explicit LocalFile(const std::string& path)
      : file_(std::make_unique<platform::FileStream>(path, platform::fmCreate)) {}

 protected:
  void DoAppend(std::span<const std::byte> bytes) override {
    errno = 0;  // so that a short write's cause can be told from an older one
    const auto count = static_cast<std::int64_t>(bytes.size());
    // A short count is a failure, not a reason to retry: 1000 of 4096 bytes taken throws, and
    // Guarded then marks the file broken.
    if (file_->Write(bytes.data(), count) == count) return;
    // Copied at once, since building the message may itself change errno; if it is still 0, the
    // text carries no reason in parentheses.
    const int cause = errno;
    throw platform::EWriteError(
        std::string(platform::kWriteErrorText) +
        (cause != 0 ? " (" + std::string(std::strerror(cause)) + ")" : std::string()));
  }
  void DoSync() override { file_->Flush(); }
  void DoClose() override { file_.reset(); }

 private:
  std::unique_ptr<platform::FileStream> file_;
};

class LocalFiles final : public FileSystem {
 public:
  std::unique_ptr<WritableFile> Create(const std::string& path) override {
    return std::make_unique<LocalFile>(path);
  }
  std::string CreateUnique(const std::string& base, const std::string& suffix) override {
    return platform::CreateUniqueFile(base, suffix);
  }
  bool Replace(const std::string& temporary, const std::string& target) noexcept override {
    return platform::ReplaceFile(temporary, target);
  }
  bool Link(const std::string& existing, const std::string& name) noexcept override {
    return platform::LinkFile(existing, name);
  }
  bool Delete(const std::string& path) noexcept override { return platform::DeleteFile(path); }
  void WriteNew(const std::string& path, const std::string& content, unsigned mode,
                bool exact_mode) override {
    platform::WriteNewFile(path, content, mode, exact_mode);
  }
};

}  // namespace

FileSystem& LocalFileSystem() noexcept {
  // Built on the first call, which the language makes thread-safe, and shared by all callers.
  static LocalFiles files;
  return files;
}

}  // namespace update
