#include "ppm_coder.h"

#include <cassert>
#include <cstring>

#include "ppm_model.h"

namespace codecs {
namespace {

using namespace ppm;  // the model this coder drives

constexpr std::uint32_t kTop = 1u << 24;
constexpr std::uint32_t kBot = 1u << 15;
constexpr std::uint32_t kSingleScale = 1u << kSingleScaleBits;
constexpr std::uint32_t kVariant = 6;  // the model variant letter counted from A
constexpr int kDescriptorBytes = 4;

// Carry-less range encoder: bytes already written never change.
class RangeEncoder {
 public:
  RangeEncoder(std::uint8_t* out, std::uint8_t* end) noexcept : out_(out), end_(end) {}

  // Returns false when the interval cannot be represented (counts too large for the range).
  bool Encode(std::uint32_t lo, std::uint32_t hi, std::uint32_t total) noexcept {
    range_ /= total;
    low_ += lo * range_;
    range_ *= hi - lo;
    return range_ != 0;
  }
  void EncodeSingle(std::uint32_t lo, std::uint32_t hi) noexcept {
    range_ >>= kSingleScaleBits;
    low_ += lo * range_;
    range_ *= hi - lo;
  }
  void Normalize() noexcept {
    for (;;) {
      if ((low_ ^ (low_ + range_)) >= kTop) {
        if (range_ >= kBot) return;
        range_ = (0u - low_) & (kBot - 1);
      }
      Emit();
      range_ <<= 8;
      low_ <<= 8;
    }
  }
  void Flush() noexcept {
    for (int i = 0; i < 4; ++i) {
      Emit();
      low_ <<= 8;
    }
  }
  bool Overflowed() const noexcept { return overflow_; }
  std::uint8_t* Position() const noexcept { return out_; }

 private:
  void Emit() noexcept {
    if (out_ == end_) {
      overflow_ = true;
      return;
    }
    *out_++ = static_cast<std::uint8_t>(low_ >> 24);
  }

  std::uint32_t low_ = 0;
  std::uint32_t range_ = 0xFFFFFFFF;
  std::uint8_t* out_;
  std::uint8_t* const end_;
  bool overflow_ = false;
};

class RangeDecoder {
 public:
  RangeDecoder(const std::uint8_t* in, const std::uint8_t* end) noexcept : in_(in), end_(end) {
    for (int i = 0; i < 4; ++i) Fetch();
  }

  // Scales the range for `total` and returns the count the code value falls on (may be
  // >= total for damaged data). Fails when the range cannot be divided any more, which only
  // damaged data brings about.
  bool Count(std::uint32_t total, std::uint32_t& count) noexcept {
    range_ /= total;
    if (range_ == 0) return false;
    count = (code_ - low_) / range_;
    return true;
  }
  std::uint32_t CountSingle() noexcept {
    range_ >>= kSingleScaleBits;
    return (code_ - low_) / range_;
  }
  void Decode(std::uint32_t lo, std::uint32_t hi) noexcept {
    low_ += lo * range_;
    range_ *= hi - lo;
  }
  void Normalize() noexcept {
    for (;;) {
      if ((low_ ^ (low_ + range_)) >= kTop) {
        if (range_ >= kBot) return;
        range_ = (0u - low_) & (kBot - 1);
      }
      Fetch();
      range_ <<= 8;
      low_ <<= 8;
    }
  }

 private:
  void Fetch() noexcept {
    // A valid payload never needs a byte past its end; damaged data reads all ones.
    code_ = in_ != end_ ? (code_ << 8) | *in_++ : 0xFFFFFFFF;
  }

