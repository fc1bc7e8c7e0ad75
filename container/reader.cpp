// Opening a container and reading its plain data: the header, the password check, the chain
// walk with its repair, block decoding, Read, Seek and the encrypted-container test.
//
// Everything read from the data stream is untrusted, and all of it is checked in one place:
// LoadHeaders refuses a header or block table that no writer produces (see ValidBlock), so
// that reading, writing and resizing can rely on the table. A block is never allocated for
// more than the data stream holds (stored bytes) or more than its trueSize, itself at most
// BlockSize, plus one codec growth step (plain bytes).
#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <limits>

#include <cryptopp/misc.h>

#include "container/ECLCipher.h"
#include "container/ECLStreams.h"
#include "container/errors.h"
#include "container/format.h"
#include "worker_pool.h"
#include "platform/platform.h"

namespace container {
namespace {

constexpr std::int32_t kPlainBlockSize = 1048576;
using format::kMaxPlainSize;

bool HasSignature(const std::array<char, 4>& sig, const std::array<char, 4>& want) {
  return sig == want;
}

// The rules every block header of the chain must meet; `pos` is its offset and `previous` the
// block before it in the chain (null for the first). The stored bytes lie between the header
// and the link, so links only move forward and a chain cannot loop; a block holds 1 to
// BlockSize plain bytes and every block but the last exactly BlockSize, so block i starts at
// i * BlockSize of the plain data and the table has as many entries as the plain size needs.
bool ValidBlock(const TECLHeader& h, std::int64_t pos, const TECLHeader* previous,
                std::int32_t block_size) {
  const std::int64_t data_end = pos + static_cast<std::int64_t>(format::kBlockHeaderSize) +
                                static_cast<std::int64_t>(h.packedSize);
  return h.packedSize > 0 &&
         h.packedSize <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) &&
         static_cast<std::int64_t>(h.nextHeaderNo) >= data_end && h.trueSize > 0 &&
         h.trueSize <= static_cast<std::uint32_t>(block_size) &&
         (previous == nullptr || previous->trueSize == static_cast<std::uint32_t>(block_size));
}

}  // namespace

TECLStream::TECLStream(TStream* dataStream, bool bCreate, std::string_view Password,
                       TECLCompressionLevel compressLevel, std::int32_t CustomHeaderSize) {
  FBlockSize = kPlainBlockSize;
  FNoProgress = false;
  if (dataStream == nullptr) throw Error(errors::kStreamCreateNil);
  FStream = dataStream;
  FFile = std::make_unique<TECLBaseStream>(dataStream);
  FCompressionLevel = compressLevel;
  if (bCreate) {
    if (compressLevel != codecs::eclNone) {
      FHeader = TECLStreamHeader{};
      FHeader.signature = format::kSignature;
      FHeader.BlockSize = codecs::BlockSizeForLevel(compressLevel);
      FHeader.NumBlocks = 0;
      FHeader.CustomHeaderSize = std::max(CustomHeaderSize, 0);
      if (!Password.empty()) {
        FHeader.EncMethod = 1;
        std::memcpy(FHeader.controlBlock.data(), format::kControlPattern.data(),
                    format::kControlBlockSize);
        FHeader.Crc32 = codecs::ECLCrc32(0, FHeader.controlBlock.data(),
                                         static_cast<std::int32_t>(format::kControlBlockSize));
        TCipher_Rijndael cipher(Password);
        cipher.EncodeBuffer(FHeader.controlBlock.data(), FHeader.controlBlock.data(),
                            format::kControlBlockSize);
      }
      FHeader.version = std::bit_cast<float>(format::kVersionBits);
      FHeader.compressionLevel = compressLevel;
      FFile->SetSize(0);
      FFile->SetPosition(0);
      const auto bytes = format::EncodeHeader(FHeader);
      if (FFile->Write(bytes.data(), static_cast<std::int32_t>(bytes.size())) <
          static_cast<std::int32_t>(format::kHeaderSize))
        throw Error(errors::kCreateWriteHeader);
    } else {
      FFile->SetSize(0);
    }
  }
  SetPassword(Password);
  FFile->SetPosition(0);
  FTrueSize = 0;
  LoadHeaders();
  FCurrentHeader = 0;
  FCurrentPos = 0;
  FNoProgress = false;
  FBlockSize = FHeader.BlockSize;
}

