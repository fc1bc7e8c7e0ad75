#include "commands.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codecs/codecs.h"
#include "container/ECLStreams.h"

namespace pack {
namespace {

namespace fs = std::filesystem;
using container::TECLFileStream;
using tools::LevelText;
using tools::ProgressBar;

// Creates an empty file next to `path` under a new name (its name, a random part and ".tmp")
// and returns that name. The file is created exclusively: a name that exists already is never
// opened, so no file of anyone else's is overwritten, and later deleted, in its place.
std::string CreateTemporaryBeside(const std::string& path) {
  std::random_device seed;
  std::mt19937_64 random(seed());
  int error = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char part[24];
    std::snprintf(part, sizeof part, ".%016" PRIx64 ".tmp", static_cast<std::uint64_t>(random()));
    std::string name = path + part;
    errno = 0;
    if (std::FILE* file = std::fopen(name.c_str(), "wbx")) {
      std::fclose(file);
      return name;
    }
    error = errno;
    if (error != EEXIST) break;
  }
  throw std::runtime_error("cannot create a temporary file beside " + path + ": " +
                           std::strerror(error));
}

// Runs `write` on a new temporary file beside `path` and renames it over `path` only when it
// succeeded, so a failed run never leaves a half-written OUTPUT, nor changes an existing one.
// The temporary file is the only file ever deleted here, and only because this run made it.
template <typename Write>
void WriteThroughTemporary(const std::string& path, Write write) {
  const std::string tmp = CreateTemporaryBeside(path);
  try {
    write(tmp);
    fs::rename(tmp, path);
  } catch (...) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw;
  }
}

// Writing OUTPUT would destroy INPUT when both name the same file, through the same name, a
// hard link or a symbolic link.
void RefuseSameFile(const std::string& input, const std::string& output) {
  std::error_code ignored;
  if (fs::equivalent(input, output, ignored))
    throw UsageError("OUTPUT is the same file as INPUT: " + output);
}

void AttachProgress(container::TECLBaseStream& stream, ProgressBar& bar) {
  stream.SetOnProgress([&bar](container::TECLBaseStream*, double percent) { bar.Update(percent); });
}

}  // namespace

void Pack(const PackOptions& options, const Secret& password) {
  if (options.level == codecs::eclNone && !password.Empty())
    throw UsageError("level eclNone stores the data plain and cannot encrypt it");
  if (!fs::is_regular_file(options.input))
    throw UsageError("INPUT is not a file: " + options.input);
  RefuseSameFile(options.input, options.output);
  ProgressBar bar("pack", options.progress);
  WriteThroughTemporary(options.output, [&](const std::string& tmp) {
    TECLFileStream stream(tmp, container::fmCreate, password.Value(),
                          static_cast<codecs::TECLCompressionLevel>(options.level),
                          options.custom_header_bytes);
    AttachProgress(stream, bar);
    stream.SetThreads(options.threads);
    stream.LoadFromFile(options.input);
  });
}

void Unpack(const UnpackOptions& options, const Secret& password) {
  RefuseSameFile(options.input, options.output);
  ProgressBar bar("unpack", options.progress);
  TECLFileStream stream(options.input, container::fmOpenRead, password.Value(), codecs::eclNone, 0);
  AttachProgress(stream, bar);
  stream.SetThreads(options.threads);
  WriteThroughTemporary(options.output, [&](const std::string& tmp) {
    stream.SaveToFile(tmp, options.ignore_errors);
  });
}

void Info(const std::string& input, bool json, const Secret& password) {
  TECLFileStream stream(input, container::fmOpenRead, password.Value(), codecs::eclNone, 0);
  container::TECLStream& c = stream.Container();
  const std::uint8_t level = stream.CompressionLevel();
  const std::int64_t plain_size = stream.Size();
  const std::int64_t packed_size = stream.PackedSize();
  const double rate = stream.CompressionRate();
  const bool encrypted = stream.Encrypted();
  const std::int32_t custom = level == codecs::eclNone ? 0 : stream.CustomHeaderSize();
  const auto& table = c.Headers();
  const std::int32_t blocks = c.NumBlocks();

  std::ostringstream out;
  if (json) {
    const char* name = codecs::LevelName(level);
    tools::JsonDocument info;
    info["file"] = input;
    info["level"] = name != nullptr ? tools::JsonDocument(name) : tools::JsonDocument(nullptr);
    info["levelCode"] = int{level};
    info["container"] = level != codecs::eclNone;
    info["blockSize"] = c.BlockSize();
    info["numBlocks"] = blocks;
    info["plainSize"] = plain_size;
    info["packedSize"] = packed_size;
    info["rate"] = rate;
    info["encrypted"] = encrypted;
    info["customHeaderSize"] = custom;
    tools::JsonDocument& block_list = info["blocks"] = tools::JsonDocument::array();
    for (std::int32_t i = 0; i < blocks; ++i) {
      const auto& h = table.Items[static_cast<std::size_t>(i)];
      tools::JsonDocument block;
      block["headerOffset"] = table.Positions[static_cast<std::size_t>(i)];
      block["packedSize"] = h.packedSize;
      block["trueSize"] = h.trueSize;
      block["Crc32"] = h.Crc32;
      block["nextHeaderNo"] = h.nextHeaderNo;
      block_list.push_back(std::move(block));
    }
    out << tools::JsonText(info) << "\n";
  } else {
    out << "file:               " << input << "\n";
    if (level == codecs::eclNone) {
      out << "level:              " << LevelText(level) << ", plain data without a container header\n"
          << "size:               " << plain_size << "\n";
    } else {
      char rate_text[32];
      std::snprintf(rate_text, sizeof rate_text, "%.2f %%", rate);
      out << "level:              " << LevelText(level) << "\n"
          << "block size:         " << c.BlockSize() << "\n"
          << "blocks:             " << blocks << "\n"
          << "plain size:         " << plain_size << "\n"
          << "packed size:        " << packed_size << "\n"
          << "rate:               " << rate_text << "\n"
          << "encrypted:          " << (encrypted ? "yes" : "no") << "\n"
          << "custom header size: " << custom << "\n";
      if (blocks > 0) {
        char line[128];
        std::snprintf(line, sizeof line, "%8s %14s %12s %12s %10s %14s\n", "block",
                      "header offset", "packedSize", "trueSize", "Crc32", "nextHeaderNo");
        out << line;
        for (std::int32_t i = 0; i < blocks; ++i) {
          const auto& h = table.Items[static_cast<std::size_t>(i)];
          std::snprintf(line, sizeof line, "%8" PRId32 " %14" PRIu32 " %12" PRIu32
                        " %12" PRIu32 "   %08" PRIx32 " %14" PRIu32 "\n",
                        i, table.Positions[static_cast<std::size_t>(i)], h.packedSize,
                        h.trueSize, h.Crc32, h.nextHeaderNo);
          out << line;
        }
      }
    }
  }
  std::fputs(out.str().c_str(), stdout);
}

