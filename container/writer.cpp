// Writing into a container: block encoding, Write with in-place rewrites and relinking,
// SetSize both ways, and the bulk loads. Each completed call leaves the data stream holding a
// whole, readable container: blocks first, header last.
#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <limits>

#include "container/ECLCipher.h"
#include "container/ECLStreams.h"
#include "container/errors.h"
#include "container/format.h"
#include "worker_pool.h"
#include "platform/platform.h"

namespace container {
namespace {

using format::kMaxPlainSize;

std::size_t Index(std::int64_t i) { return static_cast<std::size_t>(i); }

// The offset just past a block stored at `header_pos`. Offsets are 32-bit: a block that would
// end beyond 4 GiB (a crafted link far out, or a container grown that large) cannot be linked,
// and the data stream is refused the write before anything is written.
std::uint32_t LinkAfter(std::uint32_t header_pos, std::uint32_t packed_size) {
  const std::uint64_t end = std::uint64_t{header_pos} + format::kBlockHeaderSize + packed_size;
  if (end > std::numeric_limits<std::uint32_t>::max())
    throw platform::EWriteError(platform::kWriteErrorText);
  return static_cast<std::uint32_t>(end);
}

}  // namespace

void TECLStream::SaveHeader() {
  const auto bytes = format::EncodeHeader(FHeader);
  FFile->SetPosition(0);
  FFile->WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

Bytes TECLStream::PrepareBufferForWriting(const std::byte* data, std::int32_t count,
                                          TECLHeader& header) const {
  header.trueSize = static_cast<std::uint32_t>(count);
  header.Crc32 = codecs::ECLCrc32(0, data, count);
  Bytes stored;
  if (!codecs::CompressBuffer(std::span(data, static_cast<std::size_t>(count)),
                              FCompressionLevel, stored))
    throw Error(errors::kPrepareCompression);
  header.packedSize = static_cast<std::uint32_t>(stored.size());
  if (FHeader.EncMethod != 0) {
    TCipher_Rijndael cipher(FPassword);
    cipher.EncodeBuffer(stored.data(), stored.data(), stored.size());
  }
  return stored;
}

std::int32_t TECLStream::Write(const void* Buffer, std::int32_t Count) {
  ReloadIfModified();
  ReportProgress(0);
  if (PlainMode()) {
    const std::int32_t n = FFile->Write(Buffer, Count);
    // Our own write: plain data that happens to begin like a container header must not
    // switch this stream into container mode on the next call.
    FFile->SetModified(false);
    ReportProgress(100);
    return n;
  }
  if (Count <= 0) return 0;
  const std::int64_t p = FCurrentPos;
  if (p + Count > kMaxPlainSize) return 0;  // the format holds less than 2 GiB
  try {
    return WriteBlocks(Buffer, Count);
  } catch (...) {
    // The table in memory may already count blocks that never reached the data stream; the
    // next call reads back what the data stream holds instead of linking from such entries.
    FCurrentPos = p;
    FFile->SetModified(true);
    throw;
  }
}

std::int32_t TECLStream::WriteBlocks(const void* Buffer, std::int32_t Count) {
  const std::int64_t p = FCurrentPos;
  if (p > FTrueSize) {
    Seek(0, soFromBeginning);
    SetSize(p);
    Seek(p, soFromBeginning);
    if (FCurrentPos != p) return 0;
  }

  const std::int64_t block_size = FHeader.BlockSize;
  const std::int64_t start = FCurrentPos;
  const std::int64_t first = start / block_size;
  const std::int64_t last_pos = start + Count - 1;
  const std::int64_t last = last_pos / block_size;
  const std::int64_t old_last = headers.ItemCount - 1;
  bool relink = false;
  if (last > old_last) {
    relink = true;
    headers.SetSize(static_cast<std::int32_t>(last + 1));
  }
  if (FTrueSize <= 0) headers.Positions[0] = ChainStart();
  const std::int32_t blocks = std::max(headers.ItemCount - FCurrentHeader, 1);
  double progress = 0;
  if (start + Count > FTrueSize) FTrueSize = static_cast<std::int32_t>(start + Count);
  FCurrentPos += Count;

  const auto* in = static_cast<const std::byte*>(Buffer);
  auto& items = headers.Items;
  std::vector<Bytes> stored;  // every re-encoded block, written once all are ready
  std::int64_t j = first;
  for (; j <= headers.ItemCount - 1 && (relink || j <= last); ++j) {
    ReportProgress(progress);
    Bytes block;
    if ((relink && j <= old_last) || !relink) {
      if (auto current = LoadBlock(static_cast<std::int32_t>(j))) block = std::move(*current);
    }
    block.resize(Index(block_size));  // what could not be read counts as zero bytes
    if (j <= last) {
      const std::int64_t block_start = j * block_size;
      const std::int64_t from = std::max(start, block_start);
      const std::int64_t to = j == last ? last_pos : block_start + block_size - 1;
      std::memcpy(block.data() + (from - block_start), in + (from - start),
                  Index(to - from + 1));
    }
    TECLHeader& item = items[Index(j)];
    const std::uint32_t old_packed = item.packedSize;
    const bool is_last = j == headers.ItemCount - 1;
    const std::int64_t rem = FTrueSize % block_size;
    const std::int64_t true_size = is_last && rem > 0 ? rem : block_size;
    stored.push_back(PrepareBufferForWriting(block.data(), static_cast<std::int32_t>(true_size),
                                             item));
    const std::uint32_t link_base =
        j == 0 ? headers.Positions[0] : items[Index(j - 1)].nextHeaderNo;
    if (item.packedSize > old_packed) relink = true;
    if (is_last || relink) item.nextHeaderNo = LinkAfter(link_base, item.packedSize);
    progress += 100.0 / blocks;
  }
  const std::int64_t last_handled = j - 1;
  if (relink)
    for (std::int32_t i = 1; i < headers.ItemCount; ++i)
      headers.Positions[Index(i)] = items[Index(i - 1)].nextHeaderNo;

  for (std::int64_t k = first; k <= last_handled; ++k) {
    ReportProgress(progress);
    const auto header_bytes = format::EncodeBlockHeader(items[Index(k)]);
    const Bytes& data = stored[Index(k - first)];
    FFile->SetPosition(headers.Positions[Index(k)]);
    FFile->WriteBuffer(header_bytes.data(), static_cast<std::int32_t>(header_bytes.size()));
    FFile->WriteBuffer(data.data(), static_cast<std::int32_t>(data.size()));
  }
  FHeader.NumBlocks = headers.ItemCount;
  SaveHeader();
  stored.clear();
  CalcCompressionRate();
  ReportProgress(100);
  FFile->SetModified(false);
  return Count;
}

void TECLStream::SetSize(std::int64_t NewSize) {
  ReloadIfModified();
  if (PlainMode()) {
    if (NewSize != FFile->Size()) FFile->SetSize(NewSize);
    FFile->SetModified(false);
    return;
  }
  NewSize = std::max<std::int64_t>(NewSize, 0);
  if (NewSize == FTrueSize) return;
  if (NewSize > FTrueSize) {
    const std::int64_t ext = NewSize - FTrueSize;
    if (NewSize > kMaxPlainSize) throw Error(errors::SetSizeExtend(NewSize, ext));
    Seek(0, soFromEnd);
    // Zero bytes go in block-aligned pieces: each block is encoded once and only one block's
    // worth of zeros is held.
    const std::int32_t block_size = FHeader.BlockSize;
    const bool was_quiet = FNoProgress;
    FNoProgress = true;
    std::int64_t written = 0;
    try {
      Bytes zeros(static_cast<std::size_t>(block_size));
      while (written < ext) {
        const std::int64_t room = block_size - FCurrentPos % block_size;
        const auto n = static_cast<std::int32_t>(std::min(room, ext - written));
        const std::int32_t done = Write(zeros.data(), n);
        written += done;
        if (done < n) break;
      }
    } catch (...) {
      FNoProgress = was_quiet;
      throw;
    }
    FNoProgress = was_quiet;
    if (written < ext) throw Error(errors::SetSizeExtend(NewSize, ext));
  } else {
    try {
      const std::int32_t block_size = FHeader.BlockSize;
      const auto index = static_cast<std::int32_t>(NewSize / block_size);
      const auto rem = static_cast<std::int32_t>(NewSize % block_size);
      Bytes stored;
      std::int32_t count = index;
      if (rem > 0) {
        Bytes content;
        if (auto block = LoadBlock(index)) content = std::move(*block);
        content.resize(std::max(content.size(), static_cast<std::size_t>(rem)));
        TECLHeader& item = headers.Items[Index(index)];
        stored = PrepareBufferForWriting(content.data(), rem, item);
        item.nextHeaderNo = LinkAfter(headers.Positions[Index(index)], item.packedSize);
        count = index + 1;
      }
      FHeader.NumBlocks = count;
      headers.SetSize(count);
      SaveHeader();
      if (rem > 0) {
        const std::uint32_t offset = headers.Positions[Index(index)];
        TECLHeader& item = headers.Items[Index(index)];
        FFile->SetSize(offset);
        const auto header_bytes = format::EncodeBlockHeader(item);
        FFile->SetPosition(offset);
        FFile->WriteBuffer(header_bytes.data(), static_cast<std::int32_t>(header_bytes.size()));
        FFile->WriteBuffer(stored.data(), static_cast<std::int32_t>(stored.size()));
      }
    } catch (...) {
      // The entry of the new last block may have changed in memory only: read the table
      // back from the data stream on the next call.
      FFile->SetModified(true);
      throw;
    }
    FTrueSize = static_cast<std::int32_t>(NewSize);
    if (FCurrentPos > NewSize) FCurrentPos = NewSize;
    CalcCompressionRate();
  }
  FFile->SetModified(false);
}

void TECLStream::LoadFromStream(TStream& Stream) {
  ReloadIfModified();
  const std::int32_t threads = BulkThreads();
  // Each chunk of the bulk copy is one block only while the chunk size is BlockSize.
  if (PlainMode() || threads <= 1 || FBlockSize != FHeader.BlockSize) {
    TECLBaseStream::LoadFromStream(Stream);
    return;
  }
  LoadInParallel(Stream, threads);
}

namespace {

struct EncodedBlock {
  TECLHeader header;
  Bytes stored;
};

}  // namespace

// The sequential copy's steps, with the blocks compressed, encrypted and checksummed on
// `threads` workers: the calling thread reads the chunks, and appends and reports the blocks in
// chain order exactly as Write appends them one by one, at most threads + 1 in flight. The
// first failing block in chain order raises its error after every block before it was
// written, and nothing after it is written.
void TECLStream::LoadInParallel(TStream& Stream, std::int32_t threads) {
  CopyIn(Stream, [&](std::int64_t size) {
    WorkerPool pool(threads);
    struct Pending {
      std::future<EncodedBlock> block;
      std::int64_t chunk_end;  // Stream's position once the chunk was read
    };
    std::deque<Pending> pending;
    std::exception_ptr read_failure;  // raised once the blocks before it are written
    std::int64_t read_pos = Stream.Position();
    while (read_pos < size || !pending.empty()) {
      while (!read_failure && read_pos < size &&
             pending.size() < static_cast<std::size_t>(threads) + 1) {
        const auto n =
            static_cast<std::int32_t>(std::min<std::int64_t>(size - read_pos, FBlockSize));
        Bytes chunk(static_cast<std::size_t>(n));
        try {
          Stream.ReadBuffer(chunk.data(), n);
        } catch (...) {
          read_failure = std::current_exception();
          break;
        }
        read_pos = Stream.Position();
        pending.push_back({pool.Submit([this, data = std::move(chunk)] {
                             EncodedBlock encoded;
                             encoded.stored = PrepareBufferForWriting(
                                 data.data(), static_cast<std::int32_t>(data.size()),
                                 encoded.header);
                             return encoded;
                           }),
                           read_pos});
      }
      FNoProgress = true;
      if (pending.empty()) std::rethrow_exception(read_failure);
      Pending next = std::move(pending.front());
      pending.pop_front();
      try {
        const EncodedBlock block = next.block.get();
        AppendBlock(block.header, block.stored);
      } catch (...) {
        // As after a failed Write: the stopped copy read that chunk, and the table is read
        // back from the data stream on the next call.
        Stream.SetPosition(next.chunk_end);
        FFile->SetModified(true);
        throw;
      }
      FNoProgress = false;
      ReportProgress(static_cast<double>(next.chunk_end) * 100.0 / static_cast<double>(size));
    }
  });
}

// What Write does for a block-aligned chunk at the end of the plain data: the block goes where
// the last block's link points, and the header is saved.
void TECLStream::AppendBlock(TECLHeader header, const Bytes& stored) {
  const std::int32_t index = headers.ItemCount;
  const std::uint32_t pos = index == 0 ? ChainStart() : headers.Items.back().nextHeaderNo;
  header.nextHeaderNo = LinkAfter(pos, header.packedSize);
  try {
    const auto header_bytes = format::EncodeBlockHeader(header);
    FFile->SetPosition(pos);
    FFile->WriteBuffer(header_bytes.data(), static_cast<std::int32_t>(header_bytes.size()));
    FFile->WriteBuffer(stored.data(), static_cast<std::int32_t>(stored.size()));
    headers.AppendItem(header, pos);
    FTrueSize += static_cast<std::int32_t>(header.trueSize);
    FCurrentPos = FTrueSize;
    FHeader.NumBlocks = headers.ItemCount;
    SaveHeader();
  } catch (...) {
    FFile->SetModified(true);
    throw;
  }
  CalcCompressionRate();
  FFile->SetModified(false);
}

void TECLStream::LoadFromFile(const std::string& FileName) {
  ReloadIfModified();
  TECLBaseStream::LoadFromFile(FileName);
}

}  // namespace container