TECLStream::~TECLStream() = default;

std::uint32_t TECLStream::ChainStart() const noexcept {
  return static_cast<std::uint32_t>(format::kHeaderSize) +
         static_cast<std::uint32_t>(std::max(FHeader.CustomHeaderSize, 0));
}

void TECLStream::ReloadIfModified() {
  if (FFile->Modified()) LoadHeaders();
}

void TECLStream::CheckPassword() {
  if (FPassword.empty()) throw Error(errors::kNoPassword);
  // Decrypt a copy: the header held in memory stays equal to the stored one.
  std::array<std::uint8_t, format::kControlBlockSize> plain{};
  TCipher_Rijndael cipher(FPassword);
  cipher.DecodeBuffer(FHeader.controlBlock.data(), plain.data(), plain.size());
  const std::uint32_t crc =
      codecs::ECLCrc32(0, plain.data(), static_cast<std::int32_t>(plain.size()));
  CryptoPP::SecureWipeBuffer(plain.data(), plain.size());
  if (crc != FHeader.Crc32) throw Error(errors::kInvalidPassword);
}

void TECLStream::LoadHeaders() {
  FFile->SetModified(false);
  try {
    ReadHeaders();
  } catch (...) {
    // A refused table is not kept: the stream holds no blocks, and every later call that
    // reloads fails the same way until the data stream is sound again.
    headers.SetSize(0);
    FTrueSize = 0;
    FFile->SetModified(true);
    throw;
  }
}

void TECLStream::ReadHeaders() {
  const std::int64_t saved_pos = FFile->Position();
  FPackedSize = 0;
  FFile->SetPosition(0);
  const std::int64_t size = FFile->Size();

  bool container = false;
  if (size >= static_cast<std::int64_t>(format::kHeaderSize)) {
    format::HeaderBytes bytes{};
    FFile->ReadBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    FHeader = format::DecodeHeader(bytes);
    container = HasSignature(FHeader.signature, format::kSignature);
  }
  if (!container) {
    FTrueSize = static_cast<std::int32_t>(std::min(size, kMaxPlainSize));
    FFile->SetPosition(saved_pos);
    FCompressionLevel = codecs::eclNone;
    headers.SetSize(0);
    CalcCompressionRate();
    return;
  }

  // Sizes every later step divides by or allocates from.
  if (FHeader.BlockSize <= 0 || FHeader.BlockSize > format::kMaxBlockSize ||
      FHeader.CustomHeaderSize < 0)
    throw Error(errors::kLoadBlockInvalidSize);
  if (FHeader.EncMethod != 0) CheckPassword();

  headers.SetSize(0);
  FCompressionLevel = static_cast<TECLCompressionLevel>(FHeader.compressionLevel);
  FTrueSize = 0;
  std::int64_t true_size = 0;
  std::int64_t pos = ChainStart();
  for (std::int32_t i = 0; i < FHeader.NumBlocks; ++i) {
    if (size - pos < static_cast<std::int64_t>(format::kBlockHeaderSize)) {
      // The chain ends early (a write was cut off): keep the blocks present. The data stream
      // is cut, never extended, so a link far past the end cannot make it grow.
      if (pos < size) FFile->SetSize(pos);
      FHeader.NumBlocks = i;
      SaveHeader();
      break;
    }
    format::BlockHeaderBytes bytes{};
    FFile->SetPosition(pos);
    FFile->ReadBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    const TECLHeader h = format::DecodeBlockHeader(bytes);
    const TECLHeader* previous = i == 0 ? nullptr : &headers.Items.back();
    if (!ValidBlock(h, pos, previous, FHeader.BlockSize))
      throw Error(errors::kLoadBlockInvalidSize);
    true_size += h.trueSize;
    if (true_size > kMaxPlainSize) throw Error(errors::kLoadBlockInvalidSize);
    headers.AppendItem(h, static_cast<std::uint32_t>(pos));
    FTrueSize = static_cast<std::int32_t>(true_size);
    pos = h.nextHeaderNo;
  }
  FFile->SetPosition(saved_pos);
  CalcCompressionRate();
}