  std::uint32_t low_ = 0;
  std::uint32_t range_ = 0xFFFFFFFF;
  std::uint32_t code_ = 0;
  const std::uint8_t* in_;
  const std::uint8_t* const end_;
};

// ---- Coding steps shared by both directions: the model adaptation after the interval. ----

// The context after a found symbol is read right after coding it (to move up or to learn), and
// at high orders it is rarely in cache: start loading it while the coder does its arithmetic.
inline void PrefetchNext(const PpmModel& m, const std::uint8_t* s) noexcept {
  __builtin_prefetch(m.At(Next(s)));
}
// After an escape the next context down is read at once.
inline void PrefetchLower(const PpmModel& m, const std::uint8_t* ctx) noexcept {
  __builtin_prefetch(m.At(Lower(ctx)));
}

inline std::uint16_t& SingleCell(PpmModel& m, std::uint8_t* ctx, const std::uint8_t* s) noexcept {
  const std::uint32_t lower_count = StateCount(m.At(Lower(ctx)));
  return m.single_prob[Freq(s) - 1][m.last_hit + kTables.single_column[lower_count - 1]];
}

inline void SingleFound(PpmModel& m, std::uint8_t* s, std::uint16_t& cell, std::uint32_t v) noexcept {
  PrefetchNext(m, s);
  cell = static_cast<std::uint16_t>(v + 128 - ((v + 32) >> 7));
  if (Freq(s) < 128) SetFreq(s, Freq(s) + 1u);
  m.hit = s;
  m.last_hit = 1;
}

inline void SingleEscape(PpmModel& m, const std::uint8_t* s, std::uint16_t& cell,
                         std::uint32_t v) noexcept {
  cell = static_cast<std::uint16_t>(v - ((v + 32) >> 7));
  m.single_esc_init = kEscShareTable[cell >> 10];
  m.masked_count = 1;
  m.exclusion[Symbol(s)] = m.mask_gen;
  m.last_hit = 0;
  m.hit = nullptr;
}

// A state found at position > 0 of the first context tried.
inline void FirstFoundLater(PpmModel& m, std::uint8_t* ctx, std::uint8_t* s) noexcept {
  PrefetchNext(m, s);
  m.last_hit = 0;
  SetFreq(s, Freq(s) + 4u);
  SetFreqTotal(ctx, FreqTotal(ctx) + 4u);
  m.NoteRootFreq(ctx, s);
  m.hit = s;
  if (Freq(s) > Freq(s - kStateBytes)) {
    SwapStates(s, s - kStateBytes);
    m.hit = s - kStateBytes;
    if (Freq(m.hit) > kMaxFreq) m.HalveFrequencies(ctx);
  }
}

inline void FirstFoundFirst(PpmModel& m, std::uint8_t* ctx, std::uint8_t* s,
                            std::uint32_t total) noexcept {
  PrefetchNext(m, s);
  m.last_hit = 2 * Freq(s) > total;
  SetFreq(s, Freq(s) + 4u);
  SetFreqTotal(ctx, total + 4u);
  m.NoteRootFreq(ctx, s);
  m.hit = s;
  if (Freq(s) > kMaxFreq) m.HalveFrequencies(ctx);
}

inline void FirstEscape(PpmModel& m, std::uint8_t* ctx, std::uint8_t* states,
                        std::uint32_t count) noexcept {
  PrefetchLower(m, ctx);
  m.last_hit = 0;
  const std::uint8_t gen = m.mask_gen;
  for (std::uint32_t i = 0; i < count; ++i) m.exclusion[Symbol(states + kStateBytes * i)] = gen;
  m.masked_count = count;
  m.hit = nullptr;
}

// All ones when `mark` is older than this generation `gen`, zero when the symbol is masked.
// Marks never run ahead of the generation (it only counts up, and the marks are wiped when it
// wraps), so the sign of the difference says which, in two instructions instead of a compare,
// a flag move and a negation on the hottest loop of the coder.
inline std::uint32_t UnmaskedBits(std::uint8_t mark, std::uint8_t gen) noexcept {
  return static_cast<std::uint32_t>((static_cast<std::int32_t>(mark) - gen) >> 31);
}

// Picks the escape cell for a context whose masked symbols are skipped and takes the escape
// share from its running mean; returns nullptr (share 1) for the root.
inline EscCell* MaskedCell(PpmModel& m, std::uint8_t* ctx, std::uint32_t count, std::uint32_t diff,
                           std::uint32_t& share) noexcept {
  if (count == 256) {
    share = 1;
    return nullptr;
  }
  const auto lower_count = static_cast<std::int32_t>(StateCount(m.At(Lower(ctx))));
  const int a = static_cast<std::int32_t>(diff) < lower_count - static_cast<std::int32_t>(count);
  const int b = FreqTotal(ctx) < 11 * count;
  const int c = m.masked_count > diff;
  EscCell* cell = &m.esc_cells[kTables.cell_row[diff - 1]][a + 2 * b + 4 * c];
  const std::uint32_t mean = cell->sum >> cell->shift;
  cell->sum = static_cast<std::uint16_t>(cell->sum - mean);
  share = mean & 0x3FF;
  if (share == 0) share = 1;
  return cell;
}

inline void MaskedFound(PpmModel& m, std::uint8_t* ctx, std::uint8_t* s, EscCell* cell) noexcept {
  PrefetchNext(m, s);
  if (cell && cell->shift < 7 && --cell->count == 0) {
    cell->sum = static_cast<std::uint16_t>(cell->sum * 2);
    cell->count = static_cast<std::uint8_t>(3 << cell->shift);
    ++cell->shift;
  }
  SetFreq(s, Freq(s) + 4u);
  SetFreqTotal(ctx, FreqTotal(ctx) + 4u);
  m.NoteRootFreq(ctx, s);
  m.hit = s;
  if (Freq(s) > kMaxFreq) m.HalveFrequencies(ctx);
  ++m.mask_gen;
}

inline void MaskedEscape(PpmModel& m, std::uint8_t* ctx, std::uint32_t count, EscCell* cell,
                         std::uint32_t total) noexcept {
  PrefetchLower(m, ctx);
  if (cell) cell->sum = static_cast<std::uint16_t>(cell->sum + total);
  m.masked_count = count;
  m.hit = nullptr;
}

// In the root (all 256 symbols, escape share 1) the sum of the unmasked counts comes from the
// model's copy of the root counts by symbol: one pass over two 256-byte tables, branch-free and
// vectorised, where the states themselves are in count order and scattered over the alphabet.
inline bool IsFullRoot(const PpmModel& m, const std::uint8_t* ctx, std::uint32_t count) noexcept {
  return ctx == m.root && count == 256;
}
inline std::uint32_t RootUnmaskedSum(const PpmModel& m) noexcept {
  const std::uint8_t gen = m.mask_gen;
  // 16 bits hold the sum of 256 byte counts; byte masks and a 16-bit sum let the compiler
  // keep the whole loop in vector registers.
  std::uint16_t sum = 0;
  for (int i = 0; i < 256; ++i)
    sum = static_cast<std::uint16_t>(
        sum + (m.root_freq[i] & static_cast<std::uint8_t>(0u - (m.exclusion[i] != gen))));
  return sum;
}

// After the symbol: either move up to the successor context or update the model.
inline void AfterSymbol(PpmModel& m) noexcept {
  const Ref next = Next(m.hit);
  if (m.order_deficit == 0 && next != kNoRef && StateCount(m.At(next)) != 0) {
    m.current = m.top = m.At(next);
    return;
  }
  m.LearnSymbol();
  if (m.mask_gen == 0) {
    m.mask_gen = 1;
    std::memset(m.exclusion, 0, sizeof m.exclusion);
    ++m.exclusion_clears;
  }
}

// Moves to the next lower context that still has an unmasked symbol; false past the root.
inline bool MoveDown(PpmModel& m) noexcept {
  std::uint8_t* c = m.current;
  do {
    ++m.order_deficit;
    const Ref lower = Lower(c);
    if (lower == kNoRef) return false;
    c = m.At(lower);
  } while (StateCount(c) == m.masked_count);
  m.current = c;
  return true;
}

#ifndef NDEBUG
// Between symbols nothing may be excluded, and counts in multi-state contexts stay bounded.
// Stale exclusion marks would last, so looking at every 16th symbol is enough to see them.
void CheckBetweenSymbols(const PpmModel& m, std::int32_t position) {
  if (position % 16 == 0)
    for (std::uint8_t mark : m.exclusion) assert(mark != m.mask_gen);
  std::uint8_t* ctx = m.current;
  if (StateCount(ctx) >= 2) {
    const std::uint8_t* s = m.At(States(ctx));
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < StateCount(ctx); ++i) {
      assert(Freq(s + kStateBytes * i) <= kMaxFreq && Freq(s + kStateBytes * i) > 0);
      sum += Freq(s + kStateBytes * i);
    }
    assert(sum < FreqTotal(ctx));
  }
  if (position % 16 == 0 && StateCount(m.root) >= 2)
    for (std::uint32_t i = 0; i < StateCount(m.root); ++i) {
      const std::uint8_t* s = m.At(States(m.root)) + kStateBytes * i;
      assert(m.root_freq[Symbol(s)] == Freq(s));
    }
}
#endif

// ---- Encoder ----

class Encoder {
 public:
  Encoder(PpmModel& m, RangeEncoder& rc) noexcept : m_(m), rc_(rc) {}

