// MakePatch: the old file is suffix-sorted, then the new file is walked from front to back
// looking for long matches in the old one. A match is not taken byte for byte: it is stretched
// forwards and backwards over stretches where at least half the bytes still agree, because in
// recompiled code most bytes of a moved function are the same and only the addresses inside it
// differ. The agreeing stretches become "add" runs (old bytes plus a mostly-zero difference),
// the rest "copy" runs of literal bytes. The differences are stored as their non-zero bytes and
// the lengths of the zero runs between them, which zstd packs far better than the zeros.
#include <divsufsort.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

#include "delta/format.h"
#include "delta/header.h"
#include "delta/patch.h"
#include "delta/projection.h"
#include "delta/source.h"

namespace delta {
namespace {

namespace f = format;
using Bytes = std::vector<std::uint8_t>;

// A match must beat the alignment already running by this many agreeing bytes before the scan
// gives that alignment up: a new control entry and its seek cost more than a few stray bytes of
// difference. 8 gives the smallest patches between builds of our own program now that zero
// differences cost almost nothing (4 makes many more control entries, 16 and 32 more literal
// bytes; docs/benchmarks.md has the figures).
constexpr std::int64_t kMinGain = 8;

// zstd's smallest window (log2 bytes).
constexpr int kMinWindowLog = 10;

using Control = format::ControlEntry;

// The old file's sorted suffixes, asked for the longest prefix of some bytes that occurs in it.
class SuffixIndex {
 public:
  explicit SuffixIndex(std::span<const std::uint8_t> old) : old_(old), sa_(old.size()) {
    if (!old.empty() && divsufsort(old.data(), sa_.data(), static_cast<saidx_t>(old.size())) != 0)
      throw std::bad_alloc();
  }

  struct Match {
    std::int64_t pos = 0;
    std::int64_t length = 0;
  };

  Match Longest(std::span<const std::uint8_t> target) const {
    if (sa_.empty()) return {};
    std::size_t lo = 0, hi = sa_.size() - 1;
    std::size_t lcp_lo = Common(sa_[lo], target, 0), lcp_hi = Common(sa_[hi], target, 0);
    while (hi - lo > 1) {
      const std::size_t mid = lo + (hi - lo) / 2;
      // Every suffix between lo and hi shares the shorter of their two prefixes with the target,
      // so the comparison starts past it: a search costs about the match length plus log n.
      const std::size_t known = std::min(lcp_lo, lcp_hi);
      const std::size_t l = Common(sa_[mid], target, known);
      if (l == target.size()) return {sa_[mid], static_cast<std::int64_t>(l)};
      const std::size_t at = static_cast<std::size_t>(sa_[mid]) + l;
      if (at == old_.size() || old_[at] < target[l]) {
        lo = mid;
        lcp_lo = l;
      } else {
        hi = mid;
        lcp_hi = l;
      }
    }
    return lcp_lo >= lcp_hi ? Match{sa_[lo], static_cast<std::int64_t>(lcp_lo)}
                            : Match{sa_[hi], static_cast<std::int64_t>(lcp_hi)};
  }

 private:
  std::size_t Common(saidx_t start, std::span<const std::uint8_t> target, std::size_t known) const {
    const std::uint8_t* a = old_.data() + start;
    const std::size_t limit =
        std::min(old_.size() - static_cast<std::size_t>(start), target.size());
    std::size_t i = known;
    while (i < limit && a[i] == target[i]) ++i;
    return i;
  }

  std::span<const std::uint8_t> old_;
  std::vector<saidx_t> sa_;
};

void PutVarint(Bytes& out, std::uint32_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<std::uint8_t>(v | 0x80));
  out.push_back(static_cast<std::uint8_t>(v));
}

struct Streams {
  std::vector<Control> controls;
  Bytes runs;  // zero differences before each byte of `diff`
  Bytes diff;  // the non-zero differences
  Bytes extra;
};

class Differ {
 public:
  Differ(std::span<const std::uint8_t> old_bytes, std::span<const std::uint8_t> new_bytes)
      : old_(old_bytes),
        new_(new_bytes),
        old_size_(static_cast<std::int64_t>(old_bytes.size())),
        new_size_(static_cast<std::int64_t>(new_bytes.size())),
        index_(old_bytes) {}

