// The plain stream classes under the container: the abstract stream, file and memory streams,
// the wrapping TECLBaseStream with its bulk copies, and the block table.
#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>

#include <cryptopp/misc.h>

#include "container/ECLStreams.h"
#include "container/errors.h"
#include "platform/platform.h"

namespace container {

namespace {

// Clears a flag when a bulk copy leaves, however it leaves.
class FlagReset {
 public:
  // The guard holds a reference, so the flag must outlive it. On leaving it sets false rather than
  // the earlier value.
  explicit FlagReset(bool& flag) : flag_(flag) {}
  ~FlagReset() { flag_ = false; }
  FlagReset(const FlagReset&) = delete;
  FlagReset& operator=(const FlagReset&) = delete;

 private:
  bool& flag_;
};

// The minimum is taken in 64 bits before narrowing, so a remainder too large for 32 bits still
// works: 5 GiB left with a chunk of 1048576 gives 1048576.
std::int32_t ChunkOf(std::int64_t remaining, std::int32_t chunk) {
  return static_cast<std::int32_t>(std::min<std::int64_t>(remaining, chunk));
}

}  // namespace

// --- TStream -----------------------------------------------------------------------------

std::int64_t TStream::Size() {
  // Measures by seeking to the end, so the position has to be saved first and put back afterwards.
  const std::int64_t pos = Seek(0, soFromCurrent);
  const std::int64_t size = Seek(0, soFromEnd);
  Seek(pos, soFromBeginning);
  return size;
}

// Turns a short read into an exception, so callers need not compare counts. A Count of zero or
// less does nothing, and a failed call may already have moved the position.
void TStream::ReadBuffer(void* Buffer, std::int32_t Count) {
  if (Count > 0 && Read(Buffer, Count) != Count) throw platform::EReadError(platform::kReadErrorText);
}

void TStream::WriteBuffer(const void* Buffer, std::int32_t Count) {
  if (Count > 0 && Write(Buffer, Count) != Count)
    throw platform::EWriteError(platform::kWriteErrorText);
}

// --- TFileStream -------------------------------------------------------------------------

TFileStream::TFileStream(const std::string& FileName, std::uint16_t Mode)
    : file_(std::make_unique<platform::FileStream>(FileName, Mode)) {}

TFileStream::~TFileStream() = default;

std::int32_t TFileStream::Read(void* Buffer, std::int32_t Count) {
  if (Count <= 0) return 0;
  return static_cast<std::int32_t>(file_->Read(Buffer, Count));
}

std::int32_t TFileStream::Write(const void* Buffer, std::int32_t Count) {
  if (Count <= 0) return 0;
  return static_cast<std::int32_t>(file_->Write(Buffer, Count));
}

std::int64_t TFileStream::Seek(std::int64_t Offset, std::uint16_t Origin) {
  // An Origin other than soFromCurrent or soFromEnd counts as the beginning.
  const auto origin = Origin == soFromCurrent ? platform::SeekOrigin::kCurrent
                      : Origin == soFromEnd   ? platform::SeekOrigin::kEnd
                                              : platform::SeekOrigin::kBegin;
  return file_->Seek(Offset, origin);
}

void TFileStream::SetSize(std::int64_t NewSize) { file_->SetSize(NewSize); }
std::int64_t TFileStream::Size() { return file_->Size(); }
void TFileStream::Flush() { file_->Flush(); }
const std::string& TFileStream::FileName() const noexcept { return file_->Path(); }

// --- TMemoryStream -----------------------------------------------------------------------

std::int32_t TMemoryStream::Read(void* Buffer, std::int32_t Count) {
  const auto size = static_cast<std::int64_t>(data_.size());
  // Seek and SetSize can leave the position beyond the end; without this test the difference below
  // would turn negative and reach memcpy as a huge length.
  if (Count <= 0 || position_ >= size) return 0;
  const auto n = ChunkOf(size - position_, Count);
  std::memcpy(Buffer, data_.data() + position_, static_cast<std::size_t>(n));
  position_ += n;
  return n;
}

std::int32_t TMemoryStream::Write(const void* Buffer, std::int32_t Count) {
  if (Count <= 0) return 0;
  const std::int64_t end = position_ + Count;
  // Grows only when the write passes the end, and covers a gap left by Seek too: with 10 bytes
  // held, position 15 and Count 5, the data becomes 20 bytes long.
  if (end > static_cast<std::int64_t>(data_.size())) data_.resize(static_cast<std::size_t>(end));
  std::memcpy(data_.data() + position_, Buffer, static_cast<std::size_t>(Count));
  position_ = end;
  return Count;
}

std::int64_t TMemoryStream::Seek(std::int64_t Offset, std::uint16_t Origin) {
  std::int64_t base = 0;
  if (Origin == soFromCurrent) base = position_;
  if (Origin == soFromEnd) base = static_cast<std::int64_t>(data_.size());
  // Clamped at zero but not at the end: with 10 bytes held, soFromEnd with -15 gives 0, and with 5
  // gives 15.
  position_ = std::max<std::int64_t>(0, base + Offset);
  return position_;
}

void TMemoryStream::SetSize(std::int64_t NewSize) {
  // The position is left alone, so after shrinking below it Read returns 0 until a Seek moves
  // back.
  data_.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, NewSize)));
}

