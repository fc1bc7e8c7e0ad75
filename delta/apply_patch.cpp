// ApplyPatch: one pass over the control entries, reading the old file by position and the four
// streams of the patch as zstd streams, each through a buffer of its own. Memory is the output
// piece, the four input buffers, three small buffers of unpacked bytes, the four zstd windows
// (capped by kMaxWindowLog) and up to 128 KiB of each file's blocks, whatever the sizes of the
// files. A projected patch adds the map of its control entries (at most kMaxProjectedEntries)
// and the projection's checkpoints, one per 4 KiB of the old file's code, and the relative
// fields of its code, 2 bytes each up to 4 MiB (delta/projection.h).
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include "delta/format.h"
#include "delta/header.h"
#include "delta/patch.h"
#include "delta/projection.h"
#include "delta/source.h"
#include "platform/platform.h"

namespace delta {
namespace {

namespace f = format;

// Packed bytes read from the patch at a time, per stream.
constexpr std::size_t kInputChunk = 64 * 1024;
// Unpacked bytes held at a time of each stream read a byte or a varint at a time.
constexpr std::size_t kByteBuffer = 16 * 1024;

// The platform's file errors become std::system_error, as the contract in patch.h says; the
// message keeps the file's name and the system's reason.
[[noreturn]] void ThrowFileError(const std::exception& e) {
  throw std::system_error(std::make_error_code(std::errc::io_error), e.what());
}

// Small reads are served from a few blocks of the file kept in memory: the old file is read in
// many small pieces, a control entry's and, through a projection, its fields' and tables' bytes
// again from a little before it; the entries go on from where the last one stopped, interleaved
// with short matches from elsewhere.
class FileSource : public Source {
 public:
  explicit FileSource(const std::filesystem::path& path) try
      : file_(path.string(), platform::fmOpenRead | platform::fmShareDenyNone),
        size_(static_cast<std::uint64_t>(file_.Size())) {
  } catch (const std::runtime_error& e) {  // platform::EFOpenError, or EReadError from Size()
    ThrowFileError(e);
  }

  std::uint64_t Size() const override { return size_; }
  void ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
    if (out.size() > kLargestCachedRead) {
      ReadFile(offset, out);
      return;
    }
    while (!out.empty()) {
      const std::uint64_t index = offset / kBlockBytes;
      const std::span<const std::uint8_t> block = Block(index);
      const auto at = static_cast<std::size_t>(offset - index * kBlockBytes);
      // Callers keep within Size(), so the block holds what is asked of it.
      const std::size_t n = std::min(out.size(), block.size() - at);
      std::memcpy(out.data(), block.data() + at, n);
      out = out.subspan(n);
      offset += n;
    }
  }

 private:
  static constexpr std::size_t kBlockBytes = 8 * 1024;
  static constexpr std::size_t kBlocks = 16;
  static constexpr std::size_t kLargestCachedRead = 4 * kBlockBytes;

  // Block `index` of the file, read if it is not held (in place of the one used longest ago).
  std::span<const std::uint8_t> Block(std::uint64_t index) {
    std::size_t slot = 0;
    for (std::size_t i = 0; i < kBlocks; ++i) {
      if (held_[i] == index + 1) {
        slot = i;
        break;
      }
      if (used_[i] < used_[slot]) slot = i;
    }
    // Room for a block as it is first used: a patch file read in a few pieces takes little.
    if (cache_.size() < (slot + 1) * kBlockBytes) cache_.resize((slot + 1) * kBlockBytes);
    const std::span<std::uint8_t> bytes = std::span(cache_).subspan(slot * kBlockBytes, kBlockBytes);
    const std::uint64_t start = index * kBlockBytes;
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockBytes, size_ - start));
    if (held_[slot] != index + 1) {
      held_[slot] = 0;
      ReadFile(start, bytes.first(size));
      held_[slot] = index + 1;
    }
    used_[slot] = ++uses_;
    return bytes.first(size);
  }

  void ReadFile(std::uint64_t offset, std::span<std::uint8_t> out) {
    try {
      file_.Seek(static_cast<std::int64_t>(offset), platform::SeekOrigin::kBegin);
      file_.ReadBuffer(out.data(), static_cast<std::int64_t>(out.size()));
    } catch (const platform::EReadError&) {
      // Also a file that got shorter since it was opened.
      throw std::system_error(std::make_error_code(std::errc::io_error),
                              "Cannot read \"" + file_.Path() + "\"");
    }
  }

  platform::FileStream file_;
  std::uint64_t size_;
  std::vector<std::uint8_t> cache_;
  std::array<std::uint64_t, kBlocks> held_{};  // block index + 1, 0 for none
  std::array<std::uint64_t, kBlocks> used_{};
  std::uint64_t uses_ = 0;
};

struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const noexcept { ZSTD_freeDCtx(d); }
};

// One stream of the patch: exactly one zstd frame over exactly `packed` bytes, which must
// unpack to exactly `plain` bytes.
class StreamReader {
 public:
  StreamReader(Source& patch, std::uint64_t offset, std::uint64_t packed, std::uint64_t plain,
               const char* name)
      : patch_(patch), next_(offset), packed_left_(packed), plain_left_(plain), name_(name) {
    if (plain == 0) return;  // stored as nothing; the header check saw packed == 0 too
    dctx_.reset(ZSTD_createDCtx());
    if (!dctx_) throw std::bad_alloc();
    // The cap on the window is what bounds the memory a hostile patch can make us take.
    if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx_.get(), ZSTD_d_windowLogMax, f::kMaxWindowLog)))
      throw std::bad_alloc();
    input_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(packed, kInputChunk)));
  }

  // Fills `out` with the stream's next bytes.
  void Read(std::span<std::uint8_t> out) {
    if (out.size() > plain_left_) Fail("holds fewer bytes than the control entries use");
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    while (o.pos < o.size) Step(o);
    plain_left_ -= out.size();
  }

  // After the last Read: the frame must end exactly where the stream does.
  void Finish() {
    if (plain_left_ != 0) Fail("holds more bytes than the control entries use");
    if (!dctx_) return;
    // A frame can still hold its last (empty) block or its checksum; a byte more is too many.
    std::uint8_t spare = 0;
    while (!frame_done_) {
      ZSTD_outBuffer o{&spare, 1, 0};
      Step(o);
      if (o.pos != 0) Fail("unpacks to more bytes than the header says");
    }
    if (in_.pos != in_.size || packed_left_ != 0) Fail("has bytes after its end");
  }

 private:
  void Step(ZSTD_outBuffer& o) {
    if (frame_done_) Fail("ends early");
    if (in_.pos == in_.size) {
      if (packed_left_ == 0) Fail("ends early");
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(packed_left_, input_.size()));
      patch_.ReadAt(next_, std::span(input_).first(n));
      next_ += n;
      packed_left_ -= n;
      in_ = {input_.data(), n, 0};
    }
    const std::size_t in_before = in_.pos, out_before = o.pos;
    const std::size_t result = ZSTD_decompressStream(dctx_.get(), &o, &in_);
    if (ZSTD_isError(result)) Fail(std::string("is damaged (") + ZSTD_getErrorName(result) + ")");
    if (result == 0) frame_done_ = true;
    // zstd takes every input byte it is given or makes output, unless it holds decoded bytes
    // back for lack of room; neither here means the frame cannot go on.
    if (!frame_done_ && in_.pos == in_before && o.pos == out_before && o.pos < o.size &&
        in_.pos < in_.size)
      Fail("is damaged (no progress)");
  }

  [[noreturn]] void Fail(const std::string& what) const {
    throw PatchError(std::string("Damaged patch: the ") + name_ + " stream " + what + ".");
  }

  Source& patch_;
  std::uint64_t next_;
  std::uint64_t packed_left_;
  std::uint64_t plain_left_;
  const char* name_;
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx_;
  std::vector<std::uint8_t> input_;
  ZSTD_inBuffer in_{nullptr, 0, 0};
  bool frame_done_ = false;
};

[[noreturn]] void Refuse(const std::string& what) { throw PatchError("Damaged patch: " + what); }

[[noreturn]] void RefuseEntry(std::uint64_t index, const char* what) {
  Refuse("control entry " + std::to_string(index) + " " + what);
}

