#include "ppm_model.h"

#include <algorithm>
#include <new>

#include "platform/platform.h"

namespace codecs::ppm {

namespace {

constexpr PpmTables MakeTables() {
  PpmTables t{};
  const std::uint8_t first[12] = {1, 2, 3, 4, 6, 8, 10, 12, 15, 18, 21, 24};
  for (int k = 0; k < 12; ++k) t.class_units[k] = first[k];
  for (int k = 12; k < kSizeClasses; ++k) t.class_units[k] = static_cast<std::uint8_t>(28 + 4 * (k - 12));
  int k = 0;
  for (int n = 1; n <= 128; ++n) {
    while (t.class_units[k] < n) ++k;
    t.units_class[n - 1] = static_cast<std::uint8_t>(k);
  }
  for (int i = 0; i < 256; ++i) {
    t.single_column[i] = static_cast<std::uint8_t>(i < 6 ? 2 * i : i < 50 ? 12 : 14);
    t.cell_row[i] = static_cast<std::uint8_t>(i < 4    ? i
                                              : i < 12 ? 4 + (i - 4) / 2
                                              : i < 44 ? 8 + (i - 12) / 4
                                                       : 16 + (i - 44) / 8);
  }
  return t;
}

// The reserve area at the start of the heap: 128 blocks of the largest class.
constexpr std::uint32_t kReserveBlocks = 128;
constexpr std::uint32_t kReserveBlockUnits = 128;
constexpr std::uint32_t kReserveBytes = kReserveBlocks * kReserveBlockUnits * kUnitBytes;
constexpr int kLargestClass = kSizeClasses - 1;

}  // namespace

constinit const PpmTables kTables = MakeTables();
const std::uint16_t kSingleEscSeed[16] = {15581, 7999,  22975, 18675, 24571, 21829, 25553, 23965,
                                          25761, 23228, 26162, 24657, 26870, 21659, 27594, 15024};
const std::uint8_t kEscShareTable[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

void PpmModel::HeapDelete::operator()(std::uint8_t* p) const noexcept {
  ::operator delete[](p, std::align_val_t{platform::kHugePageBytes});
}

bool PpmModel::StartModel(int order, int megabytes) noexcept {
  if (order < kMinOrder || order > kMaxOrder || megabytes < kMinMegabytes ||
      megabytes > kMaxMegabytes)
    return false;
  heap_bytes_ = static_cast<std::uint32_t>(megabytes) << 20;
  // Deliberately not value-initialised: zeroing up to 256 MiB per block would cost more than
  // coding the block.
  const std::size_t allocation_bytes = std::size_t{heap_bytes_} + kUnitBytes;
  heap_.reset(static_cast<std::uint8_t*>(::operator new[](
      allocation_bytes, std::align_val_t{platform::kHugePageBytes}, std::nothrow)));
  if (!heap_) return false;
  base_ = heap_.get();
  // Every block takes a fresh heap: with 4 KiB pages the largest model spends about a fifth of
  // its time in page faults.
  platform::AdviseHugePages(base_, allocation_bytes);
  if (debug_heap_fill >= 0)
    std::memset(base_, debug_heap_fill, heap_bytes_ + kUnitBytes);
  // The unit in front of the heap is never handed out; keep it defined.
  std::memset(base_, 0, kUnitBytes);
  max_order = order;
  restarts = 0;
  exclusion_clears = 0;
  single_esc_init = 0;
  ResetModel();
  return true;
}

void PpmModel::ResetModel() noexcept {
  std::uint8_t* const heap = base_ + kUnitBytes;
  for (Ref& head : free_lists_) head = kNoRef;
  reserve_cursor_ = heap;
  low_edge_ = heap + kReserveBytes;
  high_edge_ = heap + kUnitBytes * (heap_bytes_ / kUnitBytes);

  root = TakeContext();
  SetStateCount(root, 256);
  SetFreqTotal(root, 257);
  SetLower(root, kNoRef);
  std::uint8_t* const states = TakeUnits(128);
  SetStates(root, RefOf(states));
  for (int i = 0; i < 256; ++i) {
    std::uint8_t* s = states + kStateBytes * i;
    s[0] = static_cast<std::uint8_t>(i);
    s[1] = 1;
    SetNext(s, kNoRef);
  }
  std::memset(root_freq, 1, sizeof root_freq);
  last_hit = 0;
  order_deficit = 1;

  // The block starts as if it were preceded by zero bytes: a chain of single-state contexts
  // for runs of zeros, ending in a stub of the highest order.
  std::uint8_t* s = states;
  std::uint8_t* prev = root;
  std::uint8_t* c = nullptr;
  for (int k = 1;; ++k) {
    c = TakeContext();
    SetNext(s, RefOf(c));
    SetStateCount(c, 1);
    SetLower(c, RefOf(prev));
    if (k == max_order) break;
    s = Single(c);
    s[0] = 0;
    s[1] = 1;
    prev = c;
  }
  SetStateCount(c, 0);
  last_stub = c;
  current = top = prev;
  hit = nullptr;

  for (int i = 0; i < 128; ++i)
    for (int k = 0; k < 16; ++k)
      single_prob[i][k] = static_cast<std::uint16_t>(16384 - kSingleEscSeed[k] / (i + 2));
  for (int row = 0; row < kEscRows; ++row)
    for (EscCell& cell : esc_cells[row])
      cell = {static_cast<std::uint16_t>((4 * row + 10) * 8), 3, 3};
  std::memset(exclusion, 0, sizeof exclusion);
  mask_gen = 1;
}

std::uint8_t* PpmModel::TakeUnits(std::uint32_t n) noexcept {
  const int k = kTables.units_class[n - 1];
  if (free_lists_[k] != kNoRef) return Pop(k);
  const std::uint32_t bytes = kTables.class_units[k] * kUnitBytes;
  std::uint8_t* const block = low_edge_;
  if (static_cast<std::uint32_t>(high_edge_ - low_edge_) >= bytes) {
    low_edge_ += bytes;
    return block;
  }
  if (reserve_cursor_) {
    for (std::uint32_t i = 0; i < kReserveBlocks; ++i)
      Push(kLargestClass, reserve_cursor_ + i * kReserveBlockUnits * kUnitBytes);
    reserve_cursor_ = nullptr;
  }
  // Only larger free blocks are split; a request of the largest class finds none here, even
  // right after the reserve was released.
  int j = k + 1;
  while (j < kSizeClasses && free_lists_[j] == kNoRef) ++j;
  if (j == kSizeClasses) return nullptr;
  std::uint8_t* const big = Pop(j);
  SplitBlock(big, j, k);
  return big;
}

std::uint8_t* PpmModel::TakeContext() noexcept {
  if (high_edge_ != low_edge_) {
    high_edge_ -= kUnitBytes;
    return high_edge_;
  }
  return TakeUnits(1);
}

void PpmModel::SplitBlock(std::uint8_t* block, int from, int to) noexcept {
  std::uint32_t d = kTables.class_units[from] - kTables.class_units[to];
  std::uint8_t* p = block + kTables.class_units[to] * kUnitBytes;
  const int c = kTables.units_class[d - 1];
  if (kTables.class_units[c] != d) {
    Push(c - 1, p);
    p += kTables.class_units[c - 1] * kUnitBytes;
    d -= kTables.class_units[c - 1];
  }
  Push(kTables.units_class[d - 1], p);
}

std::uint8_t* PpmModel::GrowStates(std::uint8_t* block, std::uint32_t old_units) noexcept {
  const int k = kTables.units_class[old_units - 1];
  if (k == kTables.units_class[old_units]) return block;
  std::uint8_t* const b = TakeUnits(old_units + 1);
  if (!b) return nullptr;
  std::memcpy(b, block, kTables.class_units[k] * kUnitBytes);
  Push(k, block);
  return b;
}

std::uint8_t* PpmModel::ShrinkStates(std::uint8_t* block, std::uint32_t old_units,
                                     std::uint32_t new_units) noexcept {
  const int k0 = kTables.units_class[old_units - 1];
  const int k1 = kTables.units_class[new_units - 1];
  if (k0 == k1) return block;
  if (free_lists_[k1] != kNoRef) {
    std::uint8_t* const b = Pop(k1);
    std::memcpy(b, block, kTables.class_units[k1] * kUnitBytes);
    Push(k0, block);
    return b;
  }
  SplitBlock(block, k0, k1);
  return block;
}

void PpmModel::ReleaseUnits(std::uint8_t* block, std::uint32_t units) noexcept {
  Push(kTables.units_class[units - 1], block);
}

void PpmModel::Restart() noexcept {
  ResetModel();
  mask_gen = 0;
  ++restarts;
}

void PpmModel::LearnSymbol() noexcept {
  // `hit` may move or change below; work from a copy.
  const std::uint8_t fs_symbol = Symbol(hit);
  const std::uint32_t fs_freq = Freq(hit);
  const Ref fs_next = Next(hit);
  std::uint8_t* const cur = current;
  std::uint8_t* p = nullptr;

  // The symbol also gains weight one order lower.
  if (fs_freq < 31 && Lower(cur) != kNoRef) {
    std::uint8_t* const c = At(Lower(cur));
    if (StateCount(c) >= 2) {
      p = At(States(c));
      if (Symbol(p) != fs_symbol) {
        do p += kStateBytes;
        while (Symbol(p) != fs_symbol);
        if (Freq(p) >= Freq(p - kStateBytes)) {
          SwapStates(p, p - kStateBytes);
          p -= kStateBytes;
        }
      }
      if (Freq(p) < 108) {
        SetFreq(p, Freq(p) + 2u);
        SetFreqTotal(c, FreqTotal(c) + 2u);
        NoteRootFreq(c, p);
      }
    } else {
      p = Single(c);
      if (Freq(p) < 32) SetFreq(p, Freq(p) + 1u);
    }
  }

  if (order_deficit == 0) {
    if (!BuildSuccessors(2, nullptr)) return Restart();
    current = top = At(fs_next);
    return;
  }

  --order_deficit;
  Ref successor;
  int skip;
  if (order_deficit == 0) {
    successor = fs_next;
    skip = 1;
  } else {
    std::uint8_t* const stub = TakeContext();
    if (!stub) return Restart();
    SetStateCount(stub, 0);
    successor = RefOf(stub);
    skip = 0;
  }
  if (StateCount(last_stub) == 0) {
    std::uint8_t* const s = Single(last_stub);
    s[0] = fs_symbol;
    SetNext(s, successor);
  }

  if (top != cur) {
    // Add the symbol to every context it escaped from; its first count there is guessed from
    // how likely it was in `current`.
    const std::uint32_t ns = StateCount(cur);
    const std::uint32_t s0 = FreqTotal(cur) - ns - (fs_freq - 1);
    for (std::uint8_t* c = top; c != cur; c = At(Lower(c))) {
      const std::uint32_t cnt = StateCount(c);
      std::uint8_t* states;
      std::uint16_t total;
      if (cnt >= 2) {
        states = At(States(c));
        if ((cnt & 1) == 0) {
          states = GrowStates(states, cnt / 2);
          if (!states) return Restart();
          SetStates(c, RefOf(states));
        }
        total = FreqTotal(c);
        total = static_cast<std::uint16_t>(
            total + (2 * cnt < ns) + 2 * ((4 * cnt <= ns) & (total <= 8 * cnt)));
      } else {
        states = TakeUnits(1);
        if (!states) return Restart();
        std::memcpy(states, Single(c), kStateBytes);
        SetStates(c, RefOf(states));
        SetFreq(states, Freq(states) < 30 ? 2u * Freq(states) : 120u);
        total = static_cast<std::uint16_t>(Freq(states) + single_esc_init + (ns > 3));
      }
      const std::uint32_t cf = 2 * fs_freq * (total + 6u);
      const std::uint32_t sf = s0 + total;
      std::uint32_t new_freq;
      if (cf < 6 * sf) {
        new_freq = 1 + (cf > sf) + (cf >= 4 * sf);
        total = static_cast<std::uint16_t>(total + 3);
      } else {
        new_freq = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
        total = static_cast<std::uint16_t>(total + new_freq);
      }
      std::uint8_t* const s = states + kStateBytes * cnt;
      s[0] = fs_symbol;
      SetFreq(s, new_freq);
      SetNext(s, successor);
      SetFreqTotal(c, total);
      SetStateCount(c, cnt + 1);
    }
  }

  if (fs_next != kNoRef) {
    if (StateCount(At(fs_next)) == 0 && !BuildSuccessors(skip, p)) return Restart();
    current = At(Next(hit));
  } else {
    SetNext(hit, successor);
    ++order_deficit;
  }
  top = current;
  last_stub = At(successor);
}

bool PpmModel::BuildSuccessors(int skip, std::uint8_t* start) noexcept {
  std::uint8_t* c = current;
  std::uint8_t* list[kMaxOrder];
  int listed = 0;
  const Ref up_branch = Next(hit);
  const std::uint8_t symbol = Symbol(hit);
  std::uint8_t* s;

  if (skip == 0) {
    list[listed++] = hit;
    if (Lower(c) == kNoRef) goto build;
  } else if (skip == 2) {
    c = At(Lower(c));
  }
  if (start) {
    s = start;
    c = At(Lower(c));
    goto check;
  }
  // Walk down while the lower contexts point at the same stub; the first one that points
  // elsewhere is where the new contexts hang.
  for (;;) {
    c = At(Lower(c));
    if (StateCount(c) == 1) {
      s = Single(c);
    } else {
      s = At(States(c));
      while (Symbol(s) != symbol) s += kStateBytes;
    }
  check:
    if (Next(s) != up_branch) {
      c = At(Next(s));
      break;
    }
    list[listed++] = s;
    if (Lower(c) == kNoRef) break;
  }

build:
  std::uint8_t* const up = Single(At(up_branch));
  const std::uint8_t up_symbol = Symbol(up);
  const Ref up_next = Next(up);
  std::uint32_t up_freq;
  if (StateCount(c) >= 2) {
    std::uint8_t* q = At(States(c));
    while (Symbol(q) != up_symbol) q += kStateBytes;
    const std::uint32_t cf = Freq(q) - 1u;
    const std::uint32_t s0 = FreqTotal(c) - StateCount(c) - cf;
    if (s0 >= 2 * cf)
      up_freq = 1 + (s0 < 5 * cf);
    else  // here s0 < 2 * cf, so s0 == 0 only in a damaged model; keep the division defined
      up_freq = 1 + (s0 ? (2 * cf + 3 * s0 - 1) / (2 * s0) : 0);
  } else {
    up_freq = Freq(Single(c));
  }
  SetFreq(up, up_freq);

  while (listed > 0) {
    std::uint8_t* const n = TakeContext();
    if (!n) return false;
    SetStateCount(n, 1);
    std::uint8_t* const single = Single(n);
    single[0] = up_symbol;
    SetFreq(single, up_freq);
    SetNext(single, up_next);
    SetLower(n, RefOf(c));
    SetNext(list[--listed], RefOf(n));
    c = n;
  }
  if (order_deficit == 0) {
    std::uint8_t* const branch = At(up_branch);
    SetStateCount(branch, 1);
    SetLower(branch, RefOf(c));
  }
  return true;
}

namespace {

// Stable sort of a state array by falling count: states of equal count keep their order.
// Usually only a few states are out of place and sliding each into place is cheapest. But states
// found after an escape gain counts without moving, so a large context (the root above all) can
// be far out of order by the time it is halved, and sliding would move tens of thousands of
// states: past a budget of moves the rest is left to a counting sort, which is linear. Sliding
// never reorders equal counts, so the counting sort still sees them in their first order.
constexpr std::uint32_t kSlideBudget = 1;  // moves per state before the counting sort takes over

// `first` is the first state out of order.
void SortByFallingFreq(std::uint8_t* arr, std::uint32_t first, std::uint32_t count) noexcept {
  std::int32_t budget = static_cast<std::int32_t>(kSlideBudget * count);
  std::uint32_t i = first;
  for (; i < count && budget >= 0; ++i) {
    std::uint8_t* s = arr + kStateBytes * i;
    if (Freq(s) <= Freq(s - kStateBytes)) continue;
    std::uint8_t moving[kStateBytes];
    std::memcpy(moving, s, kStateBytes);
    do {
      std::memcpy(s, s - kStateBytes, kStateBytes);
      s -= kStateBytes;
      --budget;
    } while (s != arr && Freq(s - kStateBytes) < Freq(moving));
    std::memcpy(s, moving, kStateBytes);
  }
  if (i >= count) return;
  std::uint8_t copy[256 * kStateBytes];
  std::memcpy(copy, arr, kStateBytes * count);
  std::uint32_t top = 0;
  for (std::uint32_t k = 0; k < count; ++k) top = std::max<std::uint32_t>(top, Freq(copy + kStateBytes * k));
  // slot[f]: where the next state of count f goes; higher counts come first.
  std::uint16_t slot[256];
  std::memset(slot, 0, sizeof slot[0] * (top + 1));
  for (std::uint32_t k = 0; k < count; ++k) ++slot[Freq(copy + kStateBytes * k)];
  std::uint32_t next = 0;
  for (std::uint32_t f = top + 1; f-- > 0;) {
    const std::uint32_t n = slot[f];
    slot[f] = static_cast<std::uint16_t>(next);
    next += n;
  }
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::uint8_t* s = copy + kStateBytes * k;
    std::memcpy(arr + kStateBytes * slot[Freq(s)]++, s, kStateBytes);
  }
}

}  // namespace

void PpmModel::HalveFrequencies(std::uint8_t* x) noexcept {
  const std::uint32_t old_count = StateCount(x);
  std::uint8_t* const arr = At(States(x));
  for (std::uint8_t* s = hit; s != arr; s -= kStateBytes) SwapStates(s, s - kStateBytes);

  SetFreq(arr, Freq(arr) + 4u);
  std::uint32_t total = FreqTotal(x) + 4u;
  std::int32_t esc = static_cast<std::int32_t>(total & 0xFFFF) - Freq(arr);
  const std::uint32_t adder = order_deficit != 0;
  SetFreq(arr, (Freq(arr) + adder) >> 1);
  total = Freq(arr);
  std::uint32_t unsorted = 0;  // first state above its predecessor, 0 for none
  for (std::uint32_t i = 1; i < old_count; ++i) {
    std::uint8_t* s = arr + kStateBytes * i;
    esc -= Freq(s);
    SetFreq(s, (Freq(s) + adder) >> 1);
    total += Freq(s);
    if (unsorted == 0 && Freq(s) > Freq(s - kStateBytes)) unsorted = i;
  }
  if (unsorted != 0) SortByFallingFreq(arr, unsorted, old_count);

  std::uint32_t count = old_count;
  const std::uint8_t* last = arr + kStateBytes * (old_count - 1);
  if (Freq(last) == 0) {
    std::uint32_t zeros = 0;
    do {
      ++zeros;
      last -= kStateBytes;
    } while (Freq(last) == 0);
    esc += static_cast<std::int32_t>(zeros);
    count -= zeros;
    SetStateCount(x, count);
    if (count == 1) {
      std::uint8_t t[kStateBytes];
      std::memcpy(t, arr, kStateBytes);
      do {
        SetFreq(t, Freq(t) - (Freq(t) >> 1));
        esc >>= 1;
      } while (esc > 1);
      ReleaseUnits(arr, (old_count + 1) / 2);
      std::memcpy(Single(x), t, kStateBytes);
      hit = Single(x);
      if (x == root) RebuildRootFreq();
      return;
    }
  }
  esc -= esc >> 1;
  SetFreqTotal(x, total + static_cast<std::uint32_t>(esc));
  std::uint8_t* states = arr;
  if ((old_count + 1) / 2 != (count + 1) / 2) {
    states = ShrinkStates(arr, (old_count + 1) / 2, (count + 1) / 2);
    SetStates(x, RefOf(states));
  }
  hit = states;
  if (x == root) RebuildRootFreq();
}

void PpmModel::RebuildRootFreq() noexcept {
  std::memset(root_freq, 0, sizeof root_freq);
  const std::uint32_t count = StateCount(root);
  const std::uint8_t* s = count >= 2 ? At(States(root)) : Single(root);
  for (std::uint32_t i = 0; i < count; ++i, s += kStateBytes) root_freq[Symbol(s)] = Freq(s);
}

}  // namespace codecs::ppm
