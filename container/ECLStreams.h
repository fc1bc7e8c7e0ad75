// container/ECLStreams.h: what update/, tools/ and bench/ may call in container/.
//
// The container streams read and write a block-compressed, optionally encrypted container as
// if it were an ordinary stream of its plain data. A data stream that does not start with a
// container header is plain data and passes through unchanged.
//
// Every failure of the container code is a container::Error whose text is one of the fixed
// strings of container/errors.h. Failures of the underlying files come from the platform layer
// unchanged (platform::EFOpenError, EFCreateError, EReadError "Stream read error",
// EWriteError "Stream write error").
//
// Positions and counts of the plain data are 32-bit, as in the stored format: a container holds
// less than 2 GiB of plain data. None of these objects may be used by two threads at once (the
// bulk copies use worker threads of their own inside one call).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/codecs.h"
#include "platform/platform.h"

namespace container {

using codecs::Bytes;
using codecs::TECLCompressionLevel;

// Every container failure; what() is always one of the texts of container/errors.h.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// 16-bit open modes of TFileStream and TECLFileStream: the platform file's own, under the names
// this library's users know (platform/platform.h says what each one does). fmCreate creates the
// file, or empties an existing one, for reading and writing; any other mode opens an existing
// file with the access in its low two bits.
using platform::fmCreate;
using platform::fmOpenRead;
using platform::fmOpenReadWrite;
using platform::fmOpenWrite;
using platform::fmShareDenyNone;
using platform::fmShareDenyWrite;
using platform::fmShareExclusive;

// Seek origins (the Origin argument of Seek).
inline constexpr std::uint16_t soFromBeginning = 0;
inline constexpr std::uint16_t soFromCurrent = 1;
inline constexpr std::uint16_t soFromEnd = 2;

// The abstract stream every container class reads from and writes to. Read and Write move as
// many bytes as they can and say how many; ReadBuffer and WriteBuffer demand the full count and
// throw platform::EReadError / platform::EWriteError otherwise.
class TStream {
 public:
  virtual ~TStream() = default;
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  virtual std::int32_t Read(void* Buffer, std::int32_t Count) = 0;
  virtual std::int32_t Write(const void* Buffer, std::int32_t Count) = 0;
  // Returns the new position; a position beyond the end is allowed.
  virtual std::int64_t Seek(std::int64_t Offset, std::uint16_t Origin) = 0;
  // Cuts or extends the stream (extension reads as zero bytes).
  virtual void SetSize(std::int64_t NewSize) = 0;
  // A seek to the end with the position put back.
  virtual std::int64_t Size();

  std::int64_t Position() { return Seek(0, soFromCurrent); }
  void SetPosition(std::int64_t pos) { Seek(pos, soFromBeginning); }
  void ReadBuffer(void* Buffer, std::int32_t Count);
  void WriteBuffer(const void* Buffer, std::int32_t Count);
};

// A file opened by name with a 16-bit open mode (fmCreate creates or empties it,
// platform::fmCreateNew creates it only when nothing has the name; otherwise the
// low two bits give the access). Throws platform::EFOpenError /
// EFCreateError when the file cannot be opened. Owns the file; closes it on destruction.
class TFileStream final : public TStream {
 public:
  TFileStream(const std::string& FileName, std::uint16_t Mode);
  ~TFileStream() override;

  std::int32_t Read(void* Buffer, std::int32_t Count) override;
  std::int32_t Write(const void* Buffer, std::int32_t Count) override;
  std::int64_t Seek(std::int64_t Offset, std::uint16_t Origin) override;
  void SetSize(std::int64_t NewSize) override;
  std::int64_t Size() override;
  // Pushes written data to the disk.
  void Flush();
  const std::string& FileName() const noexcept;

 private:
  std::unique_ptr<platform::FileStream> file_;
};

// A growable stream in memory.
class TMemoryStream final : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(Bytes initial) : data_(std::move(initial)) {}