  // Codes one symbol (kEndMarker for the end); false when the coder cannot go on.
  bool CodeSymbol(int symbol) noexcept {
    std::uint8_t* ctx = m_.current;
    PrefetchLower(m_, ctx);  // read again by an escape or by the model update
    if (StateCount(ctx) == 1)
      CodeSingle(ctx, symbol);
    else if (!CodeFirst(ctx, symbol))
      return false;
    while (!m_.hit) {
      rc_.Normalize();
      if (!MoveDown(m_)) return true;  // escaped out of the root: the end marker
      if (!CodeMasked(m_.current, symbol)) return false;
    }
    AfterSymbol(m_);
    rc_.Normalize();
    return true;
  }

 private:
  void CodeSingle(std::uint8_t* ctx, int symbol) noexcept {
    std::uint8_t* s = Single(ctx);
    std::uint16_t& cell = SingleCell(m_, ctx, s);
    const std::uint32_t v = cell;
    if (Symbol(s) == symbol) {
      rc_.EncodeSingle(0, v);
      SingleFound(m_, s, cell, v);
    } else {
      rc_.EncodeSingle(v, kSingleScale);
      SingleEscape(m_, s, cell, v);
    }
  }

  bool CodeFirst(std::uint8_t* ctx, int symbol) noexcept {
    const std::uint32_t total = FreqTotal(ctx);
    const std::uint32_t count = StateCount(ctx);
    std::uint8_t* const states = m_.At(States(ctx));
    std::uint8_t* s = states;
    if (Symbol(s) == symbol) {
      const bool ok = rc_.Encode(0, Freq(s), total);
      FirstFoundFirst(m_, ctx, s, total);
      return ok;
    }
    std::uint32_t pre = Freq(s);
    for (std::uint32_t i = 1; i < count; ++i) {
      s += kStateBytes;
      if (Symbol(s) == symbol) {
        const bool ok = rc_.Encode(pre, pre + Freq(s), total);
        FirstFoundLater(m_, ctx, s);
        return ok;
      }
      pre += Freq(s);
    }
    const bool ok = rc_.Encode(pre, total, total);
    FirstEscape(m_, ctx, states, count);
    return ok;
  }

