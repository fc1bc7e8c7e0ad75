// fuzz_seeds OUT_DIR: writes the seed corpus of every fuzz target into OUT_DIR/<target>/, made
// with the project's own writer, codecs and signing code, in the input layout each target
// reads (see the comment at the top of each *_fuzz.cpp). fuzz/make_corpus.sh runs it.
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "codecs/codecs.h"
#include "container/ECLStreams.h"
#include "container/format.h"
#include "delta/format.h"
#include "delta/header.h"
#include "delta/patch.h"
#include "delta/projection.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/elf_fixture.h"
#include "update/update.h"

namespace {

namespace fs = std::filesystem;
using codecs::Bytes;

fs::path out_dir;
int written = 0;

void Put(const std::string& target, const std::string& name, const std::string& content) {
  const fs::path folder = out_dir / target;
  fs::create_directories(folder);
  std::ofstream(folder / name, std::ios::binary) << content;
  ++written;
}

std::string Str(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
Bytes ToBytes(std::string_view text) {
  const auto* p = reinterpret_cast<const std::byte*>(text.data());
  return {p, p + text.size()};
}
std::string U16(std::uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}

// Text that compresses, binary that does not, and one long run.
std::string Text(std::size_t size) {
  static const char* const kWords[] = {"update ", "file ", "block ", "stream ", "mirror ",
                                       "header ", "level ", "zlib ", "bzip ", "ppm\n"};
  std::mt19937 gen(1);
  std::string out;
  while (out.size() < size) out += kWords[gen() % 10];
  out.resize(size);
  return out;
}
std::string Random(std::size_t size) {
  std::mt19937 gen(7);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}
const std::vector<std::pair<std::string, std::string>>& Samples() {
  static const std::vector<std::pair<std::string, std::string>> samples = {
      {"text", Text(3000)}, {"random", Random(700)}, {"run", std::string(5000, 'a')},
      {"byte", "x"}};
  return samples;
}

void DecompressSeeds() {
  for (std::uint8_t level = 0; level < codecs::kLevelCount; ++level) {
    for (const auto& [name, plain] : Samples()) {
      Bytes packed;
      if (!codecs::CompressBuffer(ToBytes(plain), level, packed)) continue;
      // Expected size exactly the plain size: shift 0, base = size - 1.
      const std::string control = std::string(1, static_cast<char>(level)) + U16(
          static_cast<std::uint32_t>(plain.size() - 1));
      Put("decompress", std::string(codecs::LevelName(level)) + "-" + name, control + Str(packed));
    }
  }
}

void PpmSeeds() {
  for (int choice = 0; choice < 3; ++choice)
    for (const auto& [name, plain] : Samples())
      Put("ppm_round_trip", std::to_string(choice) + "-" + name,
          std::string(1, static_cast<char>(choice)) + plain);
}

// A container at `level` holding `plain`; blocks of `block_size` bytes (patched into the new
// container's header, as the container tests do, so that small seeds have several blocks).
std::string Container(std::uint8_t level, const std::string& plain, const std::string& password,
                      std::int32_t block_size, std::int32_t custom_header) {
  container::TMemoryStream mem;
  {
    container::TECLStream c(&mem, true, password, static_cast<codecs::TECLCompressionLevel>(level),
                            custom_header);
  }
  if (level != codecs::eclNone)
    container::format::PutI32(&mem.Data()[container::format::kBlockSizeOffset], block_size);
  container::TECLStream c(&mem, false, password, codecs::eclNone, 0);
  c.Write(plain.data(), static_cast<std::int32_t>(plain.size()));
  return Str(mem.Data());
}

void ContainerSeeds() {
  const std::string plain = Text(5000);
  for (std::uint8_t level = 0; level < codecs::kLevelCount; ++level) {
    for (const bool encrypted : {false, true}) {
      const std::string password = encrypted ? "fuzz-password" : "";
      const std::string stored = Container(level, plain, password, 2000, level == 5 ? 16 : 0);
      // choices: the password and the download step when encrypted, a write on every other
      // level; chunk 700; seeks into the first, second and last block; the write at 1900,
      // across a block border.
      const int choices = (encrypted ? 1 | 32 : 0) | (level % 2 == 0 ? 16 : 0);
      const std::string control = std::string(1, static_cast<char>(choices)) + U16(699) +
                                  U16(10) + U16(2500) + U16(4990) + U16(1900);
      Put("container", std::string(codecs::LevelName(level)) + (encrypted ? "-encrypted" : ""),
          control + stored);
    }
  }
}

std::string Fingerprint(std::string_view content) {
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                          static_cast<uInt>(content.size()));
  return std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(crc)));
}

