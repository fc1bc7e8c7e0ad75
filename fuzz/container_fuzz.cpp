// The container reader on data streams from anywhere: the updater opens every downloaded file
// that starts like a container, before its fingerprint has been checked.
//
// Input: byte 0 = choices (below); bytes 1-2 = the chunk size of the first full read; bytes 3-8
// = three seek positions; bytes 9-10 = where a write goes; the rest is the data stream.
//   bits 0-1  password: 0 none, 1 and 3 the seeds' password (kPassword), 2 a wrong one
//   bit 2     SaveToStream with IgnoreErrors
//   bit 3     SaveToStream on two worker threads instead of one
//   bit 4     also write a few bytes and cut the plain data, then read it all again
//   bit 5     also store the data stream as a downloaded file and unpack it as a transfer
//             does: IsEncryptedContainer, then update::UnpackFile with the password
//
// Besides the sanitizers' checks, the reads must agree with one another: a seek and a read
// give the same bytes as the full read, SaveToStream writes the same bytes as Read, and the
// unpacked file holds them too. A failure may only be one of the container's or the
// platform's errors.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "container/ECLStreams.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/model_heap.h"
#include "platform/platform.h"
#include "update/update.h"

namespace {

using container::Bytes;
using container::TECLStream;
using container::TMemoryStream;

constexpr char kPassword[] = "fuzz-password";
constexpr char kWrongPassword[] = "not the password";
// Writes re-encode whole blocks; past the largest block a writer makes, a write would spend
// its time compressing zeros rather than looking at the table.
constexpr std::int32_t kMaxWriteBlockSize = 1536 * 1024;

// Runs `step`; true when it returned, false when it raised one of the errors the container
// promises. Anything else is a finding.
template <typename Step>
bool Survives(Step&& step) {
  try {
    step();
    return true;
  } catch (const container::Error&) {
  } catch (const platform::EReadError&) {
  } catch (const platform::EWriteError&) {
  } catch (const std::exception& e) {
    fuzz::Fail(std::string("unexpected exception: ") + e.what());
  }
  return false;
}

// Reads from the current position to the end in chunks of `chunk` bytes.
Bytes ReadRest(TECLStream& c, std::int32_t chunk) {
  Bytes out;
  Bytes buffer(static_cast<std::size_t>(chunk));
  for (;;) {
    const std::int32_t n = c.Read(buffer.data(), chunk);
    fuzz::Check(n >= 0 && n <= chunk, "Read returned more than was asked for");
    if (n == 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
  }
  return out;
}

// The whole plain data through Read, or nullopt after an error.
std::optional<Bytes> ReadAll(TECLStream& c, std::int32_t chunk) {
  std::optional<Bytes> all;
  Survives([&] {
    c.SetPosition(0);
    all = ReadRest(c, chunk);
  });
  return all;
}

// The way of a downloaded file: stored, tested with IsEncryptedContainer and, when encrypted,
// replaced by its plain content. `expected` is the plain data when the reader in memory decoded
// all of it without having to repair the data stream; the file must then unpack to exactly that.
void UnpackAsDownloaded(std::span<const std::byte> bytes, const std::string& password,
                        const std::optional<Bytes>& expected) {
  const std::string path = fuzz::TempFolder("container") + "download.dat";
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  bool encrypted = false;
  fuzz::Check(Survives([&] { encrypted = container::IsEncryptedContainer(path); }),
              "IsEncryptedContainer failed on a file that is there");
  if (!encrypted) return;
  bool unpacked = false;
  try {
    update::UnpackFile(path, password);
    unpacked = true;
  } catch (const container::Error&) {
  } catch (const platform::EReadError&) {
  } catch (const platform::EWriteError&) {
  } catch (const std::exception& e) {
    fuzz::Fail(std::string("unexpected exception from UnpackFile: ") + e.what());
  }
  fuzz::Check(!platform::FileExists(path + ".tmp"), "UnpackFile left its .tmp file behind");
  if (!expected) return;
  fuzz::Check(unpacked, "UnpackFile failed where the reader decoded everything");
  std::ifstream file(path, std::ios::binary);
  const std::string content{std::istreambuf_iterator<char>(file), {}};
  fuzz::Check(content.size() == expected->size() &&
                  (content.empty() ||
                   std::memcmp(content.data(), expected->data(), content.size()) == 0),
              "the unpacked file differs from the plain data");
}

void Run(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::uint8_t choices = input.Byte();
  const std::int32_t chunk = 1 + input.U16();
  const std::uint16_t seeks[3] = {input.U16(), input.U16(), input.U16()};
  const std::uint16_t write_at = input.U16();
  const auto bytes = input.RestBytes();

  const int password_choice = choices & 3;
  const std::string password =
      password_choice == 0 ? "" : password_choice == 2 ? kWrongPassword : kPassword;
  const bool ignore_errors = (choices & 4) != 0;
  const int threads = (choices & 8) != 0 ? 2 : 1;
  const bool write = (choices & 16) != 0;
  const bool download = (choices & 32) != 0;

  TMemoryStream mem(Bytes(bytes.begin(), bytes.end()));
  std::optional<TECLStream> c;
  if (!Survives([&] { c.emplace(&mem, false, password, codecs::eclNone, 0); })) {
    if (download) UnpackAsDownloaded(bytes, password, std::nullopt);
    return;
  }

  std::int64_t plain_size = 0;
  if (!Survives([&] {
        plain_size = c->Size();
        (void)c->PackedSize();
        (void)c->CompressionRate();
        (void)c->Encrypted();
        (void)c->CustomHeaderSize();
      }))
    return;
  fuzz::Check(plain_size >= 0 && plain_size <= 0x7FFFFFFF, "plain size out of range");

  // A read that ended without an error may still stop short (a block whose stored bytes are cut
  // off by the end of the data stream), but it never gives more than the plain size.
  const std::optional<Bytes> all = ReadAll(*c, chunk);
  if (all) fuzz::Check(static_cast<std::int64_t>(all->size()) <= plain_size, "read past Size()");

  // Seeks and short reads: the blocks they touch decoded in the full read, so they must too.
  for (const std::uint16_t seek : seeks) {
    const std::int64_t pos = plain_size == 0 ? seek : seek % (plain_size + 1);
    const std::int32_t count = 1 + seek % 4096;
    Bytes part(static_cast<std::size_t>(count));
    std::int32_t n = 0;
    const bool ok = Survives([&] {
      fuzz::Check(c->Seek(pos, container::soFromBeginning) == pos, "Seek went elsewhere");
      n = c->Read(part.data(), count);
    });
    if (!all) continue;
    fuzz::Check(ok, "a read failed inside plain data that the full read decoded");
    const auto have = static_cast<std::int64_t>(all->size());
    const std::int64_t want = std::clamp<std::int64_t>(have - pos, 0, count);
    fuzz::Check(n == want, "a read after a seek gave another count than the full read");
    fuzz::Check(n == 0 || std::equal(part.begin(), part.begin() + n, all->begin() + pos),
                "a read after a seek gave other bytes than the full read");
  }

  for (std::int32_t i = 0; i < c->NumBlocks(); ++i) Survives([&] { (void)c->LoadBlock(i); });

  c->SetThreads(threads);
  TMemoryStream saved;
  const bool save_ok = Survives([&] { c->SaveToStream(saved, ignore_errors); });
  if (save_ok) {
    // A copy either fails or holds the whole plain data; damaged blocks with IgnoreErrors
    // keep their place and size.
    fuzz::Check(static_cast<std::int64_t>(saved.Data().size()) == plain_size,
                "SaveToStream wrote another size than Size()");
  }
  if (all && static_cast<std::int64_t>(all->size()) == plain_size) {
    fuzz::Check(save_ok, "SaveToStream failed where Read decoded everything");
    fuzz::Check(saved.Data() == *all, "SaveToStream and Read disagree");
  }

  if (download) {
    const bool untouched = std::equal(mem.Data().begin(), mem.Data().end(), bytes.begin(),
                                      bytes.end());
    const bool complete = all && static_cast<std::int64_t>(all->size()) == plain_size;
    UnpackAsDownloaded(bytes, password, complete && untouched ? all : std::nullopt);
  }

  if (!write || c->CompressionLevel() == codecs::eclNone ||
      c->BlockSize() > kMaxWriteBlockSize || !all ||
      static_cast<std::int64_t>(all->size()) != plain_size)
    return;
  // A block appended goes where the last block's link points (the first block: after the
  // custom header area), and the reader takes any link past the last block's stored bytes and
  // any custom header size; the writer refuses only offsets beyond 4 GiB (LinkAfter). A data
  // stream in memory would grow by gigabytes for such an input, so writing is tried only where
  // that offset lies inside the data stream, as writers leave it.
  const std::int64_t append_at =
      c->NumBlocks() > 0 ? std::int64_t{c->Headers().Items.back().nextHeaderNo}
                         : std::int64_t{128} + c->CustomHeaderSize();
  if (append_at > static_cast<std::int64_t>(mem.Data().size())) return;
  // Writing into a container whose table was accepted: the bytes written must read back, and
  // the plain data before them must stay as it was.
  const std::int64_t pos = write_at % (plain_size + 64);
  const char patch[] = "written by the fuzz target";
  bool wrote = Survives([&] {
    c->Seek(pos, container::soFromBeginning);
    fuzz::Check(c->Write(patch, sizeof patch) == sizeof patch, "a write was cut short");
  });
  if (!wrote) return;
  std::optional<Bytes> after = ReadAll(*c, chunk);
  fuzz::Check(after.has_value(), "the container cannot be read after a write");
  const std::int64_t end = pos + static_cast<std::int64_t>(sizeof patch);
  fuzz::Check(static_cast<std::int64_t>(after->size()) == std::max(plain_size, end),
              "a write left the wrong plain size");
  fuzz::Check(std::equal(all->begin(), all->begin() + std::min(pos, plain_size), after->begin()),
              "a write changed the bytes before it");
  fuzz::Check(std::all_of(after->begin() + std::min(pos, plain_size), after->begin() + pos,
                          [](std::byte b) { return b == std::byte{0}; }),
              "the gap before a write past the end is not zero bytes");
  fuzz::Check(std::memcmp(after->data() + pos, patch, sizeof patch) == 0,
              "the bytes written do not read back");

  // Cutting the plain data back to where the write began.
  if (!Survives([&] { c->SetSize(pos); })) return;
  after = ReadAll(*c, chunk);
  fuzz::Check(after.has_value() && static_cast<std::int64_t>(after->size()) == pos,
              "the container cannot be read after SetSize, or has the wrong size");
  const std::int64_t kept = std::min(pos, plain_size);
  fuzz::Check(std::equal(all->begin(), all->begin() + kept, after->begin()) &&
                  std::all_of(after->begin() + kept, after->end(),
                              [](std::byte b) { return b == std::byte{0}; }),
              "SetSize changed the bytes it kept");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Run(data, size);
  fuzz::Check(fuzz::LiveModelHeaps() == 0, "a PPM model heap outlived its codec call");
  return 0;
}
