// container/errors.h: every text a container::Error can carry. Users and tests read these
// verbatim, so they never change.
#pragma once

#include <cstdint>
#include <string>

namespace container::errors {

// The prefix of each text names the constructor concerned, which is what tells the two nil-stream
// errors apart.
inline constexpr char kStreamCreateNil[] = "TECLStream.Create - data stream = nil.";
inline constexpr char kBaseStreamCreateNil[] = "TECLBaseStream.Create - Stream = nil.";
inline constexpr char kCreateWriteHeader[] =
    "TECLStream.Create - error writing to data stream. May be data stream in read only mode.";

// Having no password and having a wrong one are separate texts, so a caller can tell which case it
// met.
inline constexpr char kNoPassword[] = "TECLStream.LoadHeaders - no password specified.";
inline constexpr char kInvalidPassword[] = "TECLStream.LoadHeaders - invalid password.";

inline constexpr char kLoadBlockDecompression[] = "TECLStream.LoadBlock - decompression error.";
inline constexpr char kLoadBlockInvalidSize[] =
    "TECLStream.LoadBlock - decompression error, invalid size.";
inline constexpr char kLoadBlockCrc[] = "TECLStream.LoadBlock - decompression crc error.";

inline constexpr char kPrepareCompression[] =
    "TECLStream.PrepareBufferForWriting - compression error in PrepareBuffer.";

// These three are thrown when bReadOnly is set, before the inner stream is touched, so a refused
// call changes nothing. LoadFromFile has no text of its own here.
inline constexpr char kReadOnlySetSize[] =
    "TECLAdvCompressedStream.SetSize - file is in read only mode.";
inline constexpr char kReadOnlyWrite[] =
    "TECLAdvCompressedStream.Write - file is in read only mode.";
inline constexpr char kReadOnlyLoadFromStream[] =
    "TECLAdvCompressedStream.LoadFromStream - file is in read only mode.";

// Re-packing a container file through its ".bak" copy.
inline constexpr char kRepackRename[] =
    "TECLFileStream.Repack - cannot rename the file to its .bak name.";
// Thrown by Container() whenever cStream is null, which is the state RepackFile leaves when the
// copy fails, or when neither the rename nor the reopening works.
inline constexpr char kFileClosed[] =
    "TECLFileStream - the file is closed after a failed re-pack.";

// "TECLStream.SetSize - error extending file. NewSize = <n>, extSize = <m>"
inline std::string SetSizeExtend(std::int64_t new_size, std::int64_t ext_size) {
  // Both numbers appear as plain decimals without separators: 100 and 40 give "NewSize = 100,
  // extSize = 40".
  return "TECLStream.SetSize - error extending file. NewSize = " + std::to_string(new_size) +
         ", extSize = " + std::to_string(ext_size);
}

}  // namespace container::errors