using Entry = format::ControlEntry;

// A stream's unpacked bytes a buffer at a time, for the streams read a byte or a varint at a
// time (control, runs, diff).
class ByteReader {
 public:
  ByteReader(StreamReader& stream, std::uint64_t plain)
      : stream_(stream),
        left_(plain),
        buffer_(static_cast<std::size_t>(std::min<std::uint64_t>(plain, kByteBuffer))) {}

  enum class Got { kNumber, kCutShort, kTooLarge };

  // The next varint into `v`.
  Got Varint(std::uint32_t& v) {
    if (end_ - pos_ < f::kMaxVarintSize && left_ > 0) Refill();
    // Most numbers take one byte: that case stays inline in the callers' loops.
    if (pos_ < end_ && buffer_[pos_] < 0x80) {
      v = buffer_[pos_++];
      return Got::kNumber;
    }
    return LongVarint(v);
  }

  // The next byte. Its callers count the bytes they take against the header, so the check is
  // only a guard.
  std::uint8_t Byte() {
    if (pos_ == end_) {
      if (left_ == 0) Refuse("a stream holds fewer bytes than the patch uses.");
      Refill();
    }
    return buffer_[pos_++];
  }

  // After the last varint or byte: nothing may follow it.
  void Finish(const char* what) {
    if (pos_ != end_ || left_ != 0) Refuse(what);
    stream_.Finish();
  }

 private:
  Got LongVarint(std::uint32_t& v) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < f::kMaxVarintSize; ++i) {
      if (pos_ == end_) return Got::kCutShort;
      const std::uint8_t b = buffer_[pos_++];
      value |= std::uint64_t{b & 0x7Fu} << (7 * i);
      if ((b & 0x80) == 0) {
        if (value > UINT32_MAX) break;
        v = static_cast<std::uint32_t>(value);
        return Got::kNumber;
      }
    }
    return Got::kTooLarge;
  }

  void Refill() {
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(pos_),
              buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
    end_ -= pos_;
    pos_ = 0;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buffer_.size() - end_));
    stream_.Read(std::span(buffer_).subspan(end_, n));
    end_ += n;
    left_ -= n;
  }

  StreamReader& stream_;
  std::uint64_t left_;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0, end_ = 0;
};

// The control entries, decoded from the control stream.
class ControlReader {
 public:
  ControlReader(StreamReader& stream, std::uint64_t plain) : bytes_(stream, plain) {}

  Entry Next(std::uint64_t index) {
    Entry e;
    e.add = Number(index);
    e.copy = Number(index);
    e.seek = f::UnZigZag(Number(index));
    return e;
  }

  // After the last entry: nothing may follow it.
  void Finish() { bytes_.Finish("the control stream has bytes after its last entry."); }

 private:
  std::uint32_t Number(std::uint64_t index) {
    std::uint32_t v = 0;
    switch (bytes_.Varint(v)) {
      case ByteReader::Got::kNumber:
        return v;
      case ByteReader::Got::kCutShort:
        RefuseEntry(index, "is cut short.");
      case ByteReader::Got::kTooLarge:
        break;
    }
    RefuseEntry(index, "holds a number larger than 32 bits.");
  }

  ByteReader bytes_;
};

// The differences of all add runs, one after the other, rebuilt from the runs stream (zero
// differences before each non-zero one) and the diff stream (the non-zero ones). Only the
// non-zero differences are touched, so long agreeing stretches cost nothing but the copy.
class Differences {
 public:
  Differences(StreamReader& runs, StreamReader& diff, const Header& h)
      : runs_(runs, h.runs_plain),
        diff_(diff, h.diff_plain),
        pending_(h.diff_plain),
        total_(h.differences()) {
    if (pending_ > 0) next_ = FindNext(0);
  }