  bool CodeMasked(std::uint8_t* ctx, int symbol) noexcept {
    const std::uint32_t count = StateCount(ctx);
    if (IsFullRoot(m_, ctx, count)) return CodeRoot(ctx, symbol);
    const std::uint32_t diff = count - m_.masked_count;
    std::uint32_t share;
    EscCell* const cell = MaskedCell(m_, ctx, count, diff, share);
    const std::uint8_t gen = m_.mask_gen;
    std::uint8_t* s = m_.At(States(ctx));
    std::uint8_t* const end = s + kStateBytes * count;
    std::uint8_t* found = nullptr;
    std::uint32_t sum = 0, pre = 0;
    // Branch-free on purpose: which states are masked is unpredictable. Every state gets this
    // generation's mark: when the symbol is found the generation moves on and the marks go
    // stale; when it is not, exactly the unmasked states had to be masked. The first loop
    // stops at the symbol, so the sum there is its lower edge; the second finishes the total.
    std::uint8_t* const exclusion = m_.exclusion;
    for (; s != end && Symbol(s) != symbol; s += kStateBytes) {
      std::uint8_t& mark = exclusion[Symbol(s)];
      sum += Freq(s) & UnmaskedBits(mark, gen);
      mark = gen;
    }
    if (s != end) found = s;
    pre = sum;
    for (; s != end; s += kStateBytes) {
      std::uint8_t& mark = exclusion[Symbol(s)];
      sum += Freq(s) & UnmaskedBits(mark, gen);
      mark = gen;
    }
    const std::uint32_t total = share + sum;
    if (found) {
      const bool ok = rc_.Encode(pre, pre + Freq(found), total);
      MaskedFound(m_, ctx, found, cell);
      return ok;
    }
    const bool ok = rc_.Encode(sum, total, total);
    MaskedEscape(m_, ctx, count, cell, total);
    return ok;
  }

