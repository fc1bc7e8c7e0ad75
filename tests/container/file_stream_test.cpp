// Container files: read-only mode, opening failures, and re-packing through ".bak" when the
// level or the encryption changes, including the failure paths.
#include <gtest/gtest.h>

#include <filesystem>

#include "container/ECLStreams.h"
#include "container/errors.h"
#include "container/format.h"
#include "tests/container/stream_fixtures.h"

namespace container {
namespace {

using namespace testing_support;

// Runs TECLFileStream against files on disk and checks both sides of each operation: what the
// stream returns and which bytes the file holds afterwards. The fixture writes a finished
// container and closes it; the tests reopen it in some mode, change its level or encryption, and
// compare the file with a copy taken earlier. A repack moves the old file to path plus ".bak" and
// writes a new one under the old name, so the tests also look at whether that backup exists. Some
// tests damage the container's bytes or put a file in the backup's place to stop the repack at a
// chosen stage.
bool Exists(const std::string& path) { return std::filesystem::exists(path); }

class ContainerFile : public testing::Test {
 protected:
  // A zlibNormal container of `data` with a custom area of 10 bytes.
  void MakeFile(std::string_view password, TECLCompressionLevel level = codecs::zlibNormal) {
    // The stream is local, so the file is complete and closed when MakeFile returns and a test can
    // open it in any mode.
    TECLFileStream f(path_, platform::fmCreate, password, level, 10);
    f.Write(data_.data(), static_cast<std::int32_t>(data_.size()));
  }