  // Adds the next bytes.size() differences to `bytes`. The caller keeps the sum of what it asks
  // for within the header's total.
  void AddTo(std::span<std::uint8_t> bytes) {
    // Locals, not members, in the loop: the stores through `out` could alias the members and
    // would make the compiler load them again on every turn.
    const std::uint64_t start = done_, end = done_ + bytes.size();
    std::uint64_t next = next_, pending = pending_;
    std::uint8_t* const out = bytes.data();
    while (pending > 0 && next < end) {
      const std::uint8_t d = diff_.Byte();
      // A zero would be one more byte for the same result: a maker never writes it, so it can
      // only be damage.
      if (d == 0) Refuse("the diff stream holds a zero difference.");
      out[next - start] = static_cast<std::uint8_t>(out[next - start] + d);
      if (--pending > 0) next = FindNext(next + 1);
    }
    next_ = next;
    pending_ = pending;
    done_ = end;
  }

  void Finish() {
    runs_.Finish("the runs stream has bytes after its last number.");
    diff_.Finish("the diff stream has bytes the runs stream does not place.");
  }

 private:
  // The position of the next non-zero difference: `from` plus the zero run before it.
  std::uint64_t FindNext(std::uint64_t from) {
    std::uint32_t zeros = 0;
    switch (runs_.Varint(zeros)) {
      case ByteReader::Got::kNumber:
        break;
      case ByteReader::Got::kCutShort:
        Refuse("the runs stream is cut short.");
      case ByteReader::Got::kTooLarge:
        Refuse("the runs stream holds a number larger than 32 bits.");
    }
    const std::uint64_t next = from + zeros;  // no overflow: from < 2^31, zeros < 2^32
    if (next >= total_) Refuse("a zero run reaches past the last difference.");
    return next;
  }

  ByteReader runs_, diff_;
  std::uint64_t pending_;  // non-zero differences not yet added, the one at next_ included
  std::uint64_t total_;    // differences in the whole patch
  std::uint64_t next_ = 0;  // position of the next non-zero difference among all of them
  std::uint64_t done_ = 0;  // differences handed out so far
};

// The new file in pieces of at most kMaxPieceSize bytes. A full piece is handed on only when
// more bytes follow, so that the last piece goes out after the patch's end has been checked.
class Output {
 public:
  Output(std::uint64_t total, const Sink& sink, const Progress& progress)
      : piece_(static_cast<std::size_t>(std::min<std::uint64_t>(total, kMaxPieceSize))),
        total_(total),
        sink_(sink),
        progress_(progress) {}

  // Counts one control entry; false when the caller, asked after kProgressEntries of them
  // without a piece in between, wants to stop. Entries that write nothing, or a byte each,
  // would otherwise keep the caller's Cancel waiting for as long as the patch has entries.
  bool EntryDone() {
    if (++entries_since_ask_ < kProgressEntries) return true;
    entries_since_ask_ = 0;
    return !progress_ || progress_(written_, total_);
  }

  // Room for the next bytes, at most `wanted` of them; false when the caller asked to stop.
  bool Room(std::size_t wanted, std::span<std::uint8_t>& room) {
    if (fill_ == piece_.size() && !Flush()) return false;
    const std::size_t n = std::min(wanted, piece_.size() - fill_);
    room = std::span(piece_).subspan(fill_, n);
    fill_ += n;
    return true;
  }

  bool Flush() {
    if (fill_ == 0) return true;
    sink_(std::span<const std::uint8_t>(piece_).first(fill_));
    written_ += fill_;
    fill_ = 0;
    entries_since_ask_ = 0;
    return !progress_ || progress_(written_, total_);
  }

 private:
  std::vector<std::uint8_t> piece_;
  std::size_t fill_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t total_;
  std::uint64_t entries_since_ask_ = 0;
  const Sink& sink_;
  const Progress& progress_;
};