  // The root after escapes: the total comes from RootUnmaskedSum, so only the states in front
  // of the symbol are walked. Every symbol is there, so only the end marker escapes, and after
  // it nothing is coded: no exclusion marks are needed.
  bool CodeRoot(std::uint8_t* ctx, int symbol) noexcept {
    const std::uint32_t sum = RootUnmaskedSum(m_);
    const std::uint32_t total = sum + 1;
    if (symbol == kEndMarker) {
      const bool ok = rc_.Encode(sum, total, total);
      MaskedEscape(m_, ctx, 256, nullptr, total);
      return ok;
    }
    const std::uint8_t gen = m_.mask_gen;
    std::uint8_t* s = m_.At(States(ctx));
    std::uint32_t pre = 0;
    for (; Symbol(s) != symbol; s += kStateBytes)
      pre += Freq(s) & UnmaskedBits(m_.exclusion[Symbol(s)], gen);
    const bool ok = rc_.Encode(pre, pre + Freq(s), total);
    MaskedFound(m_, ctx, s, nullptr);
    return ok;
  }

  PpmModel& m_;
  RangeEncoder& rc_;
};

// ---- Decoder ----

class Decoder {
 public:
  Decoder(PpmModel& m, RangeDecoder& rc) noexcept : m_(m), rc_(rc) {}

  enum class Result { kSymbol, kEnd, kFailed };

  Result DecodeSymbol() noexcept {
    std::uint8_t* ctx = m_.current;
    PrefetchLower(m_, ctx);  // read again by an escape or by the model update
    if (StateCount(ctx) == 1)
      DecodeSingle(ctx);
    else if (!DecodeFirst(ctx))
      return Result::kFailed;
    while (!m_.hit) {
      rc_.Normalize();
      if (!MoveDown(m_)) return Result::kEnd;
      if (!DecodeMasked(m_.current)) return Result::kFailed;
    }
    return Result::kSymbol;
  }

  void AfterOutput() noexcept {
    AfterSymbol(m_);
    rc_.Normalize();
  }

 private:
  void DecodeSingle(std::uint8_t* ctx) noexcept {
    std::uint8_t* s = Single(ctx);
    std::uint16_t& cell = SingleCell(m_, ctx, s);
    const std::uint32_t v = cell;
    if (rc_.CountSingle() < v) {
      rc_.Decode(0, v);
      SingleFound(m_, s, cell, v);
    } else {
      rc_.Decode(v, kSingleScale);
      SingleEscape(m_, s, cell, v);
    }
  }