  std::int32_t Read(void* Buffer, std::int32_t Count) override;
  std::int32_t Write(const void* Buffer, std::int32_t Count) override;
  std::int64_t Seek(std::int64_t Offset, std::uint16_t Origin) override;
  void SetSize(std::int64_t NewSize) override;
  std::int64_t Size() override { return static_cast<std::int64_t>(data_.size()); }

  const Bytes& Data() const noexcept { return data_; }
  Bytes& Data() noexcept { return data_; }

 private:
  Bytes data_;
  std::int64_t position_ = 0;
};

class TECLBaseStream;

// Progress handler: the reporting stream and the percentage done, 0 to 100.
using TECLProgressEvent = std::function<void(TECLBaseStream* Sender, double PercentDone)>;

// The 128-byte container header as held in memory (decoded field by field; the stored layout
// is in container/format.h).
struct TECLStreamHeader {
  std::array<char, 4> signature{};  // "AACS" in a container
  std::int32_t BlockSize = 0;       // plain bytes per block
  std::uint32_t Crc32 = 0;          // checksum of the plain control pattern when encrypted
  std::int32_t NumBlocks = 0;
  float version = 0.0f;
  std::uint8_t compressionLevel = 0;
  std::uint8_t CrcMode = 0;
  std::uint8_t EncMethod = 0;  // non-zero: blocks and control block are encrypted
  std::int32_t CustomHeaderSize = 0;
  std::uint8_t reserved = 0;
  std::array<std::uint8_t, 100> controlBlock{};
};

// One 16-byte block header.
struct TECLHeader {
  std::uint32_t packedSize = 0;    // stored bytes after the header
  std::uint32_t trueSize = 0;      // plain bytes of the block
  std::uint32_t Crc32 = 0;         // block checksum of the plain bytes
  std::uint32_t nextHeaderNo = 0;  // offset of the next block's header
};

// The block table: header and header offset of every block, in chain order. Items and
// Positions always have ItemCount entries.
class TECLHeadersArray {
 public:
  // Sets the number of entries; new entries are zero.
  void SetSize(std::int32_t newSize);
  // Adds one entry at the end.
  void AppendItem(const TECLHeader& value, std::uint32_t pos);

  std::vector<TECLHeader> Items;
  std::vector<std::uint32_t> Positions;
  std::int32_t ItemCount = 0;
};

// A stream wrapper that forwards to the stream it wraps (not owned) and adds the bulk copies
// and the progress event. Modified() tells whether bytes were written or the size changed
// through it.
class TECLBaseStream : public TStream {
 public:
  // Throws Error("TECLBaseStream.Create - Stream = nil.") when `Stream` is null.
  explicit TECLBaseStream(TStream* Stream);

  std::int32_t Read(void* Buffer, std::int32_t Count) override;
  std::int32_t Write(const void* Buffer, std::int32_t Count) override;
  std::int64_t Seek(std::int64_t Offset, std::uint16_t Origin) override;
  void SetSize(std::int64_t NewSize) override;

  // Copies the whole plain data to `Stream` at its position, one block per step. With
  // IgnoreErrors, a damaged block (one that fails to decode, or decodes to the wrong size or
  // checksum) contributes exactly its trueSize bytes: what could be decoded, cut or padded with
  // zero bytes. Both positions are put back afterwards. A container decodes its blocks on
  // Threads() workers (see SetThreads) and writes them in chain order.
  virtual void SaveToStream(TStream& Stream, bool IgnoreErrors = false);
  // Replaces the whole plain data by the content of `Stream`. A container encodes its blocks
  // on Threads() workers and lays them out in chain order, byte for byte as one thread does.
  virtual void LoadFromStream(TStream& Stream);
  // SaveToStream into a new file (created or emptied).
  virtual void SaveToFile(const std::string& FileName, bool IgnoreErrors = false);
  // LoadFromStream from a file opened for reading.
  virtual void LoadFromFile(const std::string& FileName);
  // Writes `Count` bytes of `Source` at the current position (0: the whole source from its
  // start); returns the count.
  std::int64_t CopyFrom(TStream& Source, std::int64_t Count);