// The old file as a projected patch was made against: its side section and a first pass over
// its control entries give what the projection needs. Memory: the entries and their map
// (kMaxProjectedEntries at most), the side section, and the projection's checkpoints and fields.
std::optional<projection::ProjectedSource> ProjectOld(Source& old_file, Source& patch,
                                                      const Header& h) {
  const std::uint64_t side_at =
      f::kHeaderSize + h.control_packed + h.runs_packed + h.diff_packed + h.extra_packed;
  std::vector<std::uint8_t> side(static_cast<std::size_t>(h.side_size));  // <= kMaxSideSize
  patch.ReadAt(side_at, side);
  const std::uint16_t transform = f::GetU16(&side[f::kSideTransformOffset]);
  if (transform != f::kTransformElfX86_64 && transform != f::kTransformPeX86_64)
    throw PatchError("Unsupported patch: transform " + std::to_string(transform) +
                     " (this program reads transforms " + std::to_string(f::kTransformElfX86_64) +
                     " and " + std::to_string(f::kTransformPeX86_64) + ").");
  std::optional<std::vector<projection::Segment>> new_segments =
      projection::DecodeSide(side, h.new_size, transform);
  if (!new_segments) Refuse("its side section is malformed.");

  std::vector<Entry> entries;
  {
    StreamReader stream(patch, f::kHeaderSize, h.control_packed, h.control_plain, "control");
    ControlReader control(stream, h.control_plain);
    entries.reserve(static_cast<std::size_t>(h.control_count));  // <= kMaxProjectedEntries
    for (std::uint64_t index = 0; index < h.control_count; ++index)
      entries.push_back(control.Next(index));
  }
  projection::OffsetMap map = projection::MapOfEntries(entries, h.old_size, h.new_size);
  entries = {};
  // An old file that is not what the maker saw projects to itself; the fingerprint check
  // afterwards catches the wrong result.
  std::optional<projection::Layout> layout = projection::ReadLayout(old_file, transform);
  std::optional<projection::ProjectedSource> projected;
  projected.emplace(old_file, layout ? std::move(*layout) : projection::Layout{}, std::move(map),
                    std::move(*new_segments));
  return projected;
}

bool Apply(Source& old_source, Source& patch, const Sink& sink, const Progress& progress,
           std::uint64_t max_new_size) {
  HeaderBytes header_bytes{};
  const std::size_t header_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(patch.Size(), f::kHeaderSize));
  patch.ReadAt(0, std::span(header_bytes).first(header_size));
  const Header h = DecodeHeader(std::span(header_bytes).first(header_size), patch.Size());
  // Every entry keeps within the header's size, so a result the caller would not take is
  // refused here, before any of it is written.
  if (h.new_size > max_new_size)
    throw PatchError("The patch makes a file of " + std::to_string(h.new_size) +
                     " bytes, larger than the " + std::to_string(max_new_size) +
                     " bytes expected.");
  if (old_source.Size() != h.old_size)
    throw PatchError("The patch does not fit the old file: it is " +
                     std::to_string(old_source.Size()) + " bytes, the patch was made for " +
                     std::to_string(h.old_size) + " bytes.");

  // The body's checksum first, so that a damaged download is refused before any output.
  {
    std::vector<std::uint8_t> chunk(
        static_cast<std::size_t>(std::min<std::uint64_t>(patch.Size(), kInputChunk)));
    std::uint32_t crc = 0;
    for (std::uint64_t at = f::kHeaderSize; at < patch.Size();) {
      const auto n =
          static_cast<std::size_t>(std::min<std::uint64_t>(patch.Size() - at, chunk.size()));
      patch.ReadAt(at, std::span(chunk).first(n));
      crc = Crc32(crc, std::span(chunk).first(n));
      at += n;
    }
    if (crc != h.body_crc) Refuse("the checksum of its streams does not match.");
  }

  std::optional<projection::ProjectedSource> projected =
      (h.flags & f::kFlagProjectedOld) != 0 ? ProjectOld(old_source, patch, h) : std::nullopt;
  Source& old_file = projected ? static_cast<Source&>(*projected) : old_source;

  const std::uint64_t control_at = f::kHeaderSize;
  const std::uint64_t runs_at = control_at + h.control_packed;
  const std::uint64_t diff_at = runs_at + h.runs_packed;
  const std::uint64_t extra_at = diff_at + h.diff_packed;
  StreamReader control_stream(patch, control_at, h.control_packed, h.control_plain, "control");
  StreamReader runs_stream(patch, runs_at, h.runs_packed, h.runs_plain, "runs");
  StreamReader diff_stream(patch, diff_at, h.diff_packed, h.diff_plain, "diff");
  StreamReader extra(patch, extra_at, h.extra_packed, h.extra_plain, "extra");
  ControlReader control(control_stream, h.control_plain);
  Differences differences(runs_stream, diff_stream, h);

  Output out(h.new_size, sink, progress);
  std::uint64_t written = 0, old_pos = 0, diff_left = h.differences(),
                extra_left = h.extra_plain;
  // Entries that write nothing cost time but bring the result no closer: past one more than
  // the bytes written before them (a maker's first entry may be a bare seek) they can only be
  // a patch made to keep us busy.
  std::uint64_t idle_entries = 0;
  std::span<std::uint8_t> room;

  for (std::uint64_t index = 0; index < h.control_count; ++index) {
    const Entry e = control.Next(index);
    const std::uint64_t add = e.add, copy = e.copy;
    if (add > h.new_size - written || copy > h.new_size - written - add)
      RefuseEntry(index, "runs past the end of the new file.");
    if (add > h.old_size - old_pos) RefuseEntry(index, "reads past the end of the old file.");
    if (add > diff_left || copy > extra_left)
      RefuseEntry(index, "uses more bytes than the streams hold.");
    const std::int64_t next_pos = static_cast<std::int64_t>(old_pos + add) + e.seek;
    if (next_pos < 0 || static_cast<std::uint64_t>(next_pos) > h.old_size)
      RefuseEntry(index, "moves outside the old file.");
    if (add == 0 && copy == 0 && ++idle_entries > written + 1)
      RefuseEntry(index,
                  "writes nothing, and entries that write nothing outnumber the bytes written "
                  "before them.");

    for (std::uint64_t left = add; left > 0;) {
      if (!out.Room(static_cast<std::size_t>(std::min<std::uint64_t>(left, kMaxPieceSize)), room))
        return false;
      old_file.ReadAt(old_pos, room);
      differences.AddTo(room);
      old_pos += room.size();
      left -= room.size();
    }
    for (std::uint64_t left = copy; left > 0;) {
      if (!out.Room(static_cast<std::size_t>(std::min<std::uint64_t>(left, kMaxPieceSize)), room))
        return false;
      extra.Read(room);
      left -= room.size();
    }
    written += add + copy;
    diff_left -= add;
    extra_left -= copy;
    old_pos = static_cast<std::uint64_t>(next_pos);
    if (!out.EntryDone()) return false;
  }
  if (written != h.new_size) Refuse("the control entries end before the new file does.");
  control.Finish();
  differences.Finish();
  extra.Finish();
  return out.Flush();
}

}  // namespace

