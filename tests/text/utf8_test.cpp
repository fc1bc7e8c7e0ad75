/*
 * Pins down how text::RepairUtf8, text::WithoutByteOrderMark, text::EqualNoCase and text::FoldCase
 * treat well-formed and ill-formed text. Repair and comparison share one rule: a byte that starts
 * no well-formed sequence counts as one U+FFFD, and reading goes on at the very next byte. Folding
 * maps one code point to one code point, so it never changes how many there are to compare.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "text/text.h"

namespace {

const std::string kBad = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8Repair, EachByteThatStartsNoWellFormedSequenceBecomesOneReplacement) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string repaired;
  };
  // E2 82 followed by z gives two replacements, one for each byte, not one for the cut sequence;
  // in C3 C3 A9 just the first C3 is lost, since C3 A9 is read afresh. The NUL row needs its
  // explicit length 3, or the string would end after the a. The letter after an escape is z
  // because a hex digit there would become part of the escape.
  const Case cases[] = {
      {"empty", "", ""},
      {"ASCII with NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"last before the surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"noncharacter", "\xEF\xBF\xBE", "\xEF\xBF\xBE"},
      {"byte order mark kept", "\xEF\xBB\xBFz", "\xEF\xBB\xBFz"},
      {"stray continuation bytes", "\x80\xBFz", kBad + kBad + "z"},
      {"overlong two bytes", "\xC0\x80", kBad + kBad},
      {"overlong C1", "\xC1\xBF", kBad + kBad},
      {"overlong three bytes", "\xE0\x9F\xBF", kBad + kBad + kBad},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", kBad + kBad + kBad + kBad},
      {"high surrogate", "\xED\xA0\x80", kBad + kBad + kBad},
      {"low surrogate", "\xED\xBF\xBF", kBad + kBad + kBad},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},
      {"lead F5", "\xF5\x80\x80\x80", kBad + kBad + kBad + kBad},
      {"five-byte form", "\xF8\x88\x80\x80\x80", kBad + kBad + kBad + kBad + kBad},
      {"FE FF", "\xFE\xFF", kBad + kBad},
      {"three bytes cut by a letter", "\xE2\x82z", kBad + kBad + "z"},
      {"four bytes cut by a letter", "\xF0\x9F\x98z", kBad + kBad + kBad + "z"},
      {"cut at the end", "x\xF0\x9F\x98", "x" + kBad + kBad + kBad},
      {"lead then a good sequence", "\xC3\xC3\xA9", kBad + "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(text::RepairUtf8(c.bytes), c.repaired);
  }
}

TEST(Utf8Repair, ByteOrderMarkGoesOnlyAtTheStartAndOnlyOnce) {
  EXPECT_EQ(text::WithoutByteOrderMark("\xEF\xBB\xBFz"), "z");
  // One mark is removed and the second stays as text; the first two bytes of a mark, tried below,
  // are no mark and stay.
  EXPECT_EQ(text::WithoutByteOrderMark("\xEF\xBB\xBF\xEF\xBB\xBF"), "\xEF\xBB\xBF");
  EXPECT_EQ(text::WithoutByteOrderMark("a\xEF\xBB\xBF"), "a\xEF\xBB\xBF");
  EXPECT_EQ(text::WithoutByteOrderMark("\xEF\xBB"), "\xEF\xBB");
}

TEST(CaseFolding, LettersOfEveryScriptMeetTheirOtherCase) {
  struct Case {
    const char* what;
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"ASCII", "Release 2.0 Beta", "rELEASE 2.0 bETA", true},
      {"Latin-1", "ÅNGSTRÖM ÆØ", "ångström æø", true},
      {"Latin Extended-A", "ŁÓDŹ ŒUVRE", "łódź œuvre", true},
      {"Latin Extended-B title case", "ǅ", "ǆ", true},
      {"Greek with final sigma", "ΣΊΣΥΦΟΣ", "σίσυφος", true},
      {"final and medial sigma", "ς", "σ", true},
      {"Cyrillic", "ВЕРСИЯ ЁЖ Ґ", "версия ёж ґ", true},
      {"Cyrillic Supplement", "Ԁ", "ԁ", true},
      {"Armenian", "ՏԱՐԲԵՐԱԿ", "տարբերակ", true},
      {"Georgian Mtavruli", "ᲕᲔᲠᲡᲘᲐ", "ვერსია", true},
      {"Cherokee small letters fold to capitals", "ꭰꭱ", "ᎠᎡ", true},
      {"fullwidth Latin", "ＶＥＲ", "ｖｅｒ", true},
      {"Deseret, beyond the BMP", "𐐀𐐁", "𐐨𐐩", true},
      {"Kelvin sign", "\xE2\x84\xAA", "k", true},
      {"long s", "ſ", "s", true},
      {"capital sharp s", "ẞ", "ß", true},
      {"sharp s is not ss: folding is one to one", "ß", "ss", false},
      {"dotted capital I folds to nothing else", "İ", "i", false},
      {"dotless i", "ı", "i", false},
      {"different letters", "Версия", "Версии", false},
      {"a prefix", "Beta", "Beta 2", false},
      {"ill-formed bytes read as U+FFFD", "v\xFF", "V\xFE", true},
      {"ill-formed byte against U+FFFD itself", "\xC0", "\xEF\xBF\xBD", true},
      {"one ill-formed byte against two", "\xE2\x82", "\xE2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(text::EqualNoCase(c.a, c.b), c.equal);
    // Equality must not depend on the order; for the prefix row this puts the shorter string on
    // either side.
    EXPECT_EQ(text::EqualNoCase(c.b, c.a), c.equal);
  }
}

TEST(CaseFolding, CodePointsOutsideEveryRunStayThemselves) {
  // @ and [ are the neighbours of A to Z, and U+00D7 lies among the Latin-1 capitals without being
  // a letter.
  for (const char32_t c : {U'\0', U'0', U'a', U'z', U'@', U'[', U'\u00D7', U'\u00DF', U'\u0130',
                           U'\uFFFD', U'\U0010FFFF'})
    EXPECT_EQ(text::FoldCase(c), c) << std::hex << static_cast<unsigned>(c);
  // The ends of a run of capitals and small letters taking turns.
  EXPECT_EQ(text::FoldCase(U'\u0100'), U'\u0101');
  EXPECT_EQ(text::FoldCase(U'\u0101'), U'\u0101');
  // In this run an even code point folds to the next odd one, 012E to 012F. U+0130 is even too but
  // lies just past the end: a run one too long would turn it into U+0131.
  EXPECT_EQ(text::FoldCase(U'\u012E'), U'\u012F');
  EXPECT_EQ(text::FoldCase(U'\u0130'), U'\u0130');
}

}  // namespace