  bool Modified() const noexcept { return FModified; }
  void SetModified(bool value) noexcept { FModified = value; }
  const TECLProgressEvent& OnProgress() const noexcept { return FOnProgress; }
  void SetOnProgress(TECLProgressEvent handler) { FOnProgress = std::move(handler); }
  // Chunk size of the bulk copies (the container's BlockSize once a container is open).
  std::int32_t ChunkSize() const noexcept { return FBlockSize; }
  // Worker threads of the bulk copies of a container: 0 (the default) takes
  // DefaultThreadCount of its level, 1 is the sequential copy. Every count writes the same
  // bytes and reports the same progress, from the calling thread.
  std::int32_t Threads() const noexcept { return FThreads; }
  void SetThreads(std::int32_t threads) noexcept { FThreads = threads < 0 ? 0 : threads; }

 protected:
  TECLBaseStream() = default;  // for classes that do not wrap a stream directly
  void ReportProgress(double PercentDone);
  // What every SaveToStream does around `copy`, which moves the `size` plain bytes: both
  // positions saved and put back, progress 0 first and 100 last (silent after a failure while
  // FNoProgress is set), FIgnoreErrors set meanwhile.
  void CopyOut(TStream& Stream, bool IgnoreErrors,
               const std::function<void(std::int64_t size)>& copy);
  // What every LoadFromStream does around `copy`, which moves `size` bytes of Stream in: the
  // plain data emptied, progress 0 first and 100 last, the positions put back on success.
  void CopyIn(TStream& Stream, const std::function<void(std::int64_t size)>& copy);

  std::int32_t FBlockSize = 1048576;
  TECLProgressEvent FOnProgress;
  TStream* FStream = nullptr;
  bool FModified = false;
  bool FIgnoreErrors = false;
  bool FNoProgress = false;
  std::int32_t FThreads = 0;
};

// Adds the compression properties; the defaults describe an uncompressed stream.
class TECLBaseCompressedStream : public TECLBaseStream {
 public:
  ~TECLBaseCompressedStream() override;

  // Size of the stored data.
  virtual std::int64_t PackedSize() { return FPackedSize; }
  // Percent saved by compression (negative when the container is larger than its data).
  virtual double CompressionRate() { return FCompressionRate; }
  TECLCompressionLevel CompressionLevel() const noexcept { return FCompressionLevel; }
  virtual void SetCompressionLevel(TECLCompressionLevel Value) { FCompressionLevel = Value; }
  virtual bool Encrypted() { return false; }
  virtual void SetEncrypted(bool /*Value*/) {}
  // The stream that holds the stored bytes (null when there is none).
  virtual TECLBaseStream* CompressedDataStream() { return nullptr; }
  // Password bytes (UTF-8 here).
  const std::string& Password() const noexcept { return FPassword; }
  void SetPassword(std::string_view value);

 protected:
  using TECLBaseStream::TECLBaseStream;

  std::int64_t FPackedSize = 0;
  TECLCompressionLevel FCompressionLevel = codecs::eclNone;
  double FCompressionRate = 0.0;
  std::string FPassword;  // wiped on destruction
};

// The container over a data stream (not owned). In plain mode (no container header, or level
// eclNone) every operation goes to the data stream unchanged.
class TECLStream final : public TECLBaseCompressedStream {
 public:
  // bCreate false: opens the container the data stream holds (compressLevel and
  // CustomHeaderSize do not matter). bCreate true: empties the data stream and writes a new,
  // empty container at compressLevel (at eclNone: writes nothing, plain data from then on),
  // encrypted when Password is not empty (a negative CustomHeaderSize counts as 0). Throws
  // Error for a null data stream, a missing or wrong password, a header that cannot be
  // written; a damaged header ends in a block error text or a platform error.
  TECLStream(TStream* dataStream, bool bCreate, std::string_view Password,
             TECLCompressionLevel compressLevel, std::int32_t CustomHeaderSize);
  ~TECLStream() override;