PatchInfo ReadPatchInfo(const std::filesystem::path& patch_file) {
  FileSource patch(patch_file);
  HeaderBytes bytes{};
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(patch.Size(), f::kHeaderSize));
  patch.ReadAt(0, std::span(bytes).first(n));
  const Header h = DecodeHeader(std::span(bytes).first(n), patch.Size());
  return {h.old_size, h.new_size};
}

PatchInfo ReadPatchInfo(std::span<const std::uint8_t> patch) {
  const Header h = DecodeHeader(patch.first(std::min(patch.size(), f::kHeaderSize)), patch.size());
  return {h.old_size, h.new_size};
}

bool ApplyPatch(const std::filesystem::path& old_file, const std::filesystem::path& patch_file,
                const Sink& sink, const Progress& progress, std::uint64_t max_new_size) {
  FileSource patch(patch_file);
  FileSource old(old_file);
  return Apply(old, patch, sink, progress, max_new_size);
}

std::vector<std::uint8_t> ApplyPatch(std::span<const std::uint8_t> old_bytes,
                                     std::span<const std::uint8_t> patch) {
  MemorySource old(old_bytes), patch_source(patch);
  std::vector<std::uint8_t> result;
  // A lying header must not make us reserve gigabytes; larger results grow as they arrive.
  constexpr std::uint64_t kReserveLimit = 64 << 20;
  result.reserve(static_cast<std::size_t>(std::min(ReadPatchInfo(patch).new_size, kReserveLimit)));
  Apply(old, patch_source,
        [&result](std::span<const std::uint8_t> bytes) {
          result.insert(result.end(), bytes.begin(), bytes.end());
        },
        {}, kMaxFileSize);
  return result;
}

}  // namespace delta