void TECLStream::CalcCompressionRate() {
  if (PlainMode()) {
    FPackedSize = FTrueSize;
    FCompressionRate = 0;
    FHeader.BlockSize = kPlainBlockSize;
    return;
  }
  std::int64_t packed = static_cast<std::int64_t>(format::kHeaderSize);
  for (std::int32_t i = 0; i < headers.ItemCount; ++i)
    packed += headers.Items[static_cast<std::size_t>(i)].packedSize;
  FPackedSize = packed;
  if (FTrueSize > 0) {
    FCompressionRate =
        (1.0 - static_cast<double>(FPackedSize) / static_cast<double>(FTrueSize)) * 100.0;
  } else {
    FPackedSize = FTrueSize;
    FCompressionRate = 0;
  }
}

std::optional<Bytes> TECLStream::LoadBlock(std::int32_t index) {
  if (index < 0 || index >= headers.ItemCount) return std::nullopt;
  auto stored = ReadStoredBytes(index);
  if (!stored) return std::nullopt;
  return DecodeBlock(headers.Items[static_cast<std::size_t>(index)], std::move(*stored),
                     FIgnoreErrors);
}

std::optional<Bytes> TECLStream::ReadStoredBytes(std::int32_t index) {
  Bytes stored;
  if (ReadStoredInto(index, stored) == 0) return std::nullopt;
  return stored;
}

std::int32_t TECLStream::ReadStoredInto(std::int32_t index, Bytes& stored) {
  // LoadHeaders checked the entry: 0 < packedSize < 2 GiB and 0 < trueSize <= BlockSize.
  const TECLHeader& h = headers.Items[static_cast<std::size_t>(index)];
  const std::int64_t pos = headers.Positions[static_cast<std::size_t>(index)];
  // Stored bytes cut off by the end of the data stream: not an error here, and nothing is
  // allocated for them.
  const std::int64_t data_pos = pos + static_cast<std::int64_t>(format::kBlockHeaderSize);
  if (data_pos + h.packedSize > FFile->Size()) return 0;
  const auto packed_size = static_cast<std::int32_t>(h.packedSize);
  if (stored.size() < h.packedSize) stored.resize(h.packedSize);
  FFile->SetPosition(data_pos);
  if (FFile->Read(stored.data(), packed_size) < packed_size) return 0;
  return packed_size;
}

Bytes TECLStream::DecodeBlock(const TECLHeader& h, Bytes stored, bool ignore_errors) const {
  if (!ignore_errors) {
    Bytes plain(h.trueSize);
    DecodeBlockInto(h, stored, plain);
    return plain;
  }
  if (FHeader.EncMethod != 0) {
    TCipher_Rijndael cipher(FPassword);
    cipher.DecodeBuffer(stored.data(), stored.data(), stored.size());
  }
  // Recovery: whatever could be decoded, cut or padded with zero bytes to the block's size,
  // so that every later block keeps its place in the plain data. A wrong size or checksum
  // is as much damage as a stream the codec gave up on.
  Bytes plain;
  (void)codecs::DecompressBuffer(stored, FCompressionLevel, static_cast<std::int32_t>(h.trueSize),
                                 true, plain);
  plain.resize(h.trueSize);
  return plain;
}

void TECLStream::DecodeBlockInto(const TECLHeader& h, std::span<std::byte> stored,
                                 std::span<std::byte> plain) const {
  if (FHeader.EncMethod != 0) {
    TCipher_Rijndael cipher(FPassword);
    cipher.DecodeBuffer(stored.data(), stored.data(), stored.size());
  }
  const std::int64_t decoded = codecs::DecompressInto(stored, FCompressionLevel, plain);
  if (decoded < 0) throw Error(errors::kLoadBlockDecompression);
  if (decoded != static_cast<std::int64_t>(plain.size())) throw Error(errors::kLoadBlockInvalidSize);
  if (codecs::ECLCrc32(0, plain) != h.Crc32) throw Error(errors::kLoadBlockCrc);
}

