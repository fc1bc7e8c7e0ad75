// The window and the engine once read manifests and compared version names through Qt. These
// tests hold our own UTF-8 repair and case folding to what Qt gives, byte for byte and code
// point for code point, so that nothing changed for users when Qt went from the engine (the
// Windows build has no Qt). They need Qt and are built only where it is.
#include <gtest/gtest.h>

#include <QChar>
#include <QString>
#include <cstdint>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "text/text.h"

namespace {

std::string QtRepair(const std::string& bytes) {
  return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()))
      .toUtf8()
      .toStdString();
}

bool QtEqualNoCase(const std::string& a, const std::string& b) {
  return QString::fromUtf8(a.data(), static_cast<qsizetype>(a.size()))
             .compare(QString::fromUtf8(b.data(), static_cast<qsizetype>(b.size())),
                      Qt::CaseInsensitive) == 0;
}

std::string Hex(const std::string& bytes) {
  std::ostringstream out;
  out << std::hex;
  for (const char c : bytes) out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(c));
  return out.str();
}

std::string Utf8(char32_t c) { return QString::fromUcs4(&c, 1).toUtf8().toStdString(); }

// Bytes that decide how a decoder reads: NUL, letters, the edges of every lead and
// continuation range, well-formed characters of two to four bytes, and any byte at all.
std::string RandomBytes(std::mt19937& random) {
  static constexpr unsigned char kBytes[] = {
      0x00, 0x41, 0x7A, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBB, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
      0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF7, 0xF8, 0xFE, 0xFF};
  static const char* const kCharacters[] = {"\xC3\xA9",         "\xD0\x81",        "\xE2\x82\xAC",
                                            "\xEF\xBB\xBF",     "\xED\x9F\xBF",    "\xEE\x80\x80",
                                            "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"};
  std::uniform_int_distribution<std::size_t> length(0, 12), kind(0, 4);
  std::uniform_int_distribution<std::size_t> edge(0, std::size(kBytes) - 1);
  std::uniform_int_distribution<std::size_t> character(0, std::size(kCharacters) - 1);
  std::uniform_int_distribution<int> any_byte(0, 255);
  std::string bytes;
  for (std::size_t n = length(random); n > 0; --n) {
    switch (kind(random)) {
      case 0:
        bytes += kCharacters[character(random)];
        break;
      case 1:
        bytes += static_cast<char>(any_byte(random));
        break;
      default:
        bytes += static_cast<char>(kBytes[edge(random)]);
    }
  }
  return bytes;
}

TEST(QtAgreement, Utf8RepairGivesWhatQtGives) {
  // Qt drops one byte order mark at the start; the manifest reader does that itself.
  const auto ours = [](const std::string& bytes) {
    return text::RepairUtf8(text::WithoutByteOrderMark(bytes));
  };
  // clang-format off
  const char* const nasty[] = {
      "", "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xE0\x9F\xBF", "\xE0\xA0\x80", "\xED\xA0\x80",
      "\xED\xBF\xBF", "\xED\x9F\xBF", "\xF0\x80\x80\x80", "\xF0\x8F\xBF\xBF", "\xF0\x90\x80\x80",
      "\xF4\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xF8\x88\x80\x80\x80",
      "\xFC\x84\x80\x80\x80\x80", "\xFE\xFF", "\x80", "\x80\x80z", "\xE2\x82z", "\xE2\x82", "\xE2",
      "\xF0\x9F\x98", "\xF0\x9F\x98z", "\xF0\x9Fz", "\xC3", "\xC3z", "\xC3\xC3\xA9",
      "\xEF\xBB\xBFz", "z\xEF\xBB\xBFz", "\xEF\xBB\xBF\xEF\xBB\xBF", "\xEF\xBB", "\xEF\xBF\xBE",
      "\xEF\xBF\xBF", "\xEE\x80\x80"};
  // clang-format on
  std::vector<std::string> inputs(std::begin(nasty), std::end(nasty));
  inputs.push_back(std::string("\0z\0", 3));
  std::mt19937 random(20261218);
  for (int i = 0; i < 5000; ++i) inputs.push_back(RandomBytes(random));
  int differing = 0;
  for (const std::string& bytes : inputs) {
    if (ours(bytes) == QtRepair(bytes)) continue;
    if (++differing <= 20)
      ADD_FAILURE() << "bytes" << Hex(bytes) << ": ours" << Hex(ours(bytes)) << ", Qt"
                    << Hex(QtRepair(bytes));
  }
  EXPECT_EQ(differing, 0);
}

