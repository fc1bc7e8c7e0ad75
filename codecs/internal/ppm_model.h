// codecs/internal/ppm_model.h: the context model behind the PPM block codec (folder-internal).
//
// One PpmModel lives for one PpmEncodeBuffer or PpmDecodeBuffer call. It owns a single heap of
// `megabytes` MiB carved into 12-byte units; every context and every state array lives in it and
// refers to the others by 32-bit offsets, so the model is compact and nothing is allocated while
// a block is coded. Encoder and decoder drive identical copies of this model, so every update
// rule here is part of the stored format: change one and old payloads no longer decode.
//
// Records inside the heap (all fields little-endian host order, reached through the accessors
// below, never through struct overlays):
//   state, 6 bytes:    [0] symbol  [1] freq  [2..5] next (context after this symbol, or none)
//   context, 12 bytes: [0..1] stateCount  [8..11] lower (suffix context, none for the root)
//                      stateCount >= 2: [2..3] freqTotal  [4..7] states (state array)
//                      stateCount 0/1:  [2..7] single, one embedded state
//   A stub (stateCount 0) is a context seen once and not built yet.
#pragma once

#ifndef AUTOUPDATER_CODECS_INTERNAL
#error "codecs/internal/ppm_model.h belongs to codecs/; include its door header instead"
#endif

#include <cstdint>
#include <cstring>
#include <memory>

