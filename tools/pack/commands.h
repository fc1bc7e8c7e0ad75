// tools/pack/commands.h: the work behind each autoupdater-pack command, apart from the
// command-line parsing so that each step can be read on its own.
//
// Every command returns normally on success. A problem with how the tool was called throws
// UsageError (exit code 2); anything the container or the file system raises propagates with
// its own text (exit code 1). Passwords are never printed.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tools/common/common.h"

namespace pack {

using tools::GetPassword;
using tools::ParseLevel;
using tools::PasswordSource;
using tools::Secret;
using tools::UsageError;

// A verify run that found damaged blocks (each already reported on stderr).
class DamagedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PackOptions {
  std::string input, output;
  std::uint8_t level = 2;  // zlibNormal
  std::int32_t custom_header_bytes = 0;
  std::int32_t threads = 0;  // 0: one per core, as memory allows; 1: sequential
  bool progress = false;
};
void Pack(const PackOptions& options, const Secret& password);

struct UnpackOptions {
  std::string input, output;
  bool ignore_errors = false;
  std::int32_t threads = 0;
  bool progress = false;
};
void Unpack(const UnpackOptions& options, const Secret& password);

// Prints the container's figures and its block table to stdout, as text or as JSON.
void Info(const std::string& input, bool json, const Secret& password);

// Decodes every block; throws DamagedError after reporting each unsound block on stderr.
void Verify(const std::string& input, const Secret& password, bool progress);

struct RepackOptions {
  std::string file;
  std::optional<std::uint8_t> level;
  bool encrypt = false;
  bool decrypt = false;
  std::int32_t threads = 0;
  bool progress = false;
};
void Repack(const RepackOptions& options, const Secret& password);

}  // namespace pack