// A manifest like the publisher writes: two projects, entries for the files of fuzz::kAppFiles
// (current and outdated ones), a new file, an AutoDel entry and news with a tab.
std::string Manifest(bool with_sha256) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROJECTS>\n";
  xml += " <Release>\n  <PName Value=\"Viewer 1.x\"/>\n";
  bool outdated = false;
  for (const auto& [name, content] : fuzz::kAppFiles) {
    std::string save = name;
    for (char& c : save)
      if (c == '/') c = '\\';
    const std::string hash = outdated ? "12345" : Fingerprint(content);
    outdated = !outdated;
    xml += "  <FILE SaveName=\"{AppDir}\\" + save + "\" UrlName=\"Viewer 1.x/" + name +
           "\" Hash=\"" + hash + "\" Size=\"" + std::to_string(content.size()) +
           "\" Info=\"" + name + "\"" +
           (with_sha256 ? " SHA256=\"" + std::string(64, 'a') + "\"" : std::string()) + "/>\n";
  }
  xml += "  <FILE SaveName=\"{AppDir}\\maps\\city.map\" UrlName=\"Viewer 1.x/maps/city.map\" "
         "Hash=\"-873187034\" Size=\"3421780262\" Info=\"City map\" Encrypted=\"True\"/>\n";
  xml += "  <FILE SaveName=\"{AppDir}\\plugins\\gone.so\" AutoDel=\"1\"/>\n";
  xml += "  <PNews Value=\"Viewer 1.1 is out.&#9;Faster start-up.\"/>\n </Release>\n";
  xml += " <Next>\n  <PName Value=\"Viewer 2.x\"/>\n  <FILE SaveName=\"{AppDir}\\viewer\" "
         "Hash=\"1\" Size=\"9\"/>\n </Next>\n</PROJECTS>\n";
  return xml;
}

void ManifestSeeds() {
  Put("manifest_check", "publisher", Manifest(false));
  Put("manifest_check", "signed", Manifest(true));
  Put("manifest_check", "one-project",
      "<PROJECTS><P><PName Value=\"V\"/><FILE SaveName=\"{AppDir}\\help.txt\" Hash=\"0\" "
      "Size=\"-1\"/><FILE SaveName=\"{AppDir}\\data\\empty.dat\" Size=\"9223372036854775807\" "
      "AutoDel=\"false\"/></P></PROJECTS>");
  Put("manifest_check", "foreign", "<OTHER><P><PName Value=\"V\"/></P></OTHER>");
}

void SettingsSeeds() {
  const std::string file =
      "[UPDATER]\nPName=Viewer 1.x\nPNews=Viewer 1.1 is out.\tFaster start-up.\nAutoCheck=1\n"
      "FormW=600\nviewer.exe=0\n\n[SERVER]\nMirror0=http://127.0.0.1:8080/\n"
      "Mirror1=http://127.0.0.1:8081/\nContainerPassword=secret\nLogFile=/tmp/transfer.log\n"
      "ManifestPublicKey=MCowBQYDK2VwAyEA\n";
  Put("settings", "typical", file);
  Put("settings", "typical-news", file + std::string(1, '\0') + "Viewer 1.2\tNew maps.");
  Put("settings", "lower-case", "[updater]\r\npname = V\r\n; comment\r\n[server]\r\nmirror2=x\r\n");
}

void SignatureSeeds() {
  const update::SigningKey key = update::GenerateSigningKey();
  const std::string manifest = Manifest(true);
  const std::string signature = update::SignManifest(manifest, key.private_base64);
  const auto seed = [](const std::string& sig, const std::string& pub, const std::string& text) {
    return std::string(1, static_cast<char>(sig.size())) +
           std::string(1, static_cast<char>(pub.size())) + sig + pub + text;
  };
  Put("signature", "valid", seed(signature, key.public_base64, manifest));
  Put("signature", "valid-line-end", seed(signature + "\n", key.public_base64 + "\n", manifest));
  Put("signature", "other-key",
      seed(signature, update::GenerateSigningKey().public_base64, manifest));
  Put("signature", "not-base64", seed("@@@@", "c2hvcnQ=", manifest));
}

