// What FileStream does the same way on every system: whole reads and writes on top of Read and
// Write, and the position, which is ours alone (every read and write names its offset).
#include "platform/platform.h"

namespace platform {

void FileStream::ReadBuffer(void* buffer, std::int64_t count) {
  if (count > 0 && Read(buffer, count) != count) throw EReadError(kReadErrorText);
}

void FileStream::WriteBuffer(const void* buffer, std::int64_t count) {
  if (count > 0 && Write(buffer, count) != count) throw EWriteError(kWriteErrorText);
}

std::int64_t FileStream::Seek(std::int64_t offset, SeekOrigin origin) {
  switch (origin) {
    case SeekOrigin::kBegin: position_ = offset; break;
    case SeekOrigin::kCurrent: position_ += offset; break;
    case SeekOrigin::kEnd: position_ = Size() + offset; break;
  }
  if (position_ < 0) position_ = 0;
  return position_;
}

}  // namespace platform