  Streams Run() {
    std::int64_t scan = 0, length = 0, pos = 0;
    while (scan < new_size_) {
      // Bytes of the match under consideration that the running alignment already explains.
      std::int64_t old_score = 0;
      scan += length;
      std::int64_t scored = scan;
      for (; scan < new_size_; ++scan) {
        const SuffixIndex::Match m = index_.Longest(new_.subspan(scan));
        length = m.length;
        pos = m.pos;
        for (; scored < scan + length; ++scored)
          if (AgreesAt(scored, last_offset_)) ++old_score;
        if ((length == old_score && length != 0) || length > old_score + kMinGain) break;
        if (AgreesAt(scan, last_offset_)) --old_score;
      }
      // The match is what the running alignment gives anyway: keep going with it.
      if (length == old_score && scan != new_size_) continue;
      Emit(scan, pos);
    }
    return std::move(out_);
  }

 private:
  bool AgreesAt(std::int64_t at, std::int64_t offset) const {
    const std::int64_t o = at + offset;
    return o >= 0 && o < old_size_ && old_[o] == new_[at];
  }

  // Closes the stretch from last_scan_ to `scan`, where a new alignment (new byte `scan` at old
  // byte `pos`) begins: the old alignment is stretched forwards, the new one backwards, the
  // overlap split where the two explain the most, and the gap between them is literal.
  void Emit(std::int64_t scan, std::int64_t pos) {
    std::int64_t forward = 0;
    {
      std::int64_t agree = 0, best = 0;
      for (std::int64_t i = 0; last_scan_ + i < scan && last_pos_ + i < old_size_;) {
        if (old_[last_pos_ + i] == new_[last_scan_ + i]) ++agree;
        ++i;
        if (agree * 2 - i > best * 2 - forward) {
          best = agree;
          forward = i;
        }
      }
    }
    std::int64_t backward = 0;
    if (scan < new_size_) {
      std::int64_t agree = 0, best = 0;
      for (std::int64_t i = 1; scan >= last_scan_ + i && pos >= i; ++i) {
        if (old_[pos - i] == new_[scan - i]) ++agree;
        if (agree * 2 - i > best * 2 - backward) {
          best = agree;
          backward = i;
        }
      }
    }
    if (last_scan_ + forward > scan - backward) {
      const std::int64_t overlap = last_scan_ + forward - (scan - backward);
      std::int64_t balance = 0, best = 0, cut = 0;
      for (std::int64_t i = 0; i < overlap; ++i) {
        if (new_[last_scan_ + forward - overlap + i] == old_[last_pos_ + forward - overlap + i])
          ++balance;
        if (new_[scan - backward + i] == old_[pos - backward + i]) --balance;
        if (balance > best) {
          best = balance;
          cut = i + 1;
        }
      }
      forward += cut - overlap;
      backward -= cut;
    }

    for (std::int64_t i = 0; i < forward; ++i) {
      const auto d = static_cast<std::uint8_t>(new_[last_scan_ + i] - old_[last_pos_ + i]);
      if (d == 0) {
        ++zeros_;
      } else {
        PutVarint(out_.runs, zeros_);  // below 2^31: the new file is no larger
        out_.diff.push_back(d);
        zeros_ = 0;
      }
    }
    const std::int64_t literal_from = last_scan_ + forward;
    const std::int64_t literal_to = scan - backward;
    out_.extra.insert(out_.extra.end(), new_.begin() + literal_from, new_.begin() + literal_to);

    // After the last stretch the old position no longer matters.
    const std::int64_t seek = scan < new_size_ ? (pos - backward) - (last_pos_ + forward) : 0;
    const Control c{static_cast<std::uint32_t>(forward),
                    static_cast<std::uint32_t>(literal_to - literal_from),
                    static_cast<std::int32_t>(seek)};
    if (c.add == 0 && c.copy == 0 && !out_.controls.empty())
      out_.controls.back().seek += c.seek;  // both positions lie inside the old file: no overflow
    else
      out_.controls.push_back(c);

    last_scan_ = scan - backward;
    last_pos_ = pos - backward;
    last_offset_ = pos - scan;
  }

