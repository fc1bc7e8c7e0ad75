// TECLAdvCompressedStream (read-only guard and delegation) and TECLFileStream (a container
// file, re-packed through a ".bak" copy when its level or encryption changes).
#include "container/ECLStreams.h"
#include "container/errors.h"
#include "platform/platform.h"

namespace container {

// --- TECLAdvCompressedStream -------------------------------------------------------------

TECLAdvCompressedStream::~TECLAdvCompressedStream() = default;

// Single gateway to the inner stream: a failed re-pack leaves cStream null, and going through here
// turns later calls into an error instead of a null dereference.
TECLStream& TECLAdvCompressedStream::Container() {
  if (!cStream) throw Error(errors::kFileClosed);
  return *cStream;
}

std::int32_t TECLAdvCompressedStream::Read(void* Buffer, std::int32_t Count) {
  TECLStream& inner = Container();
  // The callback is handed over on each call, so a change to FOnProgress takes effect at the next
  // operation.
  inner.SetOnProgress(FOnProgress);
  return inner.Read(Buffer, Count);
}

std::int32_t TECLAdvCompressedStream::Write(const void* Buffer, std::int32_t Count) {
  if (bReadOnly) throw Error(errors::kReadOnlyWrite);
  TECLStream& inner = Container();
  inner.SetOnProgress(FOnProgress);
  return inner.Write(Buffer, Count);
}

std::int64_t TECLAdvCompressedStream::Seek(std::int64_t Offset, std::uint16_t Origin) {
  return Container().Seek(Offset, Origin);
}

void TECLAdvCompressedStream::SetSize(std::int64_t NewSize) {
  // Tested before Container(), so a read-only object that is also closed reports the read-only
  // error.
  if (bReadOnly) throw Error(errors::kReadOnlySetSize);
  Container().SetSize(NewSize);
}

void TECLAdvCompressedStream::SaveToStream(TStream& Stream, bool IgnoreErrors) {
  TECLStream& inner = Container();
  inner.SetOnProgress(FOnProgress);
  inner.SetThreads(FThreads);
  inner.SaveToStream(Stream, IgnoreErrors);
}

void TECLAdvCompressedStream::LoadFromStream(TStream& Stream) {
  if (bReadOnly) throw Error(errors::kReadOnlyLoadFromStream);
  TECLStream& inner = Container();
  inner.SetOnProgress(FOnProgress);
  inner.SetThreads(FThreads);
  inner.LoadFromStream(Stream);
}

void TECLAdvCompressedStream::SaveToFile(const std::string& FileName, bool IgnoreErrors) {
  TECLStream& inner = Container();
  inner.SetOnProgress(FOnProgress);
  inner.SetThreads(FThreads);
  inner.SaveToFile(FileName, IgnoreErrors);
}

// No read-only check here: a file opened for reading refuses the writes by itself.
void TECLAdvCompressedStream::LoadFromFile(const std::string& FileName) {
  TECLStream& inner = Container();
  inner.SetOnProgress(FOnProgress);
  inner.SetThreads(FThreads);
  inner.LoadFromFile(FileName);
}

std::int64_t TECLAdvCompressedStream::PackedSize() { return Container().PackedSize(); }
double TECLAdvCompressedStream::CompressionRate() { return Container().CompressionRate(); }
bool TECLAdvCompressedStream::Encrypted() {
  // With level eclNone the answer is false without reaching Container(), so even a closed object
  // gives it without throwing.
  return FCompressionLevel != codecs::eclNone && Container().Encrypted();
}
TECLBaseStream* TECLAdvCompressedStream::CompressedDataStream() {
  return Container().CompressedDataStream();
}
std::int32_t TECLAdvCompressedStream::CustomHeaderSize() { return Container().CustomHeaderSize(); }

// --- TECLFileStream ----------------------------------------------------------------------

TECLFileStream::TECLFileStream(const std::string& FileName, std::uint16_t Mode,
                               std::string_view Password, TECLCompressionLevel compressLevel,
                               std::int32_t CustomHeaderSize) {
  fStream = std::make_unique<TFileStream>(FileName, Mode);
  SetPassword(Password);
  // The mask drops bits 2 to 7 and keeps the two lowest bits and the high byte. Mode 0x20 gives 0
  // and is read-only; 0x22 gives 2 and is writable.
  bReadOnly = (Mode & 0xFF03) == 0;
  // The inner stream gets a raw pointer to fStream, so fStream must be built first and outlive it.
  // Only an exact fmCreate starts a new container.
  cStream = std::make_unique<TECLStream>(fStream.get(), Mode == fmCreate, FPassword, compressLevel,
                                         CustomHeaderSize);
  cStream->SetOnProgress(FOnProgress);
  // Level and block size are read back from the stream instead of trusting the compressLevel
  // argument, so the fields match what the stream really uses.
  FCompressionLevel = cStream->CompressionLevel();
  FBlockSize = cStream->ChunkSize();
  FMode = Mode;
  FFileName = FileName;
}

TECLFileStream::~TECLFileStream() {
  if (fStream) {
    try {
      fStream->Flush();
    } catch (...) {
      // A destructor cannot report; the data was written by the calls that wrote it.
    }
  }
  // The inner stream goes first because it still points at fStream.
  cStream.reset();
  fStream.reset();
}

void TECLFileStream::Reopen(std::uint16_t mode, std::string_view password) {
  try {
    fStream = std::make_unique<TFileStream>(FFileName, mode);
    cStream = std::make_unique<TECLStream>(fStream.get(), false, password, codecs::eclNone, 0);
    cStream->SetOnProgress(FOnProgress);
  } catch (...) {
    // If the file opens but the container does not, both are dropped, so the object is either
    // fully open or fully closed.
    cStream.reset();
    fStream.reset();
    throw;
  }
}

void TECLFileStream::SetCompressionLevel(TECLCompressionLevel Value) {
  if (Value == FCompressionLevel || FMode == fmOpenRead) return;
  RepackFile(Value, false, Repack::kLevel);
}

void TECLFileStream::SetEncrypted(bool Value) {
  // Leaves when nothing would change. An eclNone container reports itself as unencrypted, and a
  // request to encrypt it is ignored without an error.
  if (Value == Encrypted() || FCompressionLevel == codecs::eclNone) return;
  RepackFile(FCompressionLevel, Value, Repack::kEncryption);
}

void TECLFileStream::RepackFile(TECLCompressionLevel level, bool encrypt, Repack kind) {
  Container();  // a closed object stays closed
  const std::string bak = FFileName + ".bak";
  // Our own handle on the file must be closed before the rename, inner stream first; an open file
  // can block renaming on some platforms.
  cStream.reset();
  fStream.reset();
  if (!platform::RenameFile(FFileName, bak)) {
    // The file is untouched; open it again as it was (never with fmCreate, which would empty
    // it) and report the failure.
    const std::uint16_t mode = FMode == fmCreate ? fmOpenReadWrite : FMode;
    try {
      // If this succeeds the object is usable again on the unchanged file, although the caller
      // still gets the rename error.
      Reopen(mode, FPassword);
    } catch (...) {
      // Stays closed; the rename failure is the error to report.
    }
    throw Error(errors::kRepackRename);
  }

  // These views point into FPassword, so it must not change until the copy is finished.
  std::string_view old_password = FPassword;
  std::string_view new_password;
  if (kind == Repack::kEncryption) {
    // One side of the copy uses the password and the other has none: encrypting reads plain and
    // writes with FPassword, decrypting does the reverse.
    old_password = encrypt ? std::string_view{} : std::string_view{FPassword};
    new_password = encrypt ? std::string_view{FPassword} : std::string_view{};
  }
  try {
    // Both old objects live only inside this try block, so the backup is closed before it is
    // deleted below.
    TFileStream old_file(bak, fmOpenRead);
    TECLStream old(&old_file, false, old_password, codecs::eclNone, 0);
    fStream = std::make_unique<TFileStream>(FFileName, fmCreate);
    cStream = std::make_unique<TECLStream>(fStream.get(), true, new_password, level, 0);
    cStream->SetOnProgress(FOnProgress);
    cStream->SetThreads(FThreads);
    // The data passes through both containers: it is unpacked from the old one and packed again
    // with the new level and password.
    cStream->LoadFromStream(old);
  } catch (...) {
    // The ".bak" file keeps the old data; a half-built new file must not pass for it.
    const bool created = fStream != nullptr;
    cStream.reset();
    fStream.reset();
    if (created) platform::DeleteFile(FFileName);
    throw;
  }
  if (kind == Repack::kLevel) {
    // The copy was written through an fmCreate handle. An object opened in another mode swaps it
    // for one in its own mode, and the old handle is released first.
    if (FMode != fmCreate) {
      cStream.reset();
      fStream.reset();
      Reopen(FMode, {});
    }
    // Updated only after the copy and any reopening have succeeded, so a failure keeps the old
    // level on record.
    FCompressionLevel = level;
  }
  FBlockSize = cStream->ChunkSize();
  // The backup goes last: until this point each failure that throws leaves the old data in it.
  platform::DeleteFile(bak);
}

}  // namespace container
