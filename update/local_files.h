// update/local_files.h: the local files: fingerprints, files in use, stopping long local work.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace update {

// --- stopping long work ----------------------------------------------------------------------

// Thrown by long local work (hashing, unpacking) that a stop request cut short. Whoever asked
// for the stop already knows: a worker passes it over in silence.
class Cancelled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Asked between the chunks of long local work; true stops it with Cancelled. Empty: never.
using StopCheck = std::function<bool()>;

// Fingerprint of a local file: the common CRC-32 of its whole contents, its bits read as a
// signed number. 0 for a missing file, a folder and an empty file alike. Reads files of any size
// to the end in one pass, allowing other processes to read and write meanwhile. A file that
// exists but cannot be opened raises platform::EFOpenError, whose message names the file;
// `stop` is asked between chunks (Cancelled).
std::int32_t GetFileHash(const std::string& path, const StopCheck& stop = {});

// True when the file cannot be replaced now: it is read-only, running, or held open by another
// process. False for a missing file. Never raises.
bool IsFileInUse(const std::string& path) noexcept;

}  // namespace update