  std::int32_t Read(void* Buffer, std::int32_t Count) override;
  std::int32_t Write(const void* Buffer, std::int32_t Count) override;
  std::int64_t Seek(std::int64_t Offset, std::uint16_t Origin) override;
  void SetSize(std::int64_t NewSize) override;
  void SaveToStream(TStream& Stream, bool IgnoreErrors = false) override;
  void LoadFromStream(TStream& Stream) override;
  void SaveToFile(const std::string& FileName, bool IgnoreErrors = false) override;
  void LoadFromFile(const std::string& FileName) override;

  // Size of the data stream.
  std::int64_t PackedSize() override;
  double CompressionRate() override;
  bool Encrypted() override;
  TECLBaseStream* CompressedDataStream() override { return FFile.get(); }
  std::int32_t CustomHeaderSize();

  // Reads the container header and walks the block chain again (done automatically when the
  // data stream was changed through CompressedDataStream). A chain that ends early is cut
  // back to the blocks present, which rewrites the header. Every block header is checked
  // here, once: a table no writer produces fails with the invalid-size text, and is then not
  // kept (no blocks; every later call that reloads fails the same way).
  void LoadHeaders();
  // Reads, decrypts, decodes and checks block `index`; nullopt when its stored bytes are not
  // all in the data stream. While SaveToStream runs with IgnoreErrors, a damaged block is
  // handed back as described there instead of raising its error.
  std::optional<Bytes> LoadBlock(std::int32_t index);

  // The container header and the block table as last read (the header is meaningful only
  // when CompressionLevel() is not eclNone).
  const TECLStreamHeader& Header() const noexcept { return FHeader; }
  const TECLHeadersArray& Headers() const noexcept { return headers; }
  std::int32_t NumBlocks() const noexcept { return headers.ItemCount; }
  std::int32_t BlockSize() const noexcept { return FHeader.BlockSize; }
  // Plain size in container mode (Size() works in both modes).
  std::int32_t TrueSize() const noexcept { return FTrueSize; }

 private:
  void ReloadIfModified();
  void ReadHeaders();
  void CalcCompressionRate();
  void CheckPassword();
  std::int32_t WriteBlocks(const void* Buffer, std::int32_t Count);
  // Reads block `index`'s stored bytes; nullopt when they are not all in the data stream.
  std::optional<Bytes> ReadStoredBytes(std::int32_t index);
  // The same into the start of `stored`, which grows when it is too small; returns the count
  // of bytes read, 0 when they are not all in the data stream.
  std::int32_t ReadStoredInto(std::int32_t index, Bytes& stored);
  // Decrypts, decodes and checks stored bytes; safe to run on several threads at once.
  Bytes DecodeBlock(const TECLHeader& h, Bytes stored, bool ignore_errors) const;
  // Decrypts `stored` in place and decodes it into `plain` (h.trueSize bytes), throwing the
  // block's error when it does not decode to exactly `plain` with the right checksum.
  void DecodeBlockInto(const TECLHeader& h, std::span<std::byte> stored,
                       std::span<std::byte> plain) const;
  // Safe to run on several threads at once.
  Bytes PrepareBufferForWriting(const std::byte* data, std::int32_t count,
                                TECLHeader& header) const;
  void AppendBlock(TECLHeader header, const Bytes& stored);
  void SaveSequential(TStream& Stream);
  void SaveInParallel(TStream& Stream, bool IgnoreErrors, std::int32_t threads);
  void LoadInParallel(TStream& Stream, std::int32_t threads);
  std::int32_t BulkThreads() const;
  void SaveHeader();
  bool PlainMode() const noexcept { return FCompressionLevel == codecs::eclNone; }
  std::uint32_t ChainStart() const noexcept;

  std::unique_ptr<TECLBaseStream> FFile;
  TECLHeadersArray headers;
  std::int32_t FTrueSize = 0;
  std::int32_t FCurrentHeader = 0;
  std::int64_t FCurrentPos = 0;
  TECLStreamHeader FHeader;
};

