// delta::MakePatch and delta::ApplyPatch: round trips over pairs that look like real updates,
// the file API against the memory API, and patches that are damaged, hostile or meant for
// another old file. Every input is made here.
#include "delta/patch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "delta/format.h"
#include "delta/header.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace f = delta::format;
using Bytes = std::vector<std::uint8_t>;
using testing::HasSubstr;

Bytes Random(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Slice(const Bytes& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(to));
}

// `count` single bytes changed at seeded places.
Bytes Scattered(Bytes b, int count, std::uint32_t seed) {
  std::mt19937 gen(seed);
  for (int i = 0; i < count; ++i) b[gen() % b.size()] ^= static_cast<std::uint8_t>(1 + gen() % 255);
  return b;
}

// `count` slices of 40 to 2,000 bytes of `b` from seeded places, one after the other: a new file
// whose patch reads the old file in small pieces, back and forth all over it.
Bytes Pieces(const Bytes& b, int count, std::uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out;
  for (int i = 0; i < count; ++i) {
    const std::size_t size = 40 + gen() % 1961;
    const std::size_t from = gen() % (b.size() - size);
    out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(from + size));
  }
  return out;
}

// Code-like bytes in which every 32nd word is an address into the file. In the new version 100
// bytes are inserted at a tenth of the way in, and every address past that point moves by 100,
// as a rebuild moves the targets of calls and jumps.
std::pair<Bytes, Bytes> ExecutableLike(std::size_t size) {
  std::mt19937 gen(5);
  Bytes code(size);
  for (auto& b : code) b = static_cast<std::uint8_t>(gen() % 20);
  const std::size_t insert_at = size / 10;
  const auto build = [&](std::uint32_t shift) {
    Bytes out = code;
    for (std::size_t at = 8; at + 4 <= size; at += 32) {
      std::uint32_t target = static_cast<std::uint32_t>((at * 7919) % size);
      if (target >= insert_at) target += shift;
      for (int k = 0; k < 4; ++k)
        out[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(target >> (8 * k));
    }
    return out;
  };
  Bytes old = build(0), now = build(100);
  now.insert(now.begin() + static_cast<std::ptrdiff_t>(insert_at), 100, 0xCC);
  return {old, now};
}

struct Pair {
  const char* name;
  Bytes old_bytes;
  Bytes new_bytes;
  // Largest patch that shows the matches were found; 0 where the new file is all new.
  std::size_t max_patch = 0;
};

const std::vector<Pair>& Pairs() {
  static const std::vector<Pair> pairs = [] {
    const Bytes data = Random(200'000, 1);
    const Bytes other = Random(50'000, 2);
    const auto [exe_old, exe_new] = ExecutableLike(300'000);
    const Bytes zeros(1 << 20, 0);
    return std::vector<Pair>{
        {"both empty", {}, {}},
        {"empty old", {}, other},
        {"empty new", data, {}},
        {"one byte each", {7}, {9}},
        {"identical", data, data, 1'000},
        {"scattered edits", data, Scattered(data, 40, 3), 2'000},
        {"insertions and deletions", data,
         Concat({Slice(data, 0, 30'000), Slice(other, 0, 2'000), Slice(data, 30'000, 90'000),
                 Slice(data, 95'000, 180'000), Random(3, 4), Slice(data, 180'000, 200'000)}),
         3'000},
        {"blocks moved around", data,
         Concat({Slice(data, 150'000, 200'000), Slice(data, 0, 150'000)}), 1'000},
        {"pieces from all over", data, Pieces(data, 400, 6), 4'000},
        {"addresses shifted", exe_old, exe_new, 30'000},
        {"completely different", data, other},
        // Long runs: every suffix of the old file matches for a megabyte, which must not make
        // the scan slow, and the new file is larger than one output piece.
        {"long runs", zeros, Concat({zeros, Bytes(10, 1), zeros}), 1'000},
    };
  }();
  return pairs;
}

const Pair& Named(std::string_view name) {
  for (const Pair& p : Pairs())
    if (p.name == name) return p;
  throw std::logic_error("no such pair");
}

// A fresh folder that takes byte files.
class TempDir {
 public:
  fs::path Write(const std::string& name, const Bytes& bytes) const {
    return folder_.Write(name, std::string(bytes.begin(), bytes.end()));
  }

 private:
  support::TempFolder folder_{"delta"};
};

// The file API's result, with every piece and progress call it made.
struct FileApply {
  bool finished = false;
  Bytes result;
  std::vector<std::size_t> pieces;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

FileApply ApplyFiles(const Bytes& old_bytes, const Bytes& patch, int stop_after = -1,
                     std::uint64_t max_new_size = delta::kMaxFileSize) {
  TempDir dir;
  FileApply a;
  a.finished = delta::ApplyPatch(
      dir.Write("old", old_bytes), dir.Write("patch", patch),
      [&a](std::span<const std::uint8_t> piece) {
        a.pieces.push_back(piece.size());
        a.result.insert(a.result.end(), piece.begin(), piece.end());
      },
      [&a, stop_after](std::uint64_t written, std::uint64_t total) {
        a.progress.emplace_back(written, total);
        return static_cast<int>(a.progress.size()) != stop_after;
      },
      max_new_size);
  return a;
}

TEST(PatchRoundTrip, EveryPairRestoresTheNewFile) {
  for (const Pair& p : Pairs()) {
    SCOPED_TRACE(p.name);
    const Bytes patch = delta::MakePatch(p.old_bytes, p.new_bytes);
    EXPECT_EQ(delta::ApplyPatch(p.old_bytes, patch), p.new_bytes);
    const delta::PatchInfo info = delta::ReadPatchInfo(patch);
    EXPECT_EQ(info.old_size, p.old_bytes.size());
    EXPECT_EQ(info.new_size, p.new_bytes.size());
    if (p.max_patch != 0) {
      EXPECT_LE(patch.size(), p.max_patch);
    }
    // Unrelated bytes cost little more than themselves.
    EXPECT_LE(patch.size(), p.new_bytes.size() + p.new_bytes.size() / 100 + 200);
  }
}

TEST(PatchRoundTrip, EveryLevelRestoresTheNewFile) {
  const Pair& p = Named("scattered edits");
  for (const int level : {1, 3, 19, 22}) {
    SCOPED_TRACE(level);
    EXPECT_EQ(delta::ApplyPatch(p.old_bytes, delta::MakePatch(p.old_bytes, p.new_bytes, {level})),
              p.new_bytes);
  }
}

TEST(PatchFiles, FileApiAgreesWithMemoryInBoundedPieces) {
  for (const Pair& p : Pairs()) {
    SCOPED_TRACE(p.name);
    const Bytes patch = delta::MakePatch(p.old_bytes, p.new_bytes);
    const FileApply a = ApplyFiles(p.old_bytes, patch);
    EXPECT_TRUE(a.finished);
    EXPECT_EQ(a.result, delta::ApplyPatch(p.old_bytes, patch));
    ASSERT_EQ(a.progress.size(), a.pieces.size());
    std::uint64_t written = 0;
    for (std::size_t i = 0; i < a.pieces.size(); ++i) {
      EXPECT_GE(a.pieces[i], 1u);
      EXPECT_LE(a.pieces[i], delta::kMaxPieceSize);
      written += a.pieces[i];
      EXPECT_EQ(a.progress[i], std::make_pair(written, std::uint64_t{p.new_bytes.size()}));
    }
    TempDir dir;
    const delta::PatchInfo info = delta::ReadPatchInfo(dir.Write("patch", patch));
    EXPECT_EQ(info.new_size, p.new_bytes.size());
  }
}

TEST(PatchFiles, ProgressFalseStopsAfterThatPiece) {
  const Pair& p = Named("long runs");  // several pieces
  const FileApply a = ApplyFiles(p.old_bytes, delta::MakePatch(p.old_bytes, p.new_bytes), 2);
  EXPECT_FALSE(a.finished);
  EXPECT_EQ(a.pieces.size(), 2u);
  EXPECT_EQ(a.result, Slice(p.new_bytes, 0, a.result.size()));
}

TEST(PatchFiles, MissingFileRaisesSystemError) {
  TempDir dir;
  const Bytes patch = delta::MakePatch(Bytes{1, 2, 3}, Bytes{1, 2, 4});
  const fs::path old_file = dir.Write("old", {1, 2, 3}), patch_file = dir.Write("patch", patch);
  const delta::Sink ignore = [](std::span<const std::uint8_t>) {};
  EXPECT_THROW(delta::ApplyPatch(old_file.string() + ".gone", patch_file, ignore),
               std::system_error);
  EXPECT_THROW(delta::ApplyPatch(old_file, patch_file.string() + ".gone", ignore),
               std::system_error);
  EXPECT_THROW(delta::ReadPatchInfo(patch_file.string() + ".gone"), std::system_error);
}

// A patch stored by the first version of the format must apply for as long as that version is
// read: a change to the encoding that breaks stored patches shows up here.
TEST(PatchFormat, StoredPatchStillApplies) {
  const std::string old_text = "The quick brown fox jumps over the lazy dog. The quick brown fox.";
  const std::string new_text = "The quick red fox jumps over the lazy dog! The quick brown fox..";
  const Bytes old_bytes(old_text.begin(), old_text.end());
  const Bytes new_bytes(new_text.begin(), new_text.end());
  const Bytes stored = {
      0x41, 0x55, 0x44, 0x50, 0x01, 0x00, 0x00, 0x00,  // AUDP, version 1, flags 0
      0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // old size 65
      0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // new size 64
      0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 2 control entries
      0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // in 6 bytes
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 1 runs byte
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 1 diff byte
      0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 4 extra bytes
      0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // packed: control 15,
      0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // runs 10,
      0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // diff 10,
      0x0D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // extra 13
      0x88, 0xD4, 0x5D, 0x2B, 0xFA, 0x0D, 0x20, 0xD7,  // body CRC, header CRC
      // Four zstd frames: control (15 bytes), runs (10), diff (10), extra (13).
      0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x06, 0x31, 0x00, 0x00, 0x0A, 0x03, 0x0A, 0x32, 0x01, 0x00,
      0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x01, 0x09, 0x00, 0x00, 0x26,
      0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x01, 0x09, 0x00, 0x00, 0xF3,
      0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x04, 0x21, 0x00, 0x00, 0x72, 0x65, 0x64, 0x2E,
  };
  EXPECT_EQ(delta::ApplyPatch(old_bytes, stored), new_bytes);
}

// --- Damage -----------------------------------------------------------------------------------

// A patch made by hand from its parts, so that a row can state entries no maker would write.
struct Parts {
  Bytes controls;  // the unpacked control stream
  std::uint64_t count = 0;
  Bytes runs;  // the unpacked runs stream
  Bytes diff;  // the non-zero differences
  Bytes extra;
  std::uint64_t new_size = 0;
  std::uint64_t old_size = 0;
};

void PutVarint(Bytes& out, std::uint32_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<std::uint8_t>(v | 0x80));
  out.push_back(static_cast<std::uint8_t>(v));
}

void AddEntry(Parts& p, std::uint32_t add, std::uint32_t copy, std::int32_t seek) {
  PutVarint(p.controls, add);
  PutVarint(p.controls, copy);
  PutVarint(p.controls, f::ZigZag(seek));
  ++p.count;
}

Bytes Pack(const Bytes& plain, int window_log = 10) {
  if (plain.empty()) return {};
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log);
  Bytes out(ZSTD_compressBound(plain.size()));
  out.resize(ZSTD_compress2(c, out.data(), out.size(), plain.data(), plain.size()));
  ZSTD_freeCCtx(c);
  return out;
}

// The packed streams of a patch, which a row may give other bytes than its Parts state.
struct Packed {
  Bytes control, runs, diff, extra;
};

Packed PackAll(const Parts& p) {
  return {Pack(p.controls), Pack(p.runs), Pack(p.diff), Pack(p.extra)};
}

// Header and body of `p`, with the header's sizes as they are and both checksums right.
Bytes Assemble(const Parts& p, const Packed& packed) {
  delta::Header h;
  h.old_size = p.old_size;
  h.new_size = p.new_size;
  h.control_count = p.count;
  h.control_plain = p.controls.size();
  h.runs_plain = p.runs.size();
  h.diff_plain = p.diff.size();
  h.extra_plain = p.extra.size();
  h.control_packed = packed.control.size();
  h.runs_packed = packed.runs.size();
  h.diff_packed = packed.diff.size();
  h.extra_packed = packed.extra.size();
  const Bytes body = Concat({packed.control, packed.runs, packed.diff, packed.extra});
  h.body_crc = delta::Crc32(0, body);
  const delta::HeaderBytes header = delta::EncodeHeader(h);
  return Concat({Bytes(header.begin(), header.end()), body});
}

Bytes Assemble(const Parts& p) { return Assemble(p, PackAll(p)); }

// Rewrites a header field and the header's checksum, as a deliberate liar would.
void SetU64(Bytes& patch, std::size_t offset, std::uint64_t value) {
  f::PutU64(&patch[offset], value);
  f::PutU32(&patch[f::kHeaderCrcOffset],
            delta::Crc32(0, std::span(patch).first(f::kHeaderCrcOffset)));
}
void FixBodyCrc(Bytes& patch) {
  f::PutU32(&patch[f::kBodyCrcOffset], delta::Crc32(0, std::span(patch).subspan(f::kHeaderSize)));
  f::PutU32(&patch[f::kHeaderCrcOffset],
            delta::Crc32(0, std::span(patch).first(f::kHeaderCrcOffset)));
}

// The good fixture every damage row starts from: all four streams in use.
struct Good {
  Bytes old_bytes = Random(5'000, 11);
  Bytes new_bytes = Concat({Scattered(Slice(old_bytes, 0, 3'000), 5, 12), Random(700, 13),
                            Slice(old_bytes, 3'000, 5'000)});
  Bytes patch = delta::MakePatch(old_bytes, new_bytes);
  delta::Header header = delta::DecodeHeader(patch, patch.size());
  std::size_t runs_at() const { return f::kHeaderSize + header.control_packed; }
  std::size_t diff_at() const { return runs_at() + header.runs_packed; }
};

TEST(PatchDamage, DamagedPatchRaisesItsFault) {
  const Good good;
  ASSERT_GT(good.header.control_packed, 0u);
  ASSERT_GT(good.header.runs_packed, 0u);
  ASSERT_GT(good.header.diff_packed, 0u);
  ASSERT_GT(good.header.extra_packed, 0u);
  struct Row {
    const char* name;
    std::function<void(Bytes&)> damage;
    const char* fault;
  };
  const Row rows[] = {
      {"shorter than a header", [](Bytes& p) { p.resize(40); }, "Not a patch"},
      {"other magic", [](Bytes& p) { p[0] = 'X'; }, "Not a patch"},
      {"header byte flipped", [](Bytes& p) { p[f::kNewSizeOffset] ^= 1; }, "header's checksum"},
      {"newer version",
       [](Bytes& p) {
         f::PutU16(&p[f::kVersionOffset], 2);
         f::PutU32(&p[f::kHeaderCrcOffset],
                   delta::Crc32(0, std::span(p).first(f::kHeaderCrcOffset)));
       },
       "format version 2"},
      {"last byte cut off", [](Bytes& p) { p.pop_back(); }, "but its header gives its parts"},
      {"byte appended", [](Bytes& p) { p.push_back(0); }, "but its header gives its parts"},
      {"control stream byte flipped", [](Bytes& p) { p[f::kHeaderSize + 2] ^= 0x10; },
       "checksum of its streams"},
      {"runs stream byte flipped", [&](Bytes& p) { p[good.runs_at() + 5] ^= 0x10; },
       "checksum of its streams"},
      {"diff stream byte flipped", [&](Bytes& p) { p[good.diff_at() + 5] ^= 0x10; },
       "checksum of its streams"},
      {"extra stream byte flipped", [](Bytes& p) { p[p.size() - 3] ^= 0x10; },
       "checksum of its streams"},
      {"new size larger",
       [&](Bytes& p) { SetU64(p, f::kNewSizeOffset, good.new_bytes.size() + 1); },
       "end before the new file does"},
      {"extra larger than the new file",
       [&](Bytes& p) { SetU64(p, f::kExtraPlainOffset, good.new_bytes.size() + 1); },
       "hold more bytes than the new file has"},
      {"more diff bytes than differences",
       [&](Bytes& p) {
         SetU64(p, f::kDiffPlainOffset, good.new_bytes.size() - good.header.extra_plain + 1);
       },
       "hold more bytes than the new file has"},
      {"new size past the limit",
       [](Bytes& p) { SetU64(p, f::kNewSizeOffset, delta::kMaxFileSize + 1); },
       "larger than a patch"},
      {"old size larger",
       [&](Bytes& p) { SetU64(p, f::kOldSizeOffset, good.old_bytes.size() + 1); },
       "does not fit the old file"},
      {"more control entries",
       [&](Bytes& p) { SetU64(p, f::kControlCountOffset, good.header.control_count + 1); },
       "control entry"},
      {"boundary between control and runs moved",
       [&](Bytes& p) {
         SetU64(p, f::kControlPackedOffset, good.header.control_packed + 1);
         SetU64(p, f::kRunsPackedOffset, good.header.runs_packed - 1);
       },
       "runs stream is damaged"},
      {"boundary between runs and diff moved",
       [&](Bytes& p) {
         SetU64(p, f::kRunsPackedOffset, good.header.runs_packed + 1);
         SetU64(p, f::kDiffPackedOffset, good.header.diff_packed - 1);
       },
       "diff stream is damaged"},
      {"extra unpacked size larger, differences fewer",
       [&](Bytes& p) {
         SetU64(p, f::kNewSizeOffset, good.new_bytes.size() + 1);
         SetU64(p, f::kExtraPlainOffset, good.header.extra_plain + 2);
       },
       "uses more bytes than the streams hold"},
      {"runs stream too long for the diff stream",
       [&](Bytes& p) { SetU64(p, f::kRunsPlainOffset, good.header.diff_plain * 5 + 1); },
       "runs stream's size does not fit"},
      {"runs stream shorter than the diff stream",
       [&](Bytes& p) { SetU64(p, f::kRunsPlainOffset, good.header.diff_plain - 1); },
       "runs stream's size does not fit"},
      {"packed bytes for an empty stream",
       [&](Bytes& p) {
         SetU64(p, f::kRunsPlainOffset, 0);
         SetU64(p, f::kDiffPlainOffset, 0);
       },
       "runs stream's packed and unpacked sizes disagree"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes patch = good.patch;
    row.damage(patch);
    try {
      delta::ApplyPatch(good.old_bytes, patch);
      ADD_FAILURE() << "no PatchError";
    } catch (const delta::PatchError& e) {
      EXPECT_THAT(e.what(), HasSubstr(row.fault));
    }
    // The file API reads the same bytes through its own reader and must find the same fault.
    try {
      ApplyFiles(good.old_bytes, patch);
      ADD_FAILURE() << "no PatchError from the file API";
    } catch (const delta::PatchError& e) {
      EXPECT_THAT(e.what(), HasSubstr(row.fault));
    }
  }
}

// Entries and streams that pass every checksum, as a hostile patch's would.
TEST(PatchDamage, HostileEntriesAndStreamsRaiseTheirFault) {
  const Bytes old_bytes = Random(1'000, 21);
  struct Row {
    const char* name;
    std::function<Bytes()> make;
    const char* fault;
  };
  // A plain patch: 100 bytes from old offset 0, two of them changed (at 5 and 26), and 10
  // literal bytes.
  const auto base = [&old_bytes] {
    Parts p;
    p.old_size = old_bytes.size();
    p.new_size = 110;
    p.runs = {5, 20};
    p.diff = {1, 2};
    p.extra = Bytes(10, 'x');
    return p;
  };
  const Row rows[] = {
      {"add runs past the new file",
       [&] {
         Parts p = base();
         AddEntry(p, 111, 0, 0);
         return Assemble(p);
       },
       "runs past the end of the new file"},
      {"copy runs past the new file",
       [&] {
         Parts p = base();
         AddEntry(p, 100, 11, 0);
         return Assemble(p);
       },
       "runs past the end of the new file"},
      {"add reads past the old file",
       [&] {
         Parts p = base();
         AddEntry(p, 0, 0, 950);
         AddEntry(p, 100, 10, 0);
         return Assemble(p);
       },
       "control entry 1 reads past the end of the old file"},
      {"seek before the old file",
       [&] {
         Parts p = base();
         AddEntry(p, 100, 0, -101);
         AddEntry(p, 0, 10, 0);
         return Assemble(p);
       },
       "control entry 0 moves outside the old file"},
      {"seek past the old file",
       [&] {
         Parts p = base();
         AddEntry(p, 100, 10, 901);
         return Assemble(p);
       },
       "moves outside the old file"},
      {"entries end early",
       [&] {
         Parts p = base();
         AddEntry(p, 100, 5, 0);
         return Assemble(p);
       },
       "end before the new file does"},
      {"varint longer than 32 bits",
       [&] {
         Parts p = base();
         AddEntry(p, 100, 10, 0);
         p.controls = {0xE4, 0x80, 0x80, 0x80, 0x80, 0x01, 0x0A, 0x00};
         return Assemble(p);
       },
       "larger than 32 bits"},
      {"entry cut short",
       [&] {
         Parts p = base();
         AddEntry(p, 100, 10, 0);
         p.controls.pop_back();
         p.controls.push_back(0x80);
         return Assemble(p);
       },
       "control entry 0 is cut short"},
      {"bytes after the last entry",
       [&] {
         Parts p = base();
         AddEntry(p, 100, 10, 0);
         p.controls.insert(p.controls.end(), {0, 0});
         return Assemble(p);
       },
       "bytes after its last entry"},
      {"diff frame shorter than its header says",
       [&] {
         Parts p = base();
         AddEntry(p, 100, 10, 0);
         Packed packed = PackAll(p);
         packed.diff = Pack({1});
         return Assemble(p, packed);
       },
       "diff stream ends early"},
      {"runs frame shorter than its header says",
       [&] {
         Parts p = base();
         AddEntry(p, 100, 10, 0);
         Packed packed = PackAll(p);
         packed.runs = Pack({5});
         return Assemble(p, packed);
       },
       "runs stream ends early"},
      {"extra frame longer than its header says",
       [&] {
         Parts p = base();
         AddEntry(p, 100, 10, 0);
         Packed packed = PackAll(p);
         packed.extra = Pack(Bytes(11, 'x'));
         return Assemble(p, packed);
       },
       "extra stream unpacks to more bytes"},
      {"a second frame after the extra stream",
       [&] {
         Parts p = base();
         AddEntry(p, 100, 10, 0);
         Packed packed = PackAll(p);
         packed.extra = Concat({packed.extra, Pack({1})});
         return Assemble(p, packed);
       },
       "extra stream has bytes after its end"},
      {"diff frame that is not zstd",
       [&] {
         Parts p = base();
         AddEntry(p, 100, 10, 0);
         Packed packed = PackAll(p);
         packed.diff = Bytes(20, 0x55);
         return Assemble(p, packed);
       },
       "diff stream is damaged"},
      {"window larger than the applier allows",
       [&] {
         // Without a content size the frame states its window, which the cap refuses before
         // anything is allocated.
         Parts p = base();
         p.new_size = 4 << 20;
         p.extra = Random(p.new_size, 22);
         p.runs.clear();
         p.diff.clear();
         AddEntry(p, 0, static_cast<std::uint32_t>(p.new_size), 0);
         ZSTD_CCtx* c = ZSTD_createCCtx();
         ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, f::kMaxWindowLog + 2);
         ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
         Bytes extra(ZSTD_compressBound(p.extra.size()));
         ZSTD_outBuffer out{extra.data(), extra.size(), 0};
         ZSTD_inBuffer in{p.extra.data(), p.extra.size(), 0};
         ZSTD_compressStream2(c, &out, &in, ZSTD_e_end);
         ZSTD_freeCCtx(c);
         extra.resize(out.pos);
         return Assemble(p, {Pack(p.controls), {}, {}, extra});
       },
       "extra stream is damaged"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      delta::ApplyPatch(old_bytes, row.make());
      ADD_FAILURE() << "no PatchError";
    } catch (const delta::PatchError& e) {
      EXPECT_THAT(e.what(), HasSubstr(row.fault));
    }
  }
}

// The runs and diff streams place the non-zero differences among all of them: a run may end on
// the very last difference but not past it, and whatever the streams hold beyond what the
// entries use, or hold in the wrong form, is refused.
TEST(PatchDamage, ZeroRunsAndDiffBytesAreChecked) {
  const Bytes old_bytes = Random(1'000, 31);
  struct Row {
    const char* name;
    Bytes runs;
    Bytes diff;
    const char* fault;  // nullptr: the patch applies
  };
  const Row rows[] = {
      {"run up to the last difference", {99}, {1}, nullptr},
      {"runs spread over both entries", {0, 59, 38}, {1, 2, 3}, nullptr},
      {"run past the last difference", {100}, {1}, "a zero run reaches past the last difference"},
      {"later run past the last difference", {50, 49}, {1, 1},
       "a zero run reaches past the last difference"},
      {"run as long as 32 bits allow", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, {1},
       "a zero run reaches past the last difference"},
      {"run larger than 32 bits", {0x80, 0x80, 0x80, 0x80, 0x10}, {1},
       "runs stream holds a number larger than 32 bits"},
      {"run cut short", {0x80}, {1}, "runs stream is cut short"},
      {"fewer runs than diff bytes", {3, 0x80}, {1, 1}, "runs stream is cut short"},
      {"bytes after the last run", {3, 0}, {1}, "runs stream has bytes after its last number"},
      {"zero in the diff stream", {3, 4}, {1, 0}, "diff stream holds a zero difference"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // 100 bytes from old offset 0 in two entries (60 and 40), and 10 literal bytes.
    Parts p;
    p.old_size = old_bytes.size();
    p.new_size = 110;
    p.runs = row.runs;
    p.diff = row.diff;
    p.extra = Bytes(10, 'x');
    AddEntry(p, 60, 0, 0);
    AddEntry(p, 40, 10, 0);
    const Bytes patch = Assemble(p);
    if (row.fault == nullptr) {
      // Each run counts the zero differences since the previous non-zero one.
      Bytes expected = Concat({Slice(old_bytes, 0, 100), p.extra});
      std::size_t at = 0;
      for (std::size_t i = 0; i < row.diff.size(); ++i) {
        at += row.runs[i];
        expected[at] = static_cast<std::uint8_t>(expected[at] + row.diff[i]);
        ++at;
      }
      EXPECT_EQ(delta::ApplyPatch(old_bytes, patch), expected);
      EXPECT_EQ(ApplyFiles(old_bytes, patch).result, expected);
      continue;
    }
    try {
      delta::ApplyPatch(old_bytes, patch);
      ADD_FAILURE() << "no PatchError";
    } catch (const delta::PatchError& e) {
      EXPECT_THAT(e.what(), HasSubstr(row.fault));
    }
  }
}

TEST(PatchDamage, OldFileOfAnotherSizeIsRefused) {
  const Good good;
  Bytes longer = good.old_bytes;
  longer.push_back(0);
  try {
    delta::ApplyPatch(longer, good.patch);
    ADD_FAILURE() << "no PatchError";
  } catch (const delta::PatchError& e) {
    EXPECT_THAT(e.what(), HasSubstr("5001 bytes, the patch was made for 5000"));
  }
}

// Same size, other content: nothing in the patch can tell, and the result is simply another
// file, which the caller's fingerprint check refuses.
TEST(PatchDamage, OldFileOfTheSameSizeGivesAnotherFile) {
  const Good good;
  EXPECT_NE(delta::ApplyPatch(Random(good.old_bytes.size(), 99), good.patch), good.new_bytes);
}

// Every body byte flipped in turn, with the checksums made right again so the damage reaches
// the decoders: each outcome is a PatchError or some file, never a crash or another exception.
TEST(PatchDamage, AnyFlippedBodyByteIsSurvived) {
  const Good good;
  int refused = 0;
  for (std::size_t at = f::kHeaderSize; at < good.patch.size(); ++at) {
    Bytes patch = good.patch;
    patch[at] ^= static_cast<std::uint8_t>(1u << (at % 8));
    FixBodyCrc(patch);
    try {
      delta::ApplyPatch(good.old_bytes, patch);
    } catch (const delta::PatchError&) {
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);
}

// --- Work a hostile patch can cause ------------------------------------------------------------

// Entries that write nothing cost the applier time without bringing the result closer. A maker
// writes at most one, a bare seek first; any more than the bytes written before them are refused
// as soon as they appear, through both APIs, before the sink gets a byte of a result it would
// not finish.
TEST(PatchWork, IdleEntriesPastTheBytesWrittenAreRefused) {
  const Bytes old_bytes = Random(1'000, 41);
  struct Row {
    const char* name;
    std::uint64_t new_size;
    std::function<void(Parts&)> entries;
    const char* fault;  // nullptr: the patch applies
  };
  const auto copies = [](Parts& p, int n) {
    for (int i = 0; i < n; ++i) AddEntry(p, 0, 1, 0);
  };
  const auto idle = [](Parts& p, int n) {
    for (int i = 0; i < n; ++i) AddEntry(p, 0, 0, 0);
  };
  const Row rows[] = {
      {"a bare seek first, as a maker writes", 100,
       [&](Parts& p) {
         AddEntry(p, 0, 0, 5);
         AddEntry(p, 0, 100, 0);
       },
       nullptr},
      {"an idle entry after every byte", 100,
       [&](Parts& p) {
         idle(p, 1);
         for (int i = 0; i < 49; ++i) {
           copies(p, 1);
           idle(p, 1);
         }
         AddEntry(p, 0, 51, 0);
       },
       nullptr},
      {"two idle entries before any byte", 100,
       [&](Parts& p) {
         idle(p, 2);
         AddEntry(p, 0, 100, 0);
       },
       "control entry 1 writes nothing, and entries that write nothing outnumber"},
      {"idle entries overtaking the bytes", 100,
       [&](Parts& p) {
         copies(p, 3);
         idle(p, 5);
         AddEntry(p, 0, 97, 0);
       },
       "control entry 7 writes nothing"},
      // What kept Cancel dead: a header announcing a file of a GiB and as many entries, none
      // of which writes anything.
      {"a GiB announced, entries that write nothing", std::uint64_t{1} << 30,
       [&](Parts& p) { idle(p, 10'000); }, "control entry 1 writes nothing"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Parts p;
    p.old_size = old_bytes.size();
    p.new_size = row.new_size;
    p.extra = Bytes(static_cast<std::size_t>(std::min<std::uint64_t>(row.new_size, 100)), 'x');
    row.entries(p);
    const Bytes patch = Assemble(p);
    if (row.fault == nullptr) {
      EXPECT_EQ(delta::ApplyPatch(old_bytes, patch), p.extra);
      EXPECT_EQ(ApplyFiles(old_bytes, patch).result, p.extra);
      continue;
    }
    try {
      delta::ApplyPatch(old_bytes, patch);
      ADD_FAILURE() << "no PatchError";
    } catch (const delta::PatchError& e) {
      EXPECT_THAT(e.what(), HasSubstr(row.fault));
    }
    std::size_t pieces = 0;
    try {
      TempDir dir;
      delta::ApplyPatch(dir.Write("old", old_bytes), dir.Write("patch", patch),
                        [&pieces](std::span<const std::uint8_t>) { ++pieces; });
      ADD_FAILURE() << "no PatchError from the file API";
    } catch (const delta::PatchError& e) {
      EXPECT_THAT(e.what(), HasSubstr(row.fault));
    }
    EXPECT_EQ(pieces, 0u);
  }
}

// The stop flag is asked every kProgressEntries entries even while no piece fills: here 60,000
// entries that write a byte or nothing make less than one piece, so without those asks Cancel
// would wait for the last entry.
TEST(PatchWork, StopFlagIsAskedWhileEntriesWriteLittleOrNothing) {
  const Bytes old_bytes = Random(1'000, 42);
  Parts p;
  p.old_size = old_bytes.size();
  p.new_size = 60'000;
  p.extra = Random(60'000, 43);
  for (int i = 0; i < 30'000; ++i) AddEntry(p, 0, 1, 0);
  for (int i = 0; i < 29'999; ++i) AddEntry(p, 0, 0, 0);
  AddEntry(p, 0, 30'000, 0);
  ASSERT_LT(p.new_size, delta::kMaxPieceSize);
  const Bytes patch = Assemble(p);

  const FileApply whole = ApplyFiles(old_bytes, patch);
  EXPECT_TRUE(whole.finished);
  EXPECT_EQ(whole.result, p.extra);
  // At least once per kProgressEntries entries, the last ask with the whole file.
  EXPECT_GE(whole.progress.size(), p.count / delta::kProgressEntries);
  ASSERT_FALSE(whole.progress.empty());
  EXPECT_EQ(whole.progress.back(), std::make_pair(p.new_size, p.new_size));

  // A stop asked for among the idle entries ends the work at that very ask, and the sink has
  // had nothing of a result that was not finished.
  const int stop_at = static_cast<int>(40'000 / delta::kProgressEntries);
  const FileApply stopped = ApplyFiles(old_bytes, patch, stop_at);
  EXPECT_FALSE(stopped.finished);
  EXPECT_EQ(stopped.progress.size(), static_cast<std::size_t>(stop_at));
  EXPECT_TRUE(stopped.pieces.empty());
}

// A caller that knows how large the new file is gives that bound: a header announcing more is
// refused before anything is written, however small the patch that announces it.
TEST(PatchWork, NewSizePastTheCallersBoundIsRefusedBeforeWriting) {
  const Good good;
  const std::uint64_t size = good.new_bytes.size();
  EXPECT_EQ(ApplyFiles(good.old_bytes, good.patch, -1, size).result, good.new_bytes);
  std::size_t pieces = 0;
  try {
    TempDir dir;
    delta::ApplyPatch(
        dir.Write("old", good.old_bytes), dir.Write("patch", good.patch),
        [&pieces](std::span<const std::uint8_t>) { ++pieces; }, {}, size - 1);
    ADD_FAILURE() << "no PatchError";
  } catch (const delta::PatchError& e) {
    EXPECT_THAT(e.what(), HasSubstr("makes a file of " + std::to_string(size) +
                                    " bytes, larger than the " + std::to_string(size - 1) +
                                    " bytes expected"));
  }
  EXPECT_EQ(pieces, 0u);
}

}  // namespace