void Verify(const std::string& input, const Secret& password, bool progress) {
  TECLFileStream stream(input, container::fmOpenRead, password.Value(), codecs::eclNone, 0);
  if (stream.CompressionLevel() == codecs::eclNone) {
    std::printf("%s: plain data without a container header, nothing to verify\n",
                input.c_str());
    return;
  }
  container::TECLStream& c = stream.Container();
  const std::int32_t blocks = c.NumBlocks();
  const auto& table = c.Headers();
  std::vector<std::string> damage;
  {
    ProgressBar bar("verify", progress);
    for (std::int32_t i = 0; i < blocks; ++i) {
      bar.Update(100.0 * i / blocks);
      // Opening has checked the table (sizes, links, every block but the last full), so what
      // is left to find is in the stored bytes.
      std::string problem;
      try {
        if (!c.LoadBlock(i)) problem = "stored bytes cut short by the end of the file";
      } catch (const std::exception& e) {
        problem = e.what();
      }
      if (!problem.empty())
        damage.push_back("block " + std::to_string(i) + " (header at " +
                         std::to_string(table.Positions[static_cast<std::size_t>(i)]) +
                         "): " + problem);
    }
    bar.Update(100);
  }
  if (!damage.empty()) {
    for (const auto& line : damage) std::fprintf(stderr, "%s\n", line.c_str());
    throw DamagedError(std::to_string(damage.size()) + " of " + std::to_string(blocks) +
                       " blocks are damaged");
  }
  std::printf("%s: %" PRId32 " blocks, all sound\n", input.c_str(), blocks);
}

void Repack(const RepackOptions& options, const Secret& password) {
  if (options.encrypt && options.decrypt)
    throw UsageError("--encrypt and --decrypt exclude each other");
  if (!options.level && !options.encrypt && !options.decrypt)
    throw UsageError("nothing to do: give --level, --encrypt or --decrypt");
  if (options.encrypt && password.Empty())
    throw UsageError("--encrypt needs a password (--password-file, AUTOUPDATER_PASSWORD or "
                     "--updater-password)");
  if (!fs::is_regular_file(options.file)) throw UsageError("FILE is not a file: " + options.file);

  ProgressBar bar("repack", options.progress);
  // Opened for writing, as re-packing in place changes the file: a read-only file is refused,
  // and a chain cut short by an interrupted write is repaired first.
  TECLFileStream old(options.file, container::fmOpenReadWrite, password.Value(), codecs::eclNone,
                     0);
  const std::uint8_t old_level = old.CompressionLevel();
  const bool was_encrypted = old.Encrypted();
  const std::int32_t custom = old_level == codecs::eclNone ? 0 : old.CustomHeaderSize();
  const std::uint8_t level = options.level.value_or(old_level);
  // A change of level alone would drop the encryption; keep it unless --decrypt says so.
  const bool encrypt = options.encrypt || (was_encrypted && !options.decrypt);
  if (level == codecs::eclNone && encrypt)
    throw UsageError("level eclNone stores the data plain; add --decrypt to store it so");
  if (old_level == codecs::eclNone && !options.level && options.encrypt)
    throw UsageError("plain data has no container to encrypt: give --level as well");

  const bool changed = level != old_level || encrypt != was_encrypted;
  if (changed) {
    // Level and encryption change in one pass, into a new file beside FILE that is encrypted
    // from its first block when the result is to be, and that replaces FILE only once it is
    // complete. So the plain data never reaches the disk for an encrypted result, and a
    // failure at any point leaves FILE as it was, with nothing else to clean up.
    WriteThroughTemporary(options.file, [&](const std::string& tmp) {
      TECLFileStream repacked(tmp, container::fmCreate,
                              encrypt ? std::string_view{password.Value()} : std::string_view{},
                              static_cast<codecs::TECLCompressionLevel>(level), 0);
      AttachProgress(repacked, bar);
      repacked.SetThreads(options.threads);
      repacked.LoadFromStream(old);
    });
  }
  bar.Finish();

  if (changed && custom > 0)
    std::fprintf(stderr, "note: the custom header area (%" PRId32 " bytes) was not kept\n",
                 custom);
  std::printf("%s: %s, %s\n", options.file.c_str(), LevelText(level).c_str(),
              encrypt ? "encrypted" : "not encrypted");
}

}  // namespace pack