TEST(QtAgreement, EveryCodePointFoldsAsQtFoldsIt) {
  std::vector<char32_t> differing;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (QChar::isSurrogate(c)) continue;
    if (text::FoldCase(c) != QChar::toCaseFolded(c)) differing.push_back(c);
  }
  std::ostringstream listed;
  for (std::size_t i = 0; i < differing.size() && i < 50; ++i)
    listed << " U+" << std::hex << std::uppercase << static_cast<unsigned>(differing[i]);
  EXPECT_TRUE(differing.empty()) << differing.size()
                                 << " code points fold otherwise:" << listed.str();
}

TEST(QtAgreement, NamesCompareAsQtComparesThem) {
  // Letters that have another case, some that only look as if they had (ß, İ, ı), and
  // ill-formed bytes; the second name is the first with letters swapped for their other case
  // or for another letter of the pool.
  std::vector<char32_t> letters = {U'a', U'A', U'k', U'K', U's', U'S', U'i', U'I', U'1', U' '};
  for (const char32_t c :
       {U'\u00DF',     U'\u1E9E', U'\u0130', U'\u0131', U'\u017F',     U'\u212A',     U'\u212B',
        U'\u00E5',     U'\u00C5', U'\u01C4', U'\u01C5', U'\u01C6',     U'\u03A3',     U'\u03C3',
        U'\u03C2',     U'\u0345', U'\u03B9', U'\u1FBE', U'\u0401',     U'\u0451',     U'\u0498',
        U'\u0499',     U'\u0531', U'\u0561', U'\u1C90', U'\u10D0',     U'\u13A0',     U'\uAB70',
        U'\u13F8',     U'\u13F0', U'\uFF21', U'\uFF41', U'\U00010400', U'\U00010428', U'\U0001E900',
        U'\U0001E922', U'\uFFFD'})
    letters.push_back(c);
  std::vector<std::string> pieces;
  for (const char32_t c : letters) pieces.push_back(Utf8(c));
  for (const char* bad : {"\xFF", "\xC0", "\xE2\x82", "\xED\xA0\x80", "\xEF\xBB\xBF"})
    pieces.push_back(bad);

  const auto ours = [](const std::string& a, const std::string& b) {
    return text::EqualNoCase(text::WithoutByteOrderMark(a), text::WithoutByteOrderMark(b));
  };
  std::mt19937 random(20261218);
  std::uniform_int_distribution<std::size_t> length(0, 6), piece(0, pieces.size() - 1);
  std::uniform_int_distribution<int> change(0, 3);
  int differing = 0, equal = 0;
  for (int i = 0; i < 20000; ++i) {
    std::vector<std::size_t> chosen(length(random));
    for (std::size_t& p : chosen) p = piece(random);
    std::string a, b;
    for (const std::size_t p : chosen) {
      a += pieces[p];
      // Mostly the same piece's neighbour in the pool, which is often its other case.
      const int how = change(random);
      const std::size_t q = how == 0 ? p : how == 3 ? piece(random) : p ^ 1;
      b += pieces[q < pieces.size() ? q : p];
    }
    const bool qt = QtEqualNoCase(a, b);
    equal += qt ? 1 : 0;
    if (ours(a, b) == qt) continue;
    if (++differing <= 20)
      ADD_FAILURE() << "names" << Hex(a) << " and" << Hex(b) << ": Qt says "
                    << (qt ? "equal" : "different");
  }
  EXPECT_EQ(differing, 0);
  // The pairs must exercise both answers.
  EXPECT_GT(equal, 1000);
  EXPECT_LT(equal, 19000);
}

}  // namespace