  std::span<const std::uint8_t> old_, new_;
  std::int64_t old_size_, new_size_;
  SuffixIndex index_;
  Streams out_;
  std::int64_t last_scan_ = 0, last_pos_ = 0, last_offset_ = 0;
  std::uint32_t zeros_ = 0;  // zero differences since the last non-zero one
};

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const noexcept { ZSTD_freeCCtx(c); }
};

void Check(std::size_t result) {
  if (ZSTD_isError(result)) throw std::runtime_error(ZSTD_getErrorName(result));
}

// One zstd frame of `plain`, or nothing for no bytes.
Bytes Pack(std::span<const std::uint8_t> plain, int level) {
  if (plain.empty()) return {};
  const std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) throw std::bad_alloc();
  // The applier's window is capped, so the levels that would pick a larger one for a large
  // stream get the cap; a small stream needs no more window than its own size.
  const int window = std::clamp(static_cast<int>(std::bit_width(plain.size() - 1)), kMinWindowLog,
                                f::kMaxWindowLog);
  Check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level));
  Check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, window));
  Bytes out(ZSTD_compressBound(plain.size()));
  const std::size_t n =
      ZSTD_compress2(cctx.get(), out.data(), out.size(), plain.data(), plain.size());
  Check(n);
  out.resize(n);
  return out;
}

Bytes EncodeControls(const std::vector<Control>& controls) {
  Bytes out;
  out.reserve(controls.size() * f::kMaxControlSize);
  for (const Control& c : controls) {
    PutVarint(out, c.add);
    PutVarint(out, c.copy);
    PutVarint(out, f::ZigZag(c.seek));
  }
  return out;
}

// The streams of `controls` (found for another version of the old file, of the same size)
// against `old_bytes`: the alignments stay, the differences are taken again.
Streams StreamsOf(std::span<const std::uint8_t> old_bytes, std::span<const std::uint8_t> new_bytes,
                  const std::vector<Control>& controls) {
  Streams out;
  out.controls = controls;
  std::uint32_t zeros = 0;
  std::int64_t old_pos = 0;
  std::size_t new_pos = 0;
  for (const Control& c : controls) {
    for (std::uint32_t i = 0; i < c.add; ++i) {
      const auto d = static_cast<std::uint8_t>(new_bytes[new_pos + i] -
                                               old_bytes[static_cast<std::size_t>(old_pos) + i]);
      if (d == 0) {
        ++zeros;
      } else {
        PutVarint(out.runs, zeros);
        out.diff.push_back(d);
        zeros = 0;
      }
    }
    new_pos += c.add;
    out.extra.insert(out.extra.end(), new_bytes.begin() + static_cast<std::ptrdiff_t>(new_pos),
                     new_bytes.begin() + static_cast<std::ptrdiff_t>(new_pos + c.copy));
    new_pos += c.copy;
    old_pos += std::int64_t{c.add} + c.seek;
  }
  return out;
}