std::int32_t TECLStream::Read(void* Buffer, std::int32_t Count) {
  ReloadIfModified();
  ReportProgress(0);
  if (PlainMode()) {
    const std::int32_t n = FFile->Read(Buffer, Count);
    ReportProgress(100);
    return n;
  }
  if (FCurrentPos > FTrueSize) return 0;
  const std::int32_t block_size = FHeader.BlockSize;
  if (FCurrentPos < FTrueSize) FCurrentHeader = static_cast<std::int32_t>(FCurrentPos / block_size);
  const std::int32_t blocks_left = std::max(headers.ItemCount - FCurrentHeader, 1);
  auto* out = static_cast<std::byte*>(Buffer);
  std::int32_t delivered = 0;
  double progress = 0;
  while (FCurrentPos < FTrueSize && delivered < Count) {
    ReportProgress(progress);
    const auto block = LoadBlock(FCurrentHeader);
    if (!block) return delivered;
    // The block holds exactly its trueSize bytes, and the table checked at opening puts the
    // current position inside it.
    const std::int64_t off = FCurrentPos % block_size;
    const auto in_block = static_cast<std::int64_t>(block->size());
    const auto n =
        static_cast<std::int32_t>(std::min<std::int64_t>(in_block - off, Count - delivered));
    std::memcpy(out + delivered, block->data() + off, static_cast<std::size_t>(n));
    delivered += n;
    FCurrentPos += n;
    if (delivered < Count) ++FCurrentHeader;
    progress += 100.0 / blocks_left;
  }
  ReportProgress(100);
  return delivered;
}

std::int64_t TECLStream::Seek(std::int64_t Offset, std::uint16_t Origin) {
  ReloadIfModified();
  if (PlainMode()) return FFile->Seek(Offset, Origin);
  std::int64_t pos = Offset;
  if (Origin == soFromCurrent) pos = FCurrentPos + Offset;
  if (Origin == soFromEnd) pos = FTrueSize + Offset;
  // Positions are 32-bit like the plain size; beyond the end is allowed.
  pos = std::min(pos, kMaxPlainSize);
  if (pos <= 0) {
    pos = 0;
    FCurrentHeader = 0;
  } else {
    FCurrentHeader = FTrueSize == 0 ? 0 : static_cast<std::int32_t>(pos / FHeader.BlockSize);
  }
  FCurrentPos = pos;
  return pos;
}

void TECLStream::SaveToStream(TStream& Stream, bool IgnoreErrors) {
  ReloadIfModified();
  const std::int32_t threads = BulkThreads();
  // Each chunk of the bulk copy is one block only while the chunk size is BlockSize.
  if (PlainMode() || FBlockSize != FHeader.BlockSize) {
    TECLBaseStream::SaveToStream(Stream, IgnoreErrors);
  } else if (threads > 1 && headers.ItemCount > 1) {
    SaveInParallel(Stream, IgnoreErrors, threads);
  } else if (IgnoreErrors) {
    TECLBaseStream::SaveToStream(Stream, IgnoreErrors);
  } else {
    SaveSequential(Stream);
  }
}

// The sequential copy's steps and events, with one buffer for the stored bytes and one for the
// plain bytes reused for every block: each block is decoded straight into the buffer that is
// written, with nothing zero-filled or copied on the way.
void TECLStream::SaveSequential(TStream& Stream) {
  CopyOut(Stream, false, [&](std::int64_t size) {
    Bytes stored;
    Bytes plain(static_cast<std::size_t>(FHeader.BlockSize));
    std::int64_t pos = 0;
    for (std::int32_t index = 0; index < headers.ItemCount; ++index) {
      const TECLHeader& h = headers.Items[static_cast<std::size_t>(index)];
      FNoProgress = true;
      const std::int32_t packed = ReadStoredInto(index, stored);
      if (packed == 0) throw platform::EReadError(platform::kReadErrorText);
      const std::span<std::byte> block(plain.data(), h.trueSize);
      DecodeBlockInto(h, std::span<std::byte>(stored.data(), static_cast<std::size_t>(packed)),
                      block);
      Stream.WriteBuffer(block.data(), static_cast<std::int32_t>(block.size()));
      FNoProgress = false;
      pos += static_cast<std::int64_t>(block.size());
      ReportProgress(static_cast<double>(pos) * 100.0 / static_cast<double>(size));
    }
  });
}