// --- TECLHeadersArray --------------------------------------------------------------------

void TECLHeadersArray::SetSize(std::int32_t newSize) {
  // Items and Positions run in parallel, entry i of both describing block i, so they are always
  // resized together and ItemCount follows them. A negative size empties the table.
  const auto n = static_cast<std::size_t>(std::max(newSize, 0));
  Items.resize(n);
  Positions.resize(n);
  ItemCount = static_cast<std::int32_t>(n);
}

void TECLHeadersArray::AppendItem(const TECLHeader& value, std::uint32_t pos) {
  Items.push_back(value);
  Positions.push_back(pos);
  ItemCount = static_cast<std::int32_t>(Items.size());
}

// --- TECLBaseStream ----------------------------------------------------------------------

TECLBaseStream::TECLBaseStream(TStream* Stream) : FStream(Stream) {
  // Refusing null here lets the other methods use FStream without testing it.
  if (Stream == nullptr) throw Error(errors::kBaseStreamCreateNil);
}

std::int32_t TECLBaseStream::Read(void* Buffer, std::int32_t Count) {
  return FStream->Read(Buffer, Count);
}

std::int32_t TECLBaseStream::Write(const void* Buffer, std::int32_t Count) {
  // Set before the write, so one that fails halfway still counts as a change. TECLStream reads
  // this mark on its FFile to decide whether the block table must be loaded again.
  if (Count > 0) FModified = true;
  return FStream->Write(Buffer, Count);
}

std::int64_t TECLBaseStream::Seek(std::int64_t Offset, std::uint16_t Origin) {
  return FStream->Seek(Offset, Origin);
}

void TECLBaseStream::SetSize(std::int64_t NewSize) {
  if (NewSize != FStream->Size()) FModified = true;
  FStream->SetSize(NewSize);
}

void TECLBaseStream::ReportProgress(double PercentDone) {
  if (FOnProgress && !FNoProgress) FOnProgress(this, PercentDone);
}

void TECLBaseStream::CopyOut(TStream& Stream, bool IgnoreErrors,
                             const std::function<void(std::int64_t size)>& copy) {
  // Both positions are taken before anything moves, because the copy runs from the start of this
  // stream and finish has to put both back.
  const std::int64_t own_pos = Position();
  const std::int64_t other_pos = Stream.Position();
  SetPosition(0);
  FNoProgress = false;
  ReportProgress(0);
  const auto finish = [&] {
    // The flag applies to this one copy; left set, later block reads would go on tolerating
    // damage.
    FIgnoreErrors = false;
    SetPosition(own_pos);
    Stream.SetPosition(other_pos);
    ReportProgress(100);  // silent when a read or write failed: FNoProgress is still set
    FNoProgress = false;
  };
  try {
    // Measured inside the try, so a failure here restores the positions as well.
    const std::int64_t size = Size();
    FIgnoreErrors = IgnoreErrors;
    copy(size);
  } catch (...) {
    try {
      finish();
    } catch (...) {
      // The first failure is the one worth reporting.
    }
    // The inner handler has ended by now, so this rethrows the copy's own exception and not one
    // from finish.
    throw;
  }
  finish();
}

void TECLBaseStream::SaveToStream(TStream& Stream, bool IgnoreErrors) {
  CopyOut(Stream, IgnoreErrors, [&](std::int64_t size) {
    Bytes buffer(static_cast<std::size_t>(std::max(FBlockSize, 1)));
    for (std::int64_t pos = 0; pos < size;) {
      const std::int32_t n = ChunkOf(size - pos, FBlockSize);
      // Silences events that a derived Read would send for its own chunk. An exception leaves it
      // set, which is how finish knows to stay silent.
      FNoProgress = true;
      ReadBuffer(buffer.data(), n);
      Stream.WriteBuffer(buffer.data(), n);
      FNoProgress = false;
      pos += n;
      // With 1 MiB chunks, a 2.5 MiB stream reports 40, 80 and 100.
      ReportProgress(static_cast<double>(pos) * 100.0 / static_cast<double>(size));
    }
  });
}

void TECLBaseStream::SaveToFile(const std::string& FileName, bool IgnoreErrors) {
  TFileStream file(FileName, fmCreate);
  SaveToStream(file, IgnoreErrors);
}