// A container stream that delegates to its own TECLStream and can refuse writing.
class TECLAdvCompressedStream : public TECLBaseCompressedStream {
 public:
  ~TECLAdvCompressedStream() override;

  std::int32_t Read(void* Buffer, std::int32_t Count) override;
  // Throws Error("TECLAdvCompressedStream.Write - file is in read only mode.") when read-only.
  std::int32_t Write(const void* Buffer, std::int32_t Count) override;
  std::int64_t Seek(std::int64_t Offset, std::uint16_t Origin) override;
  // Throws Error("TECLAdvCompressedStream.SetSize - file is in read only mode.") when read-only.
  void SetSize(std::int64_t NewSize) override;
  void SaveToStream(TStream& Stream, bool IgnoreErrors = false) override;
  // Throws Error("TECLAdvCompressedStream.LoadFromStream - file is in read only mode.") when
  // read-only.
  void LoadFromStream(TStream& Stream) override;
  void SaveToFile(const std::string& FileName, bool IgnoreErrors = false) override;
  void LoadFromFile(const std::string& FileName) override;

  std::int64_t PackedSize() override;
  double CompressionRate() override;
  bool Encrypted() override;
  TECLBaseStream* CompressedDataStream() override;
  std::int32_t CustomHeaderSize();
  bool ReadOnly() const noexcept { return bReadOnly; }

  // The container doing the work: header, block table, LoadHeaders and LoadBlock. Throws
  // Error("TECLFileStream - the file is closed after a failed re-pack.") when there is none.
  TECLStream& Container();

 protected:
  TECLAdvCompressedStream() = default;

  bool bReadOnly = false;
  std::unique_ptr<TECLStream> cStream;
};

// A container file. Mode is a 16-bit open mode: fmCreate (0xFF00) creates a new,
// empty container at compressLevel (encrypted when Password is not empty, with a custom header
// area of CustomHeaderSize bytes); any other mode opens the container the file holds (or plain
// data), read-only when neither write access nor fmCreate is asked for.
//
// Writing CompressionLevel or Encrypted re-packs the file: it is renamed to its name + ".bak",
// rebuilt from the old plain data, and the ".bak" file is deleted. If the rename fails the file
// is left as it was and reopened. If a later step fails, the ".bak" file keeps the old data,
// the partly written new file is removed, and this object is closed: every further operation
// but destruction throws Error("TECLFileStream - the file is closed after a failed re-pack.").
class TECLFileStream final : public TECLAdvCompressedStream {
 public:
  TECLFileStream(const std::string& FileName, std::uint16_t Mode, std::string_view Password,
                 TECLCompressionLevel compressLevel, std::int32_t CustomHeaderSize);
  ~TECLFileStream() override;

  void SetCompressionLevel(TECLCompressionLevel Value) override;
  void SetEncrypted(bool Value) override;

  const std::string& FileName() const noexcept { return FFileName; }
  std::uint16_t Mode() const noexcept { return FMode; }

 private:
  enum class Repack { kLevel, kEncryption };
  void RepackFile(TECLCompressionLevel level, bool encrypt, Repack kind);
  void Reopen(std::uint16_t mode, std::string_view password);

  std::unique_ptr<TFileStream> fStream;
  std::uint16_t FMode = 0;
  std::string FFileName;
};

// Worker threads for the bulk copies of a container at `level` when none were set: the
// machine's cores, fewer when the working memory of that many workers (a PPM model each, up to
// 100 MiB at ppmMax, and a few blocks) would not fit the memory the machine has available.
// At least 1.
std::int32_t DefaultThreadCount(TECLCompressionLevel level);

// True when FileName is an "AACS" container of at least 128 bytes whose EncMethod is non-zero,
// or an "EHFS" stream of at least 128 bytes whose byte 8 is non-zero. False for a missing
// file; a file that exists but cannot be opened throws the platform's open error.
bool IsEncryptedContainer(const std::string& FileName);

}  // namespace container