// The sequential copy's steps, with the blocks decoded, decrypted and checked on `threads`
// workers: the calling thread reads the stored bytes, and writes and reports the blocks in
// chain order, at most threads + 1 of them in flight. The first failing block in chain order
// raises its error after every block before it was written, and nothing after it is written.
void TECLStream::SaveInParallel(TStream& Stream, bool IgnoreErrors, std::int32_t threads) {
  CopyOut(Stream, IgnoreErrors, [&](std::int64_t size) {
    const std::int32_t blocks = headers.ItemCount;
    WorkerPool pool(threads);
    std::deque<std::future<std::optional<Bytes>>> pending;
    std::exception_ptr read_failure;  // raised once the blocks before it are written
    std::int32_t next = 0;
    std::int64_t pos = 0;
    for (std::int32_t index = 0; index < blocks; ++index) {
      while (!read_failure && next < blocks &&
             pending.size() < static_cast<std::size_t>(threads) + 1) {
        std::optional<Bytes> stored;
        try {
          stored = ReadStoredBytes(next);
        } catch (...) {
          read_failure = std::current_exception();
          break;
        }
        if (!stored) {
          // Cut off by the end of the data stream: the sequential copy stops there with a
          // short read, so this is the last block looked at.
          std::promise<std::optional<Bytes>> none;
          none.set_value(std::nullopt);
          pending.push_back(none.get_future());
          next = blocks;
          break;
        }
        const TECLHeader h = headers.Items[static_cast<std::size_t>(next)];
        pending.push_back(pool.Submit([this, h, data = std::move(*stored), IgnoreErrors]() mutable {
          return std::optional<Bytes>(DecodeBlock(h, std::move(data), IgnoreErrors));
        }));
        ++next;
      }
      FNoProgress = true;
      if (pending.empty()) std::rethrow_exception(read_failure);
      const std::optional<Bytes> block = pending.front().get();
      pending.pop_front();
      if (!block) throw platform::EReadError(platform::kReadErrorText);
      Stream.WriteBuffer(block->data(), static_cast<std::int32_t>(block->size()));
      FNoProgress = false;
      pos += static_cast<std::int64_t>(block->size());
      ReportProgress(static_cast<double>(pos) * 100.0 / static_cast<double>(size));
    }
  });
}

void TECLStream::SaveToFile(const std::string& FileName, bool IgnoreErrors) {
  ReloadIfModified();
  TECLBaseStream::SaveToFile(FileName, IgnoreErrors);
}

std::int64_t TECLStream::PackedSize() {
  ReloadIfModified();
  return FFile->Size();
}

double TECLStream::CompressionRate() {
  ReloadIfModified();
  CalcCompressionRate();
  return FCompressionRate;
}

bool TECLStream::Encrypted() {
  ReloadIfModified();
  return !PlainMode() && FHeader.EncMethod != 0;
}

std::int32_t TECLStream::CustomHeaderSize() {
  ReloadIfModified();
  return FHeader.CustomHeaderSize;
}

bool IsEncryptedContainer(const std::string& FileName) {
  if (!platform::FileExists(FileName)) return false;
  TFileStream file(FileName, fmOpenRead | fmShareDenyNone);
  const std::int64_t size = file.Size();
  if (size < 4) return false;
  std::array<char, 4> sig{};
  file.ReadBuffer(sig.data(), 4);
  file.SetPosition(0);
  std::size_t flag_offset = 0;
  if (sig == format::kSignature)
    flag_offset = format::kEncMethodOffset;
  else if (sig == format::kEhfsSignature)
    flag_offset = format::kEhfsEncryptedOffset;
  else
    return false;
  if (size < static_cast<std::int64_t>(format::kHeaderSize)) return false;
  format::HeaderBytes bytes{};
  file.ReadBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  return bytes[flag_offset] != std::byte{0};
}

}  // namespace container