// The patch of `streams`, with the side section after the streams when there is one.
Bytes Assemble(const Streams& streams, std::uint64_t old_size, std::uint64_t new_size,
               std::span<const std::uint8_t> side, int level) {
  const Bytes control_plain = EncodeControls(streams.controls);
  const Bytes control = Pack(control_plain, level);
  const Bytes runs = Pack(streams.runs, level);
  const Bytes diff = Pack(streams.diff, level);
  const Bytes extra = Pack(streams.extra, level);

  Header h;
  h.flags = side.empty() ? 0 : f::kFlagProjectedOld;
  h.old_size = old_size;
  h.new_size = new_size;
  h.control_count = streams.controls.size();
  h.control_plain = control_plain.size();
  h.runs_plain = streams.runs.size();
  h.diff_plain = streams.diff.size();
  h.extra_plain = streams.extra.size();
  h.control_packed = control.size();
  h.runs_packed = runs.size();
  h.diff_packed = diff.size();
  h.extra_packed = extra.size();
  h.body_crc = Crc32(Crc32(Crc32(Crc32(Crc32(0, control), runs), diff), extra), side);

  const HeaderBytes header = EncodeHeader(h);
  Bytes patch;
  patch.reserve(header.size() + control.size() + runs.size() + diff.size() + extra.size() +
                side.size());
  for (const std::span<const std::uint8_t> part :
       {std::span<const std::uint8_t>(header), std::span<const std::uint8_t>(control),
        std::span<const std::uint8_t>(runs), std::span<const std::uint8_t>(diff),
        std::span<const std::uint8_t>(extra), side})
    patch.insert(patch.end(), part.begin(), part.end());
  return patch;
}

// A patch against the projected old file, when both files are x86-64 programs of one format
// (ELF64 or PE32+): the smaller
// of two. The first takes the plain patch's entries as the map; the second finds its entries
// again against that first projection, where more of the old code agrees with the new, and
// projects with those.
std::optional<Bytes> MakeProjectedPatch(std::span<const std::uint8_t> old_bytes,
                                        std::span<const std::uint8_t> new_bytes,
                                        const std::vector<Control>& plain_controls, int level) {
  MemorySource old_source(old_bytes), new_source(new_bytes);
  std::optional<projection::Layout> old_layout = projection::ReadElfLayout(old_source);
  if (!old_layout) old_layout = projection::ReadPeLayout(old_source);
  if (!old_layout) return std::nullopt;
  const std::optional<projection::Layout> new_layout =
      projection::ReadLayout(new_source, old_layout->transform);
  if (old_layout->code.empty() || !new_layout || new_layout->segments.empty() ||
      new_layout->segments.size() > f::kMaxSegments)
    return std::nullopt;
  const Bytes side = projection::EncodeSide(old_layout->transform, new_layout->segments);

  Bytes projected(old_bytes.size());
  std::optional<Bytes> best;
  const auto attempt = [&](const std::vector<Control>& controls) {
    if (controls.size() > f::kMaxProjectedEntries) return false;
    projection::ProjectedSource source(
        old_source, *old_layout,
        projection::MapOfEntries(controls, old_bytes.size(), new_bytes.size()),
        new_layout->segments);
    source.ReadAt(0, projected);
    Bytes patch = Assemble(StreamsOf(projected, new_bytes, controls), old_bytes.size(),
                           new_bytes.size(), side, level);
    if (!best || patch.size() < best->size()) best = std::move(patch);
    return true;
  };
  if (!attempt(plain_controls)) return std::nullopt;
  attempt(Differ(projected, new_bytes).Run().controls);
  return best;
}

}  // namespace

std::vector<std::uint8_t> MakePatch(std::span<const std::uint8_t> old_bytes,
                                    std::span<const std::uint8_t> new_bytes,
                                    const MakeOptions& options) {
  if (old_bytes.size() > kMaxFileSize || new_bytes.size() > kMaxFileSize)
    throw std::length_error("delta::MakePatch: a file is larger than a patch can be made for");
  const Streams streams = Differ(old_bytes, new_bytes).Run();
  Bytes patch = Assemble(streams, old_bytes.size(), new_bytes.size(), {}, options.level);
  if (!options.project_code) return patch;
  std::optional<Bytes> projected =
      MakeProjectedPatch(old_bytes, new_bytes, streams.controls, options.level);
  if (projected && projected->size() < patch.size()) patch = std::move(*projected);
  return patch;
}

}  // namespace delta
