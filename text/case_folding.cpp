/*
 * Folds one code point by binary search in a table of runs, which must be sorted by first.
 */
#include <algorithm>
#include <iterator>

#include "case_folding_table.h"
#include "text/text.h"

namespace text {

char32_t FoldCase(char32_t code_point) noexcept {
  using internal::FoldingRun;
  using internal::kFoldingRuns;
  const auto after =
      std::upper_bound(std::begin(kFoldingRuns), std::end(kFoldingRuns), code_point,
                       [](char32_t c, const FoldingRun& run) { return c < run.first; });
  if (after == std::begin(kFoldingRuns)) return code_point;
  const FoldingRun& run = *std::prev(after);
  // A code point past its run or between its steps stays: with first 0x100 and step 2, 0x101 is
  // returned unchanged.
  if (code_point > run.last || (code_point - run.first) % run.step != 0) return code_point;
  return static_cast<char32_t>(static_cast<std::int64_t>(code_point) + run.delta);
}

}  // namespace text
