#include <algorithm>
#include <stdexcept>

#include "container/ECLStreams.h"
#include "platform/platform.h"
#include "update/update.h"

namespace update {

namespace {

// The container library copies its plain data into a stream; this one hands every write to a
// WritableFile. The copy starts at the stream's position and puts it back afterwards, so a
// position may be asked for and moved; bytes, though, are taken only at the end of what was
// appended: a write anywhere else, a read or a change of size writes nothing and fails as the
// container's stream contract says (a short count, platform::EWriteError).
class AppendingStream final : public container::TStream {
 public:
  explicit AppendingStream(WritableFile& file) : file_(file) {}

  std::int32_t Read(void* /*Buffer*/, std::int32_t /*Count*/) override { return 0; }
  std::int32_t Write(const void* Buffer, std::int32_t Count) override {
    if (Count <= 0 || position_ != appended_) return 0;
    file_.Append(Buffer, static_cast<std::size_t>(Count));
    appended_ += Count;
    position_ = appended_;
    return Count;
  }
  std::int64_t Seek(std::int64_t Offset, std::uint16_t Origin) override {
    const std::int64_t base = Origin == container::soFromCurrent ? position_
                              : Origin == container::soFromEnd   ? appended_
                                                                 : 0;
    position_ = std::max<std::int64_t>(0, base + Offset);
    return position_;
  }
  void SetSize(std::int64_t NewSize) override {
    if (NewSize != appended_) throw platform::EWriteError(platform::kWriteErrorText);
  }
  std::int64_t Size() override { return appended_; }

 private:
  WritableFile& file_;
  std::int64_t appended_ = 0;
  std::int64_t position_ = 0;
};

}  // namespace

void UnpackFile(const std::string& FileName, const std::string& password,
                const StopCheck& stop, const UnpackProgress& progress, FileSystem& files) {
  // A private file of our own beside it, which the start-up clean-up knows by its name when a
  // kill leaves it behind.
  std::string temporary;
  try {
    container::TECLFileStream packed(FileName, platform::fmOpenRead, password, codecs::eclNone,
                                     0);
    // Progress comes after every block written, from this thread: the place to stop.
    if (stop || progress) {
      const std::int64_t total = packed.Size();
      packed.SetOnProgress([&, total](container::TECLBaseStream*, double percent) {
        if (stop && stop()) throw Cancelled("Unpacking stopped: " + FileName);
        if (progress)
          progress(static_cast<std::int64_t>(static_cast<double>(total) * percent / 100.0), total);
      });
    }
    temporary = files.CreateUnique(FileName, ".tmp");
    const std::unique_ptr<WritableFile> plain = files.Create(temporary);
    AppendingStream into(*plain);
    packed.SaveToStream(into, false);
    // Pushed before the rename, which would push it too but could only say that it failed,
    // not why.
    plain->Sync();
    plain->Close();
  } catch (...) {
    // A half-written plain file must never be mistaken for the unpacked one.
    if (!temporary.empty()) files.Delete(temporary);
    throw;
  }
  if (!files.Replace(temporary, FileName)) {
    files.Delete(temporary);
    throw std::runtime_error("Cannot replace \"" + FileName + "\" by its unpacked content.");
  }
}

}  // namespace update