  // Has to stay above path_: members are initialised in declaration order, and path_ calls
  // dir_.File.
  TempDir dir_;
  std::string path_ = dir_.File("file.ecl");
  // All of it fits in one block, which ChainRepairNeedsWriteAccess counts on when it expects
  // NumBlocks to be 1.
  Bytes data_ = TextData(150'000, 21);
};

TEST_F(ContainerFile, ReadOnlyModeRefusesChanges) {
  MakeFile({});
  const Bytes stored = ReadFile(path_);
  TECLFileStream f(path_, platform::fmOpenRead | platform::fmShareDenyNone, {},
                   codecs::eclNone, 0);
  EXPECT_TRUE(f.ReadOnly());
  TMemoryStream source(TextData(10));
  EXPECT_EQ(ErrorText([&] { f.Write("x", 1); }), errors::kReadOnlyWrite);
  EXPECT_EQ(ErrorText([&] { f.SetSize(5); }), errors::kReadOnlySetSize);
  EXPECT_EQ(ErrorText([&] { f.LoadFromStream(source); }), errors::kReadOnlyLoadFromStream);
  EXPECT_EQ(ErrorText([&] { f.CopyFrom(source, 0); }), errors::kReadOnlyWrite);
  const std::string other = dir_.File("other.bin");
  WriteFile(other, TextData(10));
  // Unlike LoadFromStream, this call ends in the platform's write error and not in a read-only
  // text of the container.
  EXPECT_EQ(ErrorText([&] { f.LoadFromFile(other); }), platform::kWriteErrorText);
  EXPECT_EQ(ReadFile(path_), stored);
  EXPECT_EQ(ReadAll(f), data_);
}

TEST_F(ContainerFile, ChainRepairNeedsWriteAccess) {
  MakeFile({});
  Bytes bytes = ReadFile(path_);
  // The header now claims 9 blocks where 1 exists, and the 7 bytes added below are too few for a
  // 16-byte block header. Opening has to put the count right in the file itself, so the read-only
  // opening throws, while the read-write one succeeds and brings the count back to 1.
  format::PutI32(&bytes[format::kNumBlocksOffset], 9);
  bytes.resize(bytes.size() + 7, std::byte{1});
  WriteFile(path_, bytes);
  EXPECT_EQ(ErrorText([&] { TECLFileStream f(path_, platform::fmOpenRead, {}, codecs::eclNone, 0); }),
            platform::kWriteErrorText);
  TECLFileStream f(path_, platform::fmOpenReadWrite, {}, codecs::eclNone, 0);
  EXPECT_EQ(ReadAll(f), data_);
  EXPECT_EQ(f.Container().Header().NumBlocks, 1);
}

TEST_F(ContainerFile, OpeningFailuresLeaveNothingOpen) {
  EXPECT_THROW(TECLFileStream(dir_.File("missing"), platform::fmOpenRead, {}, codecs::eclNone, 0),
               platform::EFOpenError);
  MakeFile("pw");
  const Bytes stored = ReadFile(path_);
  EXPECT_EQ(ErrorText([&] { TECLFileStream f(path_, platform::fmOpenReadWrite, "bad", codecs::eclNone, 0); }),
            errors::kInvalidPassword);
  EXPECT_EQ(ReadFile(path_), stored);
}

TEST_F(ContainerFile, NewLevelRepacksWithoutEncryptionOrCustomArea) {
  MakeFile("pw");
  TECLFileStream f(path_, platform::fmOpenReadWrite, "pw", codecs::eclNone, 0);
  ASSERT_TRUE(f.Encrypted());
  ProgressLog log;
  f.SetOnProgress(log.Handler());
  f.SetCompressionLevel(codecs::bzipMax);
  // The backup is there during the repack and must be gone once it has succeeded.
  EXPECT_FALSE(Exists(path_ + ".bak"));
  EXPECT_EQ(f.CompressionLevel(), codecs::bzipMax);
  EXPECT_FALSE(f.Encrypted());
  EXPECT_EQ(f.CustomHeaderSize(), 0);
  EXPECT_EQ(f.Mode(), platform::fmOpenReadWrite);
  EXPECT_EQ(ReadAll(f), data_);
  EXPECT_FALSE(log.values.empty());
  // The handler was set before the repack and stays attached, so events of the ReadAll above would
  // land in this log too.
  EXPECT_EQ(log.values.back(), 100.0);

  const Bytes stored = ReadFile(path_);
  // Checks the header bytes in the file, since the getters above could be right while the file is
  // not.
  EXPECT_EQ(std::to_integer<int>(stored[format::kLevelOffset]), codecs::bzipMax);
  EXPECT_EQ(std::to_integer<int>(stored[format::kEncMethodOffset]), 0);
  EXPECT_FALSE(IsEncryptedContainer(path_));
  // Still writable in the mode it was opened with.
  f.Seek(0, soFromEnd);
  f.Write("more", 4);
  EXPECT_EQ(f.Size(), static_cast<std::int64_t>(data_.size()) + 4);
}

TEST_F(ContainerFile, LevelChangesThatDoNothing) {
  MakeFile({});
  const Bytes stored = ReadFile(path_);
  {
    TECLFileStream f(path_, platform::fmOpenRead, {}, codecs::eclNone, 0);
    f.SetCompressionLevel(codecs::bzipMax);  // opened with mode 0
    EXPECT_EQ(f.CompressionLevel(), codecs::zlibNormal);
  }
  {
    TECLFileStream f(path_, platform::fmOpenReadWrite, {}, codecs::eclNone, 0);
    f.SetCompressionLevel(codecs::zlibNormal);  // the level it has
  }
  // Both streams are closed by now, so a write made on closing would show here as well.
  EXPECT_EQ(ReadFile(path_), stored);

  const std::string plain = dir_.File("plain.bin");
  WriteFile(plain, TextData(1000));
  TECLFileStream p(plain, platform::fmOpenReadWrite, "pw", codecs::eclNone, 0);
  // A password alone does not turn a plain file into a container: without a level there is nothing
  // to encrypt, and the bytes stay as they are.
  p.SetEncrypted(true);  // level eclNone
  EXPECT_EQ(ReadFile(plain), TextData(1000));
}

TEST_F(ContainerFile, SwitchingEncryptionKeepsThePlainData) {
  MakeFile("pw");
  {
    TECLFileStream f(path_, platform::fmOpenReadWrite, "pw", codecs::eclNone, 0);
    f.SetEncrypted(false);
    EXPECT_FALSE(f.Encrypted());
    EXPECT_FALSE(Exists(path_ + ".bak"));
    EXPECT_EQ(ReadAll(f), data_);
  }
  EXPECT_FALSE(IsEncryptedContainer(path_));
  {
    // An unencrypted container opens with any password; the one given here becomes the key when
    // encryption is switched on, so "pw" no longer opens the file afterwards.
    TECLFileStream f(path_, platform::fmOpenReadWrite, "pw2", codecs::eclNone, 0);
    f.SetEncrypted(true);
    EXPECT_TRUE(f.Encrypted());
    EXPECT_EQ(f.CompressionLevel(), codecs::zlibNormal);
    EXPECT_EQ(ReadAll(f), data_);
  }
  EXPECT_TRUE(IsEncryptedContainer(path_));
  EXPECT_EQ(ErrorText([&] { TECLFileStream f(path_, platform::fmOpenRead, "pw", codecs::eclNone, 0); }),
            errors::kInvalidPassword);
  TECLFileStream f(path_, platform::fmOpenRead, "pw2", codecs::eclNone, 0);
  EXPECT_EQ(ReadAll(f), data_);
}

TEST_F(ContainerFile, NewFileCanBeRepackedAndStaysOpen) {
  TECLFileStream f(path_, platform::fmCreate, {}, codecs::zlibFastest, 0);
  f.Write(data_.data(), static_cast<std::int32_t>(data_.size()));
  // The stream was opened with fmCreate, a mode that empties an existing file, yet the data must
  // survive the repack.
  f.SetCompressionLevel(codecs::ppmFastest);
  EXPECT_EQ(f.CompressionLevel(), codecs::ppmFastest);
  EXPECT_EQ(ReadAll(f), data_);
  f.SetCompressionLevel(codecs::eclNone);
  EXPECT_EQ(ReadFile(path_), data_);  // plain data, no header
}

TEST_F(ContainerFile, FailedRenameLeavesTheFileAsItWas) {
  MakeFile({});
  const Bytes stored = ReadFile(path_);
  // A file already at the backup's name makes the rename fail, which happens before the container
  // is touched. Neither file may change, and the stream must go on working at its old level.
  WriteFile(path_ + ".bak", ToBytes("someone else's backup"));
  TECLFileStream f(path_, platform::fmOpenReadWrite, {}, codecs::eclNone, 0);
  EXPECT_EQ(ErrorText([&] { f.SetCompressionLevel(codecs::bzipFastest); }),
            errors::kRepackRename);
  EXPECT_EQ(ErrorText([&] { f.SetEncrypted(true); }), errors::kRepackRename);
  EXPECT_EQ(ReadFile(path_), stored);
  EXPECT_EQ(ReadFile(path_ + ".bak"), ToBytes("someone else's backup"));
  EXPECT_EQ(f.CompressionLevel(), codecs::zlibNormal);
  EXPECT_EQ(ReadAll(f), data_);
}

TEST_F(ContainerFile, FailedRepackKeepsTheOldDataInTheBackup) {
  MakeFile({});
  Bytes bytes = ReadFile(path_);
  const std::size_t block0 = BlockHeaderOffset(bytes, 0);
  // A wrong checksum in block 0 passes the opening and the rename and shows when the repack reads
  // the old data. By then the container exists only as the backup.
  format::PutU32(&bytes[block0 + format::kBlockCrc32Offset], 1);
  WriteFile(path_, bytes);
  {
    TECLFileStream f(path_, platform::fmOpenReadWrite, {}, codecs::eclNone, 0);
    EXPECT_EQ(ErrorText([&] { f.SetCompressionLevel(codecs::bzipFastest); }),
              errors::kLoadBlockCrc);
    EXPECT_EQ(ReadFile(path_ + ".bak"), bytes);
    // The unfinished new file is removed, so no half-written container sits under the original
    // name.
    EXPECT_FALSE(Exists(path_));
    std::byte b[4];
    EXPECT_EQ(ErrorText([&] { f.Read(b, 4); }), errors::kFileClosed);
    EXPECT_EQ(ErrorText([&] { f.SetEncrypted(true); }), errors::kFileClosed);
  }
  // Closing the stream must not delete the backup, the last copy of the data.
  EXPECT_EQ(ReadFile(path_ + ".bak"), bytes);
}

}  // namespace
}  // namespace container
