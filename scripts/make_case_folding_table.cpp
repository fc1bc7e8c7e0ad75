// Writes text/internal/case_folding_table.h: the simple case folding that Qt's case-insensitive
// comparison uses, taken from Qt itself, so that the updater folds letter case the way its
// window always did, also where Qt is not available (the Windows build). Run it again when the
// Qt of the development machines moves to a newer Unicode version; tests/text compares the
// table with Qt for every code point.
//
//   g++ -std=c++20 -fPIC scripts/make_case_folding_table.cpp $(pkg-config --cflags --libs Qt6Core)
//       -o /tmp/make_case_folding_table
//   /tmp/make_case_folding_table > text/internal/case_folding_table.h
#include <QChar>
#include <QtGlobal>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

struct Mapping {
  char32_t from;
  char32_t to;
};

struct Run {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  int step;
};

}  // namespace

int main() {
  std::vector<Mapping> mappings;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (QChar::isSurrogate(c)) continue;
    const char32_t folded = QChar::toCaseFolded(c);
    if (folded != c) mappings.push_back({c, folded});
  }
  // Runs of code points, every one or every other, that fold by the same distance: most
  // alphabets are a block of capitals before their small letters, or capital and small letter
  // taking turns.
  std::vector<Run> runs;
  for (std::size_t i = 0; i < mappings.size();) {
    const Mapping& head = mappings[i];
    const auto delta = static_cast<std::int32_t>(head.to) - static_cast<std::int32_t>(head.from);
    std::size_t best_length = 1;
    int best_step = 1;
    for (const int step : {1, 2}) {
      std::size_t length = 1;
      while (i + length < mappings.size() &&
             mappings[i + length].from == head.from + length * static_cast<char32_t>(step) &&
             static_cast<std::int32_t>(mappings[i + length].to) -
                     static_cast<std::int32_t>(mappings[i + length].from) ==
                 delta)
        ++length;
      if (length > best_length) {
        best_length = length;
        best_step = step;
      }
    }
    runs.push_back({head.from, head.from + static_cast<char32_t>((best_length - 1) * best_step),
                    delta, best_step});
    i += best_length;
  }

  std::printf(
      "// text/internal/case_folding_table.h: simple case folding as Qt %s folds letter case,\n"
      "// written by scripts/make_case_folding_table.cpp; do not edit by hand.\n"
      "#pragma once\n\n"
      "#ifndef AUTOUPDATER_TEXT_INTERNAL\n"
      "#error \"text/internal/case_folding_table.h belongs to text/; include its door header "
      "instead\"\n"
      "#endif\n\n"
      "#include <cstdint>\n\n"
      "namespace text::internal {\n\n"
      "// Code points first, first + step, ... up to last fold to themselves + delta; every code\n"
      "// point outside the runs folds to itself. Sorted by first, never overlapping.\n"
      "struct FoldingRun {\n"
      "  char32_t first;\n"
      "  char32_t last;\n"
      "  std::int32_t delta;\n"
      "  std::uint8_t step;\n"
      "};\n\n"
      "// clang-format off\n"
      "inline constexpr FoldingRun kFoldingRuns[] = {\n",
      qVersion());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Run& run = runs[i];
    std::printf("%s{0x%05X, 0x%05X, %d, %d},", i % 3 == 0 ? "    " : " ",
                static_cast<unsigned>(run.first), static_cast<unsigned>(run.last), run.delta,
                run.step);
    if (i % 3 == 2 || i + 1 == runs.size()) std::printf("\n");
  }
  std::printf("};\n// clang-format on\n\n}  // namespace text::internal\n");
}
