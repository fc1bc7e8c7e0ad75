// The PPM model on its own: the state it starts from, the heap allocator's order (which decides
// when the model restarts, so it is part of the stored format) and count halving.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "ppm_model.h"

namespace {

using namespace codecs::ppm;

struct SymFreq {
  int symbol;
  int freq;
  bool operator==(const SymFreq&) const = default;
};

std::vector<SymFreq> StatesOf(PpmModel& m, std::uint8_t* ctx) {
  std::vector<SymFreq> out;
  if (StateCount(ctx) == 1) return {{Symbol(Single(ctx)), Freq(Single(ctx))}};
  const std::uint8_t* s = m.At(States(ctx));
  for (std::uint32_t i = 0; i < StateCount(ctx); ++i, s += kStateBytes)
    out.push_back({Symbol(s), Freq(s)});
  return out;
}

TEST(PpmModelStart, BeginsAsIfPrecededByZeroBytes) {
  for (int order : {2, 5, 16}) {
    SCOPED_TRACE(testing::Message() << "order " << order);
    PpmModel m;
    ASSERT_TRUE(m.StartModel(order, 1));
    EXPECT_EQ(m.order_deficit, 1);
    EXPECT_EQ(m.current, m.top);
    // current: the single-state context of order - 1 after zeros, expecting another zero
    ASSERT_EQ(StateCount(m.current), 1u);
    EXPECT_EQ((StatesOf(m, m.current)), (std::vector<SymFreq>{{0, 1}}));
    // its single state leads to the stub of the highest order, which is the last stub
    EXPECT_EQ(m.At(Next(Single(m.current))), m.last_stub);
    EXPECT_EQ(StateCount(m.last_stub), 0u);
    // walking down reaches the root after order - 1 steps; the root holds every byte once
    std::uint8_t* c = m.current;
    for (int k = 1; k < order; ++k) c = m.At(Lower(c));
    EXPECT_EQ(Lower(c), kNoRef);
    ASSERT_EQ(StateCount(c), 256u);
    EXPECT_EQ(FreqTotal(c), 257);
    const auto root = StatesOf(m, c);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(root[i], (SymFreq{i, 1}));
    EXPECT_EQ(m.single_prob[0][15], 16384 - 15024 / 2);
    EXPECT_EQ(m.single_prob[127][0], 16384 - 15581 / 129);
    EXPECT_EQ(m.esc_cells[42][7].sum, (4 * 42 + 10) * 8);
    EXPECT_EQ(m.mask_gen, 1);
  }
}

TEST(PpmModelStart, RefusesWhatCannotBeRun) {
  PpmModel m;
  EXPECT_FALSE(m.StartModel(1, 10));
  EXPECT_FALSE(m.StartModel(17, 10));
  EXPECT_FALSE(m.StartModel(2, 0));
  EXPECT_FALSE(m.StartModel(2, 257));
}

TEST(PpmModelHeap, LargestRequestReleasesTheReserveButFails) {
  PpmModel m;
  ASSERT_TRUE(m.StartModel(2, 1));
  std::uint8_t* const heap = m.HeapStart();
  // Contexts come from the top down until the edges meet.
  std::uint8_t* last = nullptr;
  for (;;) {
    std::uint8_t* c = m.TakeContext();
    ASSERT_NE(c, nullptr);
    if (last && c != last - kUnitBytes) {
      // The edges met: this unit came from the reserve, split off its top block.
      EXPECT_EQ(c, heap + 127 * 128 * kUnitBytes);
      break;
    }
    last = c;
  }
  // From here on only the reserve's remaining blocks and the pieces split off are left.
  // 125 to 128 units are only ever served by list 37 itself, which now has 127 blocks.
  for (int i = 126; i >= 0; --i) {
    std::uint8_t* b = m.TakeUnits(128);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b, heap + static_cast<std::uint32_t>(i) * 128 * kUnitBytes);
  }
  EXPECT_EQ(m.TakeUnits(128), nullptr);
  // The split of the first reserve block left 124 units (class 36) and 3 units (class 2).
  EXPECT_EQ(m.TakeUnits(124), heap + (127 * 128 + 1) * kUnitBytes);
  EXPECT_EQ(m.TakeUnits(3), heap + (127 * 128 + 125) * kUnitBytes);
  EXPECT_EQ(m.TakeUnits(1), nullptr);
}

TEST(PpmModelHeap, RequestThatFindsTheGapTooSmallFailsEvenWhileReleasingTheReserve) {
  PpmModel m;
  ASSERT_TRUE(m.StartModel(2, 1));
  std::uint8_t* const heap = m.HeapStart();
  // Use up the gap with the largest blocks until less than 128 units are left (82 with 1 MB).
  while (m.TakeUnits(128) != nullptr) {
  }
  // That failing request was the one that released the reserve: the next smaller request is
  // split from the reserve block on top of list 37, the one at the highest address.
  std::uint8_t* const b = m.TakeUnits(100);  // class of exactly 100 units, leaves 28
  if (b >= heap + 16384 * kUnitBytes) GTEST_SKIP() << "gap still had room for 100 units";
  EXPECT_EQ(b, heap + 127 * 128 * kUnitBytes);
  EXPECT_EQ(m.TakeUnits(28), heap + (127 * 128 + 100) * kUnitBytes);
}