  bool DecodeFirst(std::uint8_t* ctx) noexcept {
    const std::uint32_t total = FreqTotal(ctx);
    std::uint32_t target;
    if (!rc_.Count(total, target)) return false;
    const std::uint32_t count = StateCount(ctx);
    std::uint8_t* const states = m_.At(States(ctx));
    std::uint8_t* s = states;
    std::uint32_t hi = Freq(s);
    if (target < hi) {
      rc_.Decode(0, hi);
      FirstFoundFirst(m_, ctx, s, total);
      return true;
    }
    for (std::uint32_t i = 1; i < count; ++i) {
      s += kStateBytes;
      hi += Freq(s);
      if (hi > target) {
        rc_.Decode(hi - Freq(s), hi);
        FirstFoundLater(m_, ctx, s);
        return true;
      }
    }
    rc_.Decode(hi, total);
    FirstEscape(m_, ctx, states, count);
    return true;
  }

  bool DecodeMasked(std::uint8_t* ctx) noexcept {
    const std::uint32_t count = StateCount(ctx);
    if (IsFullRoot(m_, ctx, count)) return DecodeRoot(ctx);
    const std::uint32_t diff = count - m_.masked_count;
    std::uint32_t share;
    EscCell* const cell = MaskedCell(m_, ctx, count, diff, share);
    const std::uint8_t gen = m_.mask_gen;
    std::uint8_t* s = m_.At(States(ctx));
    std::uint8_t** const unmasked = unmasked_;
    std::uint8_t* const end = s + kStateBytes * count;
    std::uint32_t sum = 0, listed = 0;
    const std::uint8_t* const exclusion = m_.exclusion;
    for (; s != end; s += kStateBytes) {  // branch-free, see the encoder
      const std::uint32_t keep = UnmaskedBits(exclusion[Symbol(s)], gen);
      unmasked[listed] = s;
      listed -= keep;  // keep is all ones or zero
      sum += Freq(s) & keep;
    }
    const std::uint32_t total = share + sum;
    std::uint32_t target;
    if (!rc_.Count(total, target)) return false;
    if (target < sum) {
      std::uint32_t hi = 0;
      std::uint8_t* const* p = unmasked;
      for (;; ++p) {
        hi += Freq(*p);
        if (hi > target) break;
      }
      rc_.Decode(hi - Freq(*p), hi);
      MaskedFound(m_, ctx, *p, cell);
      return true;
    }
    rc_.Decode(sum, total);
    for (std::uint32_t i = 0; i < listed; ++i) m_.exclusion[Symbol(unmasked[i])] = gen;
    MaskedEscape(m_, ctx, count, cell, total);
    return true;
  }

  // The root after escapes, as in the encoder: walk only up to the decoded symbol. A masked
  // state adds nothing, so the walk stops on an unmasked one; it stops at all because the
  // target is below the unmasked sum.
  bool DecodeRoot(std::uint8_t* ctx) noexcept {
    const std::uint32_t sum = RootUnmaskedSum(m_);
    const std::uint32_t total = sum + 1;
    std::uint32_t target;
    if (!rc_.Count(total, target)) return false;
    if (target >= sum) {
      rc_.Decode(sum, total);
      MaskedEscape(m_, ctx, 256, nullptr, total);
      return true;
    }
    const std::uint8_t gen = m_.mask_gen;
    std::uint8_t* s = m_.At(States(ctx));
    std::uint32_t hi = 0;
    for (;; s += kStateBytes) {
      hi += Freq(s) & UnmaskedBits(m_.exclusion[Symbol(s)], gen);
      if (hi > target) break;
    }
    rc_.Decode(hi - Freq(s), hi);
    MaskedFound(m_, ctx, s, nullptr);
    return true;
  }

  PpmModel& m_;
  RangeDecoder& rc_;
  std::uint8_t* unmasked_[256];
};

}  // namespace