namespace codecs::ppm {

using Ref = std::uint32_t;
// The heap starts one unit into the allocation, so offset 0 names no block.
inline constexpr Ref kNoRef = 0;
inline constexpr std::uint32_t kUnitBytes = 12;
inline constexpr std::uint32_t kStateBytes = 6;
inline constexpr int kMinOrder = 2;
inline constexpr int kMaxOrder = 16;
inline constexpr int kMinMegabytes = 1;
inline constexpr int kMaxMegabytes = 256;
// A symbol value no byte has: codes the end of the data.
inline constexpr int kEndMarker = 256;
// Single-state contexts code on a scale of 2^14.
inline constexpr int kSingleScaleBits = 14;
// A state count above this makes the context halve its counts.
inline constexpr int kMaxFreq = 124;

inline std::uint16_t Load16(const std::uint8_t* p) noexcept {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline std::uint32_t Load32(const std::uint8_t* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void Store16(std::uint8_t* p, std::uint32_t v) noexcept {
  const auto w = static_cast<std::uint16_t>(v);
  std::memcpy(p, &w, 2);
}
inline void Store32(std::uint8_t* p, std::uint32_t v) noexcept { std::memcpy(p, &v, 4); }

// State fields.
inline std::uint8_t Symbol(const std::uint8_t* s) noexcept { return s[0]; }
inline std::uint8_t Freq(const std::uint8_t* s) noexcept { return s[1]; }
inline void SetFreq(std::uint8_t* s, std::uint32_t f) noexcept { s[1] = static_cast<std::uint8_t>(f); }
inline Ref Next(const std::uint8_t* s) noexcept { return Load32(s + 2); }
inline void SetNext(std::uint8_t* s, Ref r) noexcept { Store32(s + 2, r); }
inline void SwapStates(std::uint8_t* a, std::uint8_t* b) noexcept {
  std::uint8_t t[kStateBytes];
  std::memcpy(t, a, kStateBytes);
  std::memcpy(a, b, kStateBytes);
  std::memcpy(b, t, kStateBytes);
}

// Context fields.
inline std::uint32_t StateCount(const std::uint8_t* c) noexcept { return Load16(c); }
inline void SetStateCount(std::uint8_t* c, std::uint32_t n) noexcept { Store16(c, n); }
inline std::uint16_t FreqTotal(const std::uint8_t* c) noexcept { return Load16(c + 2); }
inline void SetFreqTotal(std::uint8_t* c, std::uint32_t t) noexcept { Store16(c + 2, t); }
inline Ref States(const std::uint8_t* c) noexcept { return Load32(c + 4); }
inline void SetStates(std::uint8_t* c, Ref r) noexcept { Store32(c + 4, r); }
inline std::uint8_t* Single(std::uint8_t* c) noexcept { return c + 2; }
inline Ref Lower(const std::uint8_t* c) noexcept { return Load32(c + 8); }
inline void SetLower(std::uint8_t* c, Ref r) noexcept { Store32(c + 8, r); }

// Secondary escape estimate: a running mean of escape shares seen in similar situations.
struct EscCell {
  std::uint16_t sum;
  std::uint8_t shift;
  std::uint8_t count;
};

inline constexpr int kSizeClasses = 38;
inline constexpr int kEscRows = 43;

// Fixed tables of the format.
struct PpmTables {
  std::uint8_t class_units[kSizeClasses];  // units per size class
  std::uint8_t units_class[128];           // smallest class holding n + 1 units
  std::uint8_t single_column[256];         // singleProb column by lower context's stateCount - 1
  std::uint8_t cell_row[256];              // escCells row by unmasked count - 1
};
extern const PpmTables kTables;
extern const std::uint16_t kSingleEscSeed[16];
extern const std::uint8_t kEscShareTable[16];

// The model: heap, allocator, probability tables and the coder registers the coding steps share
// with it. Plain public data because the range coder's coding steps adapt it symbol by symbol.
class PpmModel {
 public:
  PpmModel() = default;
  PpmModel(const PpmModel&) = delete;
  PpmModel& operator=(const PpmModel&) = delete;
  ~PpmModel() { EndModel(); }

  // Obtains the heap for `megabytes` MiB (not zero-filled: every field is written before it is
  // read) and resets the model; false when the memory cannot be had.
  bool StartModel(int max_order, int megabytes) noexcept;
  void ResetModel() noexcept;
  // Model update after a symbol was found in `current` (state `hit`). Runs out of heap by
  // resetting the model and setting maskGen to 0; the caller then clears the exclusions.
  void LearnSymbol() noexcept;
  void HalveFrequencies(std::uint8_t* ctx) noexcept;
  void RebuildRootFreq() noexcept;
  void EndModel() noexcept { heap_.reset(); }

  std::uint8_t* At(Ref r) const noexcept { return base_ + r; }
  Ref RefOf(const std::uint8_t* p) const noexcept { return static_cast<Ref>(p - base_); }

  // Coder registers.
  int max_order = 0;
  std::uint8_t* current = nullptr;
  std::uint8_t* top = nullptr;
  std::uint8_t* hit = nullptr;  // state of the symbol just coded; nullptr after an escape
  std::uint8_t* last_stub = nullptr;
  std::int32_t order_deficit = 0;
  std::uint32_t masked_count = 0;
  std::uint8_t mask_gen = 1;
  std::uint8_t last_hit = 0;
  std::uint16_t single_esc_init = 0;
  std::uint8_t exclusion[256] = {};

  // The order-0 context, which holds every symbol, and a copy of its counts indexed by symbol.
  // Coding there after escapes would otherwise walk all 256 states to add up the unmasked
  // counts; from the copy that sum is one short loop the compiler vectorises. Kept in step
  // wherever a root count changes (NoteRootFreq) and rebuilt when the root is halved.
  std::uint8_t* root = nullptr;
  std::uint8_t root_freq[256] = {};
  void NoteRootFreq(const std::uint8_t* ctx, const std::uint8_t* s) noexcept {
    if (ctx == root) root_freq[Symbol(s)] = Freq(s);
  }

  std::uint16_t single_prob[128][16] = {};
  EscCell esc_cells[kEscRows][8] = {};

  // Number of times the heap ran out and the model started over, and number of times the
  // exclusion marks were cleared (generation counter wrapped, or a restart); for tests.
  std::uint32_t restarts = 0;
  std::uint32_t exclusion_clears = 0;

  // For tests: fill a fresh heap with this byte first, to show that no stale heap byte can
  // change the output. Negative (the default) leaves the heap as the allocator hands it over.
  int debug_heap_fill = -1;

  // Heap allocator; public so that tests can pin down its order, which is part of the format
  // (where the heap runs out decides when the model restarts).
  std::uint8_t* HeapStart() const noexcept { return base_ + kUnitBytes; }
  std::uint8_t* TakeUnits(std::uint32_t n) noexcept;
  std::uint8_t* TakeContext() noexcept;
  void SplitBlock(std::uint8_t* block, int from, int to) noexcept;
  std::uint8_t* GrowStates(std::uint8_t* block, std::uint32_t old_units) noexcept;
  std::uint8_t* ShrinkStates(std::uint8_t* block, std::uint32_t old_units,
                             std::uint32_t new_units) noexcept;
  void ReleaseUnits(std::uint8_t* block, std::uint32_t units) noexcept;

 private:
  bool BuildSuccessors(int skip, std::uint8_t* start) noexcept;
  void Restart() noexcept;

  void Push(int cls, std::uint8_t* block) noexcept {
    Store32(block, free_lists_[cls]);
    free_lists_[cls] = RefOf(block);
  }
  std::uint8_t* Pop(int cls) noexcept {
    std::uint8_t* block = At(free_lists_[cls]);
    free_lists_[cls] = Load32(block);
    return block;
  }

  // Aligned to huge pages so the system can back the heap with a few large pages.
  struct HeapDelete {
    void operator()(std::uint8_t* p) const noexcept;
  };
  std::unique_ptr<std::uint8_t[], HeapDelete> heap_;
  std::uint8_t* base_ = nullptr;  // allocation start; the heap proper starts one unit later
  std::uint32_t heap_bytes_ = 0;
  std::uint8_t* low_edge_ = nullptr;
  std::uint8_t* high_edge_ = nullptr;
  std::uint8_t* reserve_cursor_ = nullptr;  // nullptr once the reserve area is released
  Ref free_lists_[kSizeClasses] = {};
};

// The codec loops behind PpmEncodeBuffer and PpmDecodeBuffer, with a window on the model for
// tests and benchmarks: `heap_fill` is passed to the model, `restarts` and `exclusion_clears`
// report the model's counts of the same names.
struct PpmRunInfo {
  int heap_fill = -1;
  std::uint32_t restarts = 0;
  std::uint32_t exclusion_clears = 0;
};
std::int32_t PpmEncode(const std::uint8_t* src, std::int32_t n, std::uint8_t* dst,
                       std::int32_t capacity, int max_order, int megabytes,
                       PpmRunInfo* info) noexcept;
std::int32_t PpmDecode(const std::uint8_t* src, std::int32_t n, std::uint8_t* dst,
                       std::int32_t capacity, PpmRunInfo* info) noexcept;

}  // namespace codecs::ppm
