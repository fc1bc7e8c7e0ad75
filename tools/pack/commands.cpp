#include "commands.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "codecs/codecs.h"
#include "container/ECLStreams.h"

namespace pack {
namespace {

namespace fs = std::filesystem;
using container::TECLFileStream;
using tools::JsonString;
using tools::LevelText;
using tools::ProgressBar;

// 16-bit open modes of the container file streams.
constexpr std::uint16_t kModeCreate = 0xFF00;
constexpr std::uint16_t kModeRead = 0x0000;
constexpr std::uint16_t kModeReadWrite = 0x0002;

// Runs `write` on `path` + ".tmp" and puts the result in place only when it succeeded, so a
// failed run never leaves a half-written OUTPUT (nor destroys an existing one).
template <typename Write>
void WriteThroughTemporary(const std::string& path, Write write) {
  const std::string tmp = path + ".tmp";
  try {
    write(tmp);
    fs::rename(tmp, path);
  } catch (...) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw;
  }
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
  ProgressBar bar("pack", options.progress);
  WriteThroughTemporary(options.output, [&](const std::string& tmp) {
    TECLFileStream stream(tmp, kModeCreate, password.Value(),
                          static_cast<codecs::TECLCompressionLevel>(options.level),
                          options.custom_header_bytes);
    AttachProgress(stream, bar);
    stream.LoadFromFile(options.input);
  });
}

void Unpack(const UnpackOptions& options, const Secret& password) {
  ProgressBar bar("unpack", options.progress);
  TECLFileStream stream(options.input, kModeRead, password.Value(), codecs::eclNone, 0);
  AttachProgress(stream, bar);
  WriteThroughTemporary(options.output, [&](const std::string& tmp) {
    stream.SaveToFile(tmp, options.ignore_errors);
  });
}

void Info(const std::string& input, bool json, const Secret& password) {
  TECLFileStream stream(input, kModeRead, password.Value(), codecs::eclNone, 0);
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
    out << "{\n  \"file\": " << JsonString(input) << ",\n  \"level\": "
        << (name != nullptr ? JsonString(name) : std::string("null"))
        << ",\n  \"levelCode\": " << int{level} << ",\n  \"container\": "
        << (level != codecs::eclNone ? "true" : "false") << ",\n  \"blockSize\": "
        << c.BlockSize() << ",\n  \"numBlocks\": " << blocks << ",\n  \"plainSize\": "
        << plain_size << ",\n  \"packedSize\": " << packed_size << ",\n  \"rate\": " << rate
        << ",\n  \"encrypted\": " << (encrypted ? "true" : "false")
        << ",\n  \"customHeaderSize\": " << custom << ",\n  \"blocks\": [";
    for (std::int32_t i = 0; i < blocks; ++i) {
      const auto& h = table.Items[static_cast<std::size_t>(i)];
      out << (i == 0 ? "\n" : ",\n") << "    {\"headerOffset\": "
          << table.Positions[static_cast<std::size_t>(i)] << ", \"packedSize\": " << h.packedSize
          << ", \"trueSize\": " << h.trueSize << ", \"Crc32\": " << h.Crc32
          << ", \"nextHeaderNo\": " << h.nextHeaderNo << "}";
    }
    out << (blocks > 0 ? "\n  ]\n}\n" : "]\n}\n");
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
  TECLFileStream stream(input, kModeRead, password.Value(), codecs::eclNone, 0);
  if (stream.CompressionLevel() == codecs::eclNone) {
    std::printf("%s: plain data without a container header, nothing to verify\n",
                input.c_str());
    return;
  }
  container::TECLStream& c = stream.Container();
  const std::int32_t blocks = c.NumBlocks();
  const std::int64_t block_size = c.BlockSize();
  const auto& table = c.Headers();
  std::vector<std::string> damage;
  {
    ProgressBar bar("verify", progress);
    for (std::int32_t i = 0; i < blocks; ++i) {
      bar.Update(100.0 * i / blocks);
      const auto& h = table.Items[static_cast<std::size_t>(i)];
      std::string problem;
      // Every block but the last is full; the plain offsets of all later blocks rely on it.
      const bool last = i == blocks - 1;
      if ((!last && h.trueSize != block_size) || h.trueSize == 0 || h.trueSize > block_size) {
        problem = "trueSize " + std::to_string(h.trueSize) + " does not fit block size " +
                  std::to_string(block_size);
      } else {
        try {
          if (!c.LoadBlock(i)) problem = "stored bytes cut short by the end of the file";
        } catch (const std::exception& e) {
          problem = e.what();
        }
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
  TECLFileStream stream(options.file, kModeReadWrite, password.Value(), codecs::eclNone, 0);
  AttachProgress(stream, bar);
  const bool was_encrypted = stream.Encrypted();
  const std::int32_t custom =
      stream.CompressionLevel() == codecs::eclNone ? 0 : stream.CustomHeaderSize();
  const std::uint8_t level = options.level.value_or(stream.CompressionLevel());
  // A change of level alone would drop the encryption; keep it unless --decrypt says so.
  const bool encrypt = options.encrypt || (was_encrypted && !options.decrypt);
  if (level == codecs::eclNone && encrypt)
    throw UsageError("level eclNone stores the data plain; add --decrypt to store it so");
  if (stream.CompressionLevel() == codecs::eclNone && !options.level && options.encrypt)
    throw UsageError("plain data has no container to encrypt: give --level as well");

  bool changed = false;
  if (level != stream.CompressionLevel()) {
    stream.SetCompressionLevel(static_cast<codecs::TECLCompressionLevel>(level));
    changed = true;
  }
  if (stream.Encrypted() != encrypt) {
    stream.SetEncrypted(encrypt);
    changed = true;
  }
  bar.Finish();

  if (changed && custom > 0)
    std::fprintf(stderr, "note: the custom header area (%" PRId32 " bytes) was not kept\n",
                 custom);
  std::printf("%s: %s, %s\n", options.file.c_str(), LevelText(stream.CompressionLevel()).c_str(),
              stream.Encrypted() ? "encrypted" : "not encrypted");
}

}  // namespace pack