namespace ppm {

std::int32_t PpmEncode(const std::uint8_t* in, std::int32_t n, std::uint8_t* out,
                       std::int32_t capacity, int max_order, int megabytes,
                       PpmRunInfo* info) noexcept {
  if (n < 0 || capacity < kDescriptorBytes || max_order < kMinOrder || max_order > kMaxOrder ||
      megabytes < kMinMegabytes || megabytes > kMaxMegabytes)
    return 0;
  const std::uint32_t word = static_cast<std::uint32_t>(max_order - 1) |
                             static_cast<std::uint32_t>(megabytes - 1) << 4 | kVariant << 12;
  for (int i = 0; i < kDescriptorBytes; ++i) out[i] = static_cast<std::uint8_t>(word >> (8 * i));

  PpmModel model;
  if (info) model.debug_heap_fill = info->heap_fill;
  if (!model.StartModel(max_order, megabytes)) return 0;
  RangeEncoder rc(out + kDescriptorBytes, out + capacity);
  Encoder encoder(model, rc);
  bool ok = true;
  for (std::int32_t i = 0; ok && i < n; ++i) {
    ok = encoder.CodeSymbol(in[i]) && !rc.Overflowed();
#ifndef NDEBUG
    CheckBetweenSymbols(model, i);
#endif
  }
  if (ok) {
    ok = encoder.CodeSymbol(kEndMarker);
    rc.Flush();
    ok = ok && !rc.Overflowed();
  }
  if (info) {
    info->restarts = model.restarts;
    info->exclusion_clears = model.exclusion_clears;
  }
  model.EndModel();
  return ok ? static_cast<std::int32_t>(rc.Position() - out) : 0;
}

std::int32_t PpmDecode(const std::uint8_t* in, std::int32_t n, std::uint8_t* out,
                       std::int32_t capacity, PpmRunInfo* info) noexcept {
  if (n < kDescriptorBytes || capacity < 0) return 0;
  const std::uint32_t word = static_cast<std::uint32_t>(in[0]) |
                             static_cast<std::uint32_t>(in[1]) << 8 |
                             static_cast<std::uint32_t>(in[2]) << 16 |
                             static_cast<std::uint32_t>(in[3]) << 24;
  const int max_order = static_cast<int>(word & 15) + 1;
  const int megabytes = static_cast<int>((word >> 4) & 255) + 1;
  if (word >> 12 != kVariant || max_order < kMinOrder) return 0;

  PpmModel model;
  if (info) model.debug_heap_fill = info->heap_fill;
  if (!model.StartModel(max_order, megabytes)) return 0;
  RangeDecoder rc(in + kDescriptorBytes, in + n);
  Decoder decoder(model, rc);
  std::int32_t produced = 0;
  bool ok = true;
  for (;;) {
    const Decoder::Result r = decoder.DecodeSymbol();
    if (r == Decoder::Result::kEnd) break;
    if (r == Decoder::Result::kFailed || produced == capacity) {
      ok = false;
      break;
    }
    out[produced++] = Symbol(model.hit);
    decoder.AfterOutput();
#ifndef NDEBUG
    CheckBetweenSymbols(model, produced);
#endif
  }
  if (info) {
    info->restarts = model.restarts;
    info->exclusion_clears = model.exclusion_clears;
  }
  model.EndModel();
  return ok ? produced : 0;
}

}  // namespace ppm

std::int32_t PpmEncodeBuffer(const std::byte* src, std::int32_t n, std::byte* dst,
                             std::int32_t capacity, int max_order, int megabytes) noexcept {
  return ppm::PpmEncode(reinterpret_cast<const std::uint8_t*>(src), n,
                        reinterpret_cast<std::uint8_t*>(dst), capacity, max_order, megabytes,
                        nullptr);
}

std::int32_t PpmDecodeBuffer(const std::byte* src, std::int32_t n, std::byte* dst,
                             std::int32_t capacity) noexcept {
  return ppm::PpmDecode(reinterpret_cast<const std::uint8_t*>(src), n,
                        reinterpret_cast<std::uint8_t*>(dst), capacity, nullptr);
}

}  // namespace codecs