TEST(PpmModelHeap, GrowAndShrinkMoveArraysBetweenClasses) {
  PpmModel m;
  ASSERT_TRUE(m.StartModel(2, 10));
  // 4 states in 2 units; a fifth needs class 2 (3 units): the array moves, the old block is
  // pushed onto its list and handed out next.
  std::uint8_t* a = m.TakeUnits(2);
  for (int i = 0; i < 4; ++i) {
    a[kStateBytes * i] = static_cast<std::uint8_t>('a' + i);
    SetFreq(a + kStateBytes * i, 10u + i);
  }
  std::uint8_t* g = m.GrowStates(a, 2);
  ASSERT_NE(g, a);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Symbol(g + kStateBytes * i), 'a' + i);
  EXPECT_EQ(m.TakeUnits(2), a);
  // 5 units lie in class 4 (6 units) like 6 units do: growing from 5 needs no move.
  std::uint8_t* b = m.TakeUnits(5);
  EXPECT_EQ(m.GrowStates(b, 5), b);
  // Shrinking 6 units to 1 with list 0 empty splits in place: 1 kept, 5 = 4 + 1 freed.
  std::uint8_t* s = m.ShrinkStates(b, 6, 1);
  EXPECT_EQ(s, b);
  EXPECT_EQ(m.TakeUnits(4), b + 1 * kUnitBytes);
  EXPECT_EQ(m.TakeUnits(1), b + 5 * kUnitBytes);
}

// Builds a context holding `states` in the model's heap and points `hit` at state `hit_at`.
std::uint8_t* MakeContext(PpmModel& m, const std::vector<SymFreq>& states, int escape, int hit_at) {
  std::uint8_t* ctx = m.TakeContext();
  const auto n = static_cast<std::uint32_t>(states.size());
  std::uint8_t* arr = m.TakeUnits((n + 1) / 2);
  int total = escape;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint8_t* s = arr + kStateBytes * i;
    s[0] = static_cast<std::uint8_t>(states[i].symbol);
    SetFreq(s, static_cast<std::uint32_t>(states[i].freq));
    SetNext(s, kNoRef);
    total += states[i].freq;
  }
  SetStateCount(ctx, n);
  SetFreqTotal(ctx, static_cast<std::uint32_t>(total));
  SetStates(ctx, m.RefOf(arr));
  SetLower(ctx, kNoRef);
  m.hit = arr + kStateBytes * hit_at;
  return ctx;
}

TEST(PpmModelHalve, CountsHalveAndStayOrdered) {
  const struct {
    const char* name;
    std::vector<SymFreq> states;
    int escape;
    int hit_at;
    int order_deficit;
    std::vector<SymFreq> after;
    int total_after;  // -1: single-state context
  } cases[] = {
      // The hit moves to the front; with the model at full order, counts of 1 drop out.
      {"full order drops ones",
       {{'a', 10}, {'b', 130}, {'c', 1}, {'d', 1}}, 6, 1, 0,
       {{'b', 67}, {'a', 5}}, 67 + 5 + 4},
      // Below full order they are rounded up and kept.
      {"lower order keeps ones",
       {{'a', 10}, {'b', 130}, {'c', 1}, {'d', 1}}, 6, 1, 1,
       {{'b', 67}, {'a', 5}, {'c', 1}, {'d', 1}}, 67 + 5 + 1 + 1 + 3},
      // A state whose halved count overtakes the ones ahead of it moves in front of them.
      {"reorders after halving",
       {{'a', 125}, {'b', 3}, {'c', 3}, {'d', 6}}, 2, 0, 1,
       {{'a', 65}, {'d', 3}, {'b', 2}, {'c', 2}}, 65 + 3 + 2 + 2 + 1},
      {"stable move forward",
       {{'a', 125}, {'b', 1}, {'c', 1}, {'d', 6}}, 3, 0, 0,
       {{'a', 64}, {'d', 3}}, 64 + 3 + 3},
      // One state left: the context becomes single-state with a reduced count.
      {"down to one state",
       {{'x', 130}, {'y', 1}}, 2, 0, 0,
       {{'x', 34}}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PpmModel m;
    ASSERT_TRUE(m.StartModel(2, 1));
    std::uint8_t* ctx = MakeContext(m, c.states, c.escape, c.hit_at);
    m.order_deficit = c.order_deficit;
    m.HalveFrequencies(ctx);
    EXPECT_EQ(StatesOf(m, ctx), c.after);
    if (c.total_after < 0) {
      EXPECT_EQ(StateCount(ctx), 1u);
      EXPECT_EQ(m.hit, Single(ctx));
    } else {
      EXPECT_EQ(FreqTotal(ctx), c.total_after);
      EXPECT_EQ(m.hit, m.At(States(ctx)));
    }
  }
}

}  // namespace