// One zstd frame of `plain`, as a patch stream holds it.
std::string ZstdFrame(const std::string& plain) {
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3));
  return out;
}

// A patch no maker writes: 3,000 entries of one literal byte each, then 2,999 entries that
// write nothing (as many as the rule on such entries allows), then the rest in one. Mutations
// of it reach the refusal of idle entries and the stop asks between pieces, which a maker's
// patches of a few entries never do.
void IdleEntriesSeed() {
  const std::string extra = Text(6000);
  std::string control;
  const auto entry = [&control](std::uint32_t add, std::uint32_t copy) {
    for (const std::uint32_t v : {add, copy, 0u}) {  // seek 0 is zigzag 0
      std::uint32_t n = v;
      for (; n >= 0x80; n >>= 7) control += static_cast<char>(n | 0x80);
      control += static_cast<char>(n);
    }
  };
  std::uint64_t count = 0;
  for (int i = 0; i < 3000; ++i, ++count) entry(0, 1);
  for (int i = 0; i < 2999; ++i, ++count) entry(0, 0);
  entry(0, 3000);
  ++count;
  const std::string packed_control = ZstdFrame(control), packed_extra = ZstdFrame(extra);
  delta::Header h;
  h.old_size = 0;
  h.new_size = extra.size();
  h.control_count = count;
  h.control_plain = control.size();
  h.extra_plain = extra.size();
  h.control_packed = packed_control.size();
  h.extra_packed = packed_extra.size();
  const std::string body = packed_control + packed_extra;
  h.body_crc = delta::Crc32(
      0, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  const delta::HeaderBytes header = delta::EncodeHeader(h);
  Put("delta_apply", "idle-entries",
      std::string(1, '\x01') + U16(0) + std::string(header.begin(), header.end()) + body);
}

// A part and its note beside a download, in each state the resume_note target tells apart.
void ResumeSeeds() {
  const std::string& body = fuzz::ResumeBody();
  const std::string note = std::string(fuzz::kResumeKey) + "\n" + std::to_string(body.size()) +
                           "\n" + fuzz::kResumeEtag + "\n";
  const auto seed = [](int control, const std::string& note_text, const std::string& part) {
    return std::string(1, static_cast<char>(control)) +
           U16(static_cast<std::uint32_t>(note_text.size())) + note_text + part;
  };
  const std::string part = body.substr(0, 1500);
  Put("resume_note", "resumed", seed(1, note, part));
  Put("resume_note", "resumed-other-bytes", seed(1, note, std::string(1500, 'x')));
  Put("resume_note", "range-ignored", seed(0, note, part));
  Put("resume_note", "broken-then-resumed", seed(3, note, part));
  Put("resume_note", "broken-afresh", seed(3, "", ""));
  Put("resume_note", "part-a-link", seed(1 | 4, note, part));
  Put("resume_note", "note-a-link", seed(1 | 8, note, part));
  Put("resume_note", "part-a-second-name", seed(1 | 16, note, part));
  Put("resume_note", "no-part", seed(1 | 32, note, ""));
  Put("resume_note", "no-note", seed(1 | 64, "", part));
  Put("resume_note", "other-version", seed(1, "another key\n4096\n\"f0\"\n", part));
  Put("resume_note", "whole-length", seed(1, note, body));
}

// A kept manifest copy with its validators: the mirror's own (answered 304), a stale one, a
// damaged one, in both modes.
void CacheSeeds() {
  const std::string manifest = fuzz::CacheMirrorManifest();
  const auto seed = [](int control, const std::string& kept, const std::string& signature,
                       const std::string& etag) {
    return std::string(1, static_cast<char>(control)) +
           U16(static_cast<std::uint32_t>(kept.size())) + kept +
           U16(static_cast<std::uint32_t>(signature.size())) + signature + etag;
  };
  const std::string other = Manifest(false);
  Put("manifest_cache", "unchanged", seed(2, manifest, "", ""));
  Put("manifest_cache", "unchanged-by-date", seed(16, manifest, "", ""));
  Put("manifest_cache", "unchanged-signed", seed(1 | 2 | 32, manifest, "", ""));
  Put("manifest_cache", "other-copy-304", seed(2 | 4, other, "", ""));
  Put("manifest_cache", "other-copy-signed", seed(1 | 2 | 32, other, "", ""));
  Put("manifest_cache", "stale-etag", seed(0, other, "", "\"m6\""));
  Put("manifest_cache", "damaged", seed(2, manifest.substr(0, manifest.size() / 2), "", ""));
  Put("manifest_cache", "other-mirror", seed(2 | 8, other, "", fuzz::kCacheEtag));
  Put("manifest_cache", "not-a-manifest", seed(2, "<OTHER/>", "c2ln", ""));
}

// Programs made by support::MakeElfProgram: a projected patch for delta_apply, and for
// delta_projection the old program with the new one's side section and a map of a function
// inserted.
void ProgramSeeds() {
  const std::vector<std::uint8_t> old_program = support::MakeElfProgram({.functions = 40});
  const std::vector<std::uint8_t> new_program =
      support::MakeElfProgram({.functions = 40, .inserted_before = 25});
  const std::string old_text(old_program.begin(), old_program.end());
  const std::vector<std::uint8_t> patch = delta::MakePatch(old_program, new_program);
  Put("delta_apply", "projected-program",
      std::string(1, '\x01') + U16(static_cast<std::uint32_t>(old_text.size())) + old_text +
          std::string(patch.begin(), patch.end()));

  delta::MemorySource new_source(new_program);
  const std::vector<std::uint8_t> side =
      delta::projection::EncodeSide(delta::format::kTransformElfX86_64,
                                    delta::projection::ReadElfLayout(new_source)->segments);
  std::string entries;
  const auto entry = [&entries](std::uint32_t add, std::uint32_t copy, std::int32_t seek) {
    std::uint8_t e[12];
    delta::format::PutU32(e, add);
    delta::format::PutU32(e + 4, copy);
    delta::format::PutI32(e + 8, seek);
    entries.append(reinterpret_cast<const char*>(e), sizeof e);
  };
  entry(static_cast<std::uint32_t>(old_program.size() / 2), 64, 0);
  entry(static_cast<std::uint32_t>(old_program.size() - old_program.size() / 2), 0, 0);
  for (const int piece : {0, 1, 67}) {
    Put("delta_projection", "inserted-function-" + std::to_string(piece),
        std::string(1, static_cast<char>(piece)) +
            U16(static_cast<std::uint32_t>(old_text.size())) + old_text +
            U16(static_cast<std::uint32_t>(side.size())) + std::string(side.begin(), side.end()) +
            entries);
  }
}

// Real patches: the control byte asks for the checksums to be made right again, so that
// mutations of the streams get past them.
void DeltaSeeds() {
  const std::string text = Text(3000);
  const std::string edited = text.substr(0, 1000) + "inserted words " + text.substr(1000, 1500) +
                             text.substr(2600) + Random(40);
  // Bytes changed in place, as addresses change in a rebuilt program: the runs and diff streams
  // then hold something for the mutations to work on.
  std::string changed = text;
  for (std::size_t i = 50; i < changed.size(); i += 97) ++changed[i];
  const std::pair<const char*, std::pair<std::string, std::string>> pairs[] = {
      {"edits", {text, edited}},
      {"changed-bytes", {text, changed}},
      {"random-to-text", {Random(700), text.substr(0, 900)}},
      {"empty-old", {"", text.substr(0, 200)}},
      {"empty-new", {text.substr(0, 300), ""}},
      {"identical", {Random(700), Random(700)}},
  };
  for (const auto& [name, pair] : pairs) {
    const auto& [old_text, new_text] = pair;
    const auto* o = reinterpret_cast<const std::uint8_t*>(old_text.data());
    const auto* n = reinterpret_cast<const std::uint8_t*>(new_text.data());
    const std::vector<std::uint8_t> patch =
        delta::MakePatch({o, old_text.size()}, {n, new_text.size()});
    Put("delta_apply", name,
        std::string(1, '\x01') + U16(static_cast<std::uint32_t>(old_text.size())) + old_text +
            std::string(patch.begin(), patch.end()));
  }
  IdleEntriesSeed();
  ProgramSeeds();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds OUT_DIR\n");
    return 2;
  }
  out_dir = argv[1];
  DecompressSeeds();
  PpmSeeds();
  ContainerSeeds();
  ManifestSeeds();
  SettingsSeeds();
  SignatureSeeds();
  DeltaSeeds();
  ResumeSeeds();
  CacheSeeds();
  std::printf("fuzz_seeds: %d seeds in %s\n", written, argv[1]);
  return 0;
}