void TECLBaseStream::CopyIn(TStream& Stream, const std::function<void(std::int64_t size)>& copy) {
  // Marked explicitly, since replacing empty contents with an empty source would otherwise leave
  // no trace.
  FModified = true;
  const std::int64_t own_pos = Position();
  const std::int64_t other_pos = Stream.Position();
  Stream.SetPosition(0);
  // The old contents go before the source is read, so Stream must not share its storage with this
  // one.
  SetSize(0);
  SetPosition(0);
  FNoProgress = false;
  ReportProgress(0);
  {
    // The inner scope clears the flag even if the copy throws, and before the closing report of
    // 100.
    FlagReset quiet_off(FNoProgress);
    copy(Stream.Size());
  }
  SetPosition(own_pos);
  Stream.SetPosition(other_pos);
  ReportProgress(100);
  FModified = true;
}

void TECLBaseStream::LoadFromStream(TStream& Stream) {
  CopyIn(Stream, [&](std::int64_t size) {
    Bytes buffer(static_cast<std::size_t>(std::max(FBlockSize, 1)));
    // The source's own position drives the loop, so each pass relies on ReadBuffer having advanced
    // it.
    for (std::int64_t pos = Stream.Position(); pos < size; pos = Stream.Position()) {
      const std::int32_t n = ChunkOf(size - pos, FBlockSize);
      FNoProgress = true;
      Stream.ReadBuffer(buffer.data(), n);
      WriteBuffer(buffer.data(), n);
      FNoProgress = false;
      ReportProgress(static_cast<double>(Stream.Position()) * 100.0 / static_cast<double>(size));
    }
  });
}

void TECLBaseStream::LoadFromFile(const std::string& FileName) {
  TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(file);
}

std::int64_t TECLBaseStream::CopyFrom(TStream& Source, std::int64_t Count) {
  // Zero means the whole source from its beginning; a positive Count copies from the source's
  // current position.
  if (Count == 0) {
    Source.SetPosition(0);
    Count = Source.Size();
  }
  FNoProgress = false;
  FlagReset quiet_off(FNoProgress);
  // An empty source or a negative Count returns here, before any progress event.
  if (Count <= 0) return Count;
  // The buffer is never larger than the copy itself: 10 bytes need a buffer of 10.
  const std::int32_t chunk = ChunkOf(Count, std::max(FBlockSize, 1));
  Bytes buffer(static_cast<std::size_t>(chunk));
  for (std::int64_t remaining = Count; remaining > 0;) {
    // Reported before each chunk: four equal chunks give 0, 25, 50 and 75, and the 100 follows the
    // loop.
    ReportProgress(100.0 - static_cast<double>(remaining) * 100.0 / static_cast<double>(Count));
    const std::int32_t n = ChunkOf(remaining, chunk);
    Source.ReadBuffer(buffer.data(), n);
    FNoProgress = true;
    WriteBuffer(buffer.data(), n);
    FNoProgress = false;
    remaining -= n;
  }
  ReportProgress(100);
  return Count;
}

// --- Worker threads ------------------------------------------------------------------------

std::int32_t DefaultThreadCount(TECLCompressionLevel level) {
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of one.
  const auto cores = static_cast<std::int32_t>(std::max(1u, std::thread::hardware_concurrency()));
  // Per worker: its model, the stored and the plain bytes of the block it works on, and one
  // block waiting in the queue.
  const std::uint64_t per_worker =
      (static_cast<std::uint64_t>(codecs::PpmModelMegabytes(level)) << 20) +
      4 * static_cast<std::uint64_t>(codecs::BlockSizeForLevel(level));
  const std::uint64_t available = platform::AvailableMemoryBytes();
  // With 0 reported, memory sets no limit and the core count decides alone.
  if (available == 0) return cores;
  const auto fit = static_cast<std::int32_t>(
      std::min<std::uint64_t>(available / per_worker, static_cast<std::uint64_t>(cores)));
  // Even when memory fits less than one worker, the copy needs one thread. If three fit on eight
  // cores, the result is 3.
  return std::max(fit, 1);
}

std::int32_t TECLStream::BulkThreads() const {
  // A positive FThreads wins; otherwise the count is worked out anew on each call, from the memory
  // available then.
  return FThreads > 0 ? FThreads : DefaultThreadCount(FCompressionLevel);
}

// --- TECLBaseCompressedStream ------------------------------------------------------------

TECLBaseCompressedStream::~TECLBaseCompressedStream() {
  // Wiped before the string releases its storage, which would otherwise keep the characters.
  CryptoPP::SecureWipeBuffer(reinterpret_cast<CryptoPP::byte*>(FPassword.data()),
                             FPassword.size());
}

void TECLBaseCompressedStream::SetPassword(std::string_view value) {
  // The old password is wiped first, since assigning a shorter one would leave its tail in the
  // buffer and a longer one may move to new storage. So value must not be a view of FPassword.
  CryptoPP::SecureWipeBuffer(reinterpret_cast<CryptoPP::byte*>(FPassword.data()),
                             FPassword.size());
  FPassword.assign(value);
}

}  // namespace container
