// Runs the built autoupdater-pack as a user would and checks exit codes, messages and files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "container/ECLStreams.h"
#include "tests/support/temp_folder.h"
#include "tools/tool_support.h"

#ifndef AUTOUPDATER_PACK_EXE
#error "AUTOUPDATER_PACK_EXE must name the built autoupdater-pack"
#endif

namespace {

namespace fs = std::filesystem;
using tools_test::Json;
using tools_test::JsonParser;
using tools_test::Quote;
using tools_test::ReadText;
using tools_test::Result;
using tools_test::WriteText;

// --- Fixture ------------------------------------------------------------------------------

class PackTool : public testing::Test {
 protected:
  void SetUp() override {
    // 1.3 MB of text-like bytes: three blocks at zlibFastest, compressible but not trivially.
    std::mt19937 rng(42);
    // The fixed seed makes plain_ the same in every run, so block sizes and offsets repeat too.
    // The 7 in the loop is the number of words here and has to change with the list.
    const char* words[] = {"update ", "file ", "mirror ", "block ", "container ", "\n", "42 "};
    while (plain_.size() < 1'300'000) plain_ += words[rng() % 7];
    WriteText(Path("plain.bin"), plain_);
    // The line end is there on purpose: the password is the text before it, as the environment
    // variable in a later test shows.
    WriteText(Path("pw.txt"), "s3cret pass\n");
  }
  // The tool runs inside dir_ and is given bare names; the test process does not, so its own file
  // access goes through this full path.
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Runs the tool in the test folder; `env_password` sets AUTOUPDATER_PASSWORD, otherwise
  // the variable is removed so that the caller's environment cannot leak in.
  // `shell_prefix` runs first in the same shell (for example a file size limit).
  Result Run(const std::vector<std::string>& args,
             const std::optional<std::string>& env_password = std::nullopt,
             const std::string& shell_prefix = "") {
    return tools_test::RunTool(dir_, AUTOUPDATER_PACK_EXE, args, env_password, shell_prefix);
  }

  // c.ecl holds plain.bin in three blocks of 512 KiB, block 1 damaged: a plain unpack fails
  // with a block error and writes nothing; --ignore-errors writes all of it, blocks 0 and 2
  // intact.
  void ExpectOnlyIgnoreErrorsUnpacksBlock1Damaged() {
    // Needs the caller to have no out.bin yet, since its absence after the failed run is what
    // shows that nothing was written.
    Result r = Run({"unpack", "c.ecl", "out.bin"});
    EXPECT_EQ(r.code, 1);
    // rfind with position 0 can match at the very start alone, so this tests for a prefix and
    // leaves the rest of the message open.
    EXPECT_EQ(r.err.rfind("TECLStream.LoadBlock - ", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(Path("out.bin")));

    r = Run({"unpack", "--ignore-errors", "c.ecl", "out.bin"});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string out = ReadText(Path("out.bin"));
    // Has to stop here on a wrong size: substr throws when its start lies beyond the end of a
    // shorter output.
    ASSERT_EQ(out.size(), plain_.size());
    // Block 0 is bytes 0 to 524287 and block 2 starts at 1048576. What lies between comes from the
    // damaged block, so only its length is checked, through the total size and the place of block
    // 2.
    EXPECT_EQ(out.substr(0, 524288), plain_.substr(0, 524288));
    EXPECT_EQ(out.substr(2 * 524288), plain_.substr(2 * 524288));
  }

  // Names of the files in the test folder, apart from those Run itself writes.
  std::set<std::string> Files() const {
    // Tests compare this set before and after a run to find leftovers under whatever name. A
    // further file written by the runner itself would have to be left out below, or it would count
    // as a leftover.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name != "out.txt" && name != "err.txt" && name != "code.txt") names.insert(name);
    }
    return names;
  }

  // Returns a value, so it can't use ASSERT, which needs a void function: after a failed run the
  // output is still parsed, and the exit code reported first is the thing to look at.
  Json InfoJson(const std::string& file, const std::vector<std::string>& password_args = {}) {
    std::vector<std::string> args = {"info", "--json"};
    args.insert(args.end(), password_args.begin(), password_args.end());
    args.push_back(file);
    const Result r = Run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    return JsonParser(r.out).ParseAll();
  }

  // Must stay above dir_, which is initialised from it: members are set up in the order of their
  // declaration. For a path with a separator at its end, such as "/tmp/x/", parent_path() merely
  // drops the separator.
  support::TempFolder folder_{"pack"};
  fs::path dir_ = fs::path(folder_.Dir()).parent_path();
  std::string plain_;
};

// --- Round trips ----------------------------------------------------------------------------

TEST_F(PackTool, PackThenUnpackRestoresTheFileAtEveryKindOfLevelAndPassword) {
  struct Case {
    std::vector<std::string> pack_args;      // before INPUT OUTPUT
    std::vector<std::string> unpack_args;    // password arguments for unpack / verify / info
    std::optional<std::string> env;          // AUTOUPDATER_PASSWORD for every call
    const char* level;
    bool encrypted;
    int custom_header;
  };
  // Together the rows cover no password, a password file, the environment and the updater's own
  // password. A level may be given by name in any case (ppmfastest comes back as ppmFastest) or by
  // number (9 is bzipMax). The environment row names no password option, yet its container must be
  // encrypted.
  const Case cases[] = {
      {{}, {}, std::nullopt, "zlibNormal", false, 0},
      {{"--level", "zlibFastest", "--custom-header", "10"}, {}, std::nullopt, "zlibFastest", false,
       10},
      {{"--level", "9", "--password-file", "pw.txt"}, {"--password-file", "pw.txt"}, std::nullopt,
       "bzipMax", true, 0},
      {{"--level", "ppmfastest"}, {}, "env secret", "ppmFastest", true, 0},
      {{"--level", "bzipFastest", "--updater-password"}, {"--updater-password"}, std::nullopt,
       "bzipFastest", true, 0},
      {{"--level", "eclNone"}, {}, std::nullopt, "eclNone", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    std::vector<std::string> args = {"pack"};
    args.insert(args.end(), c.pack_args.begin(), c.pack_args.end());
    args.insert(args.end(), {"plain.bin", "packed.ecl"});
    Result r = Run(args, c.env);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");  // no progress bar when stderr is not a terminal
    EXPECT_FALSE(fs::exists(Path("packed.ecl.tmp")));
    EXPECT_EQ(container::IsEncryptedContainer(Path("packed.ecl")), c.encrypted);

    args = {"unpack"};
    args.insert(args.end(), c.unpack_args.begin(), c.unpack_args.end());
    args.insert(args.end(), {"packed.ecl", "restored.bin"});
    r = Run(args, c.env);
    ASSERT_EQ(r.code, 0) << r.err;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch, 1.3 MB
    // each.
    EXPECT_TRUE(ReadText(Path("restored.bin")) == plain_);

    args = {"verify"};
    args.insert(args.end(), c.unpack_args.begin(), c.unpack_args.end());
    args.push_back("packed.ecl");
    r = Run(args, c.env);
    EXPECT_EQ(r.code, 0) << r.err;

    // Whatever happens, the password never shows up in what the tool prints.
    for (const auto& secret : {std::string("s3cret pass"), std::string("env secret"),
                               std::string(AUTOUPDATER_CONTAINER_PASSWORD)}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos);
      EXPECT_EQ(r.err.find(secret), std::string::npos);
    }

    if (c.env) continue;  // InfoJson runs without the environment password
    const Json info = InfoJson("packed.ecl", c.unpack_args);
    EXPECT_EQ(std::get<std::string>(info["level"].value), c.level);
    EXPECT_EQ(std::get<bool>(info["encrypted"].value), c.encrypted);
    EXPECT_EQ(info["customHeaderSize"].Number(), c.custom_header);
    EXPECT_EQ(info["plainSize"].Number(), static_cast<double>(plain_.size()));
  }
}

TEST_F(PackTool, InfoJsonMatchesTheBlockTable) {
  ASSERT_EQ(Run({"pack", "--level", "zlibFastest", "--custom-header", "7", "plain.bin", "c.ecl"})
                .code,
            0);
  const Json info = InfoJson("c.ecl");
  // The expected values come from the headers as the container library reads them, not from
  // numbers written down here, so they follow the compressed sizes whatever those turn out to be.
  container::TECLFileStream stream(Path("c.ecl"), 0, "", codecs::eclNone, 0);
  const container::TECLStream& c = stream.Container();
  EXPECT_EQ(info["levelCode"].Number(), 1);
  EXPECT_EQ(info["blockSize"].Number(), 524288);
  // 1.3 MB over blocks of 524288 bytes: two full ones make 1048576, and the remaining quarter of a
  // megabyte is the third.
  EXPECT_EQ(info["numBlocks"].Number(), 3);
  EXPECT_EQ(info["packedSize"].Number(), static_cast<double>(fs::file_size(Path("c.ecl"))));
  // The rate is a fraction written out as text, so it is compared with a tolerance, unlike the
  // whole numbers around it.
  EXPECT_NEAR(info["rate"].Number(), stream.CompressionRate(), 1e-3);
  // Stops the test on a wrong count, because the loop below indexes three entries on both sides.
  ASSERT_EQ(info["blocks"].Size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Json& b = info["blocks"][i];
    const auto& h = c.Headers().Items[i];
    EXPECT_EQ(b["headerOffset"].Number(), c.Headers().Positions[i]);
    EXPECT_EQ(b["packedSize"].Number(), h.packedSize);
    EXPECT_EQ(b["trueSize"].Number(), h.trueSize);
    EXPECT_EQ(b["Crc32"].Number(), h.Crc32);
    EXPECT_EQ(b["nextHeaderNo"].Number(), h.nextHeaderNo);
  }
  // The first block header follows 128 bytes and the custom header, here at 128 + 7 = 135. A test
  // that damages a block has to take its offset from the tool for this reason.
  EXPECT_EQ(info["blocks"][0]["headerOffset"].Number(), 128 + 7);

  // The text form carries the same table.
  const Result text = Run({"info", "c.ecl"});
  EXPECT_EQ(text.code, 0);
  EXPECT_NE(text.out.find("zlibFastest (1)"), std::string::npos);
  EXPECT_NE(text.out.find("nextHeaderNo"), std::string::npos);
}

// --- Passwords ------------------------------------------------------------------------------

TEST_F(PackTool, PasswordProblemsEndInTheContainerTextAndLeaveOutputAlone) {
  ASSERT_EQ(Run({"pack", "--password-file", "pw.txt", "plain.bin", "enc.ecl"}).code, 0);
  WriteText(Path("wrong.txt"), "not it");
  WriteText(Path("existing.bin"), "keep me");
  // Each row fails while the headers are read, before any output can replace existing.bin. The
  // third row has a space at the end of the right password: spaces count, unlike the line end of a
  // password file. The whole of stderr is compared, including its final newline.
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> env;
    const char* text;
  } cases[] = {
      {{"unpack", "enc.ecl", "existing.bin"}, std::nullopt,
       "TECLStream.LoadHeaders - no password specified.\n"},
      {{"unpack", "--password-file", "wrong.txt", "enc.ecl", "existing.bin"}, std::nullopt,
       "TECLStream.LoadHeaders - invalid password.\n"},
      {{"unpack", "enc.ecl", "existing.bin"}, "s3cret pass ",
       "TECLStream.LoadHeaders - invalid password.\n"},
      {{"verify", "--updater-password", "enc.ecl"}, std::nullopt,
       "TECLStream.LoadHeaders - invalid password.\n"},
      {{"info", "enc.ecl"}, std::nullopt, "TECLStream.LoadHeaders - no password specified.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const Result r = Run(c.args, c.env);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.text);
    EXPECT_EQ(ReadText(Path("existing.bin")), "keep me");
    EXPECT_FALSE(fs::exists(Path("existing.bin.tmp")));
  }
  // The file's final line end is not part of the password: the same text from the
  // environment opens it.
  const Result r = Run({"unpack", "enc.ecl", "out.bin"}, "s3cret pass");
  EXPECT_EQ(r.code, 0) << r.err;
}

// --- Usage ----------------------------------------------------------------------------------

TEST_F(PackTool, BadUsageExitsWithTwo) {
  // Once its line end is taken off, nothing is left as a password.
  WriteText(Path("empty.txt"), "\n");
  // Exit code 2 stands for a request that is turned down as such, even a missing input or password
  // file; a container that can't be opened or decoded gives 1. The row with --level 10 is one past
  // 9, the highest level number used in these tests.
  const std::vector<std::string> cases[] = {
      {},
      {"frobnicate"},
      {"pack", "plain.bin"},
      {"pack", "--level", "zlibSuper", "plain.bin", "x.ecl"},
      {"pack", "--level", "10", "plain.bin", "x.ecl"},
      {"pack", "--custom-header", "-1", "plain.bin", "x.ecl"},
      {"pack", "--password", "secret", "plain.bin", "x.ecl"},  // no password on command lines
      {"pack", "--password-file", "pw.txt", "--updater-password", "plain.bin", "x.ecl"},
      {"pack", "--password-file", "empty.txt", "plain.bin", "x.ecl"},
      {"pack", "--password-file", "missing.txt", "plain.bin", "x.ecl"},
      {"pack", "--level", "eclNone", "--password-file", "pw.txt", "plain.bin", "x.ecl"},
      {"pack", "missing.bin", "x.ecl"},
      {"repack", "plain.bin"},
      {"repack", "--encrypt", "--decrypt", "--password-file", "pw.txt", "plain.bin"},
      {"repack", "--encrypt", "plain.bin"},
      {"info", "--bogus", "plain.bin"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    const Result r = Run(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err, "");
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
    EXPECT_FALSE(fs::exists(Path("x.ecl")));
  }
  // The repack rows name plain.bin as the file to rewrite, so it too must have come through
  // unchanged.
  EXPECT_EQ(ReadText(Path("plain.bin")), plain_);
}

TEST_F(PackTool, HelpWorksEverywhere) {
  // The empty string stands for no command at all, which leaves --help as the only argument.
  for (const char* command : {"", "pack", "unpack", "info", "verify", "repack"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args;
    if (*command != '\0') args.push_back(command);
    args.push_back("--help");
    const Result r = Run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("Usage"), std::string::npos);
  }
}

// --- Damage ---------------------------------------------------------------------------------

TEST_F(PackTool, DamagedBlocksFailVerifyAndUnpackButIgnoreErrorsCarriesOn) {
  ASSERT_EQ(Run({"pack", "--level", "zlibFastest", "plain.bin", "c.ecl"}).code, 0);
  const Json info = InfoJson("c.ecl");
  // Both values come from the tool's own table, since the place of block 1 depends on how well
  // block 0 compressed.
  const auto offset = static_cast<std::streamoff>(info["blocks"][1]["headerOffset"].Number());
  const auto packed = static_cast<std::streamoff>(info["blocks"][1]["packedSize"].Number());
  {
    // Opening for input and output keeps the contents, where output alone would empty the file.
    // The braces close the stream, so the bytes are on disk before the tool reads them.
    std::fstream f(Path("c.ecl"), std::ios::in | std::ios::out | std::ios::binary);
    // A block header takes 16 bytes, so this lands in the middle of the stored data of block 1 and
    // leaves the header, and with it the way to block 2, intact.
    f.seekp(offset + 16 + packed / 2);
    f.put('\xA5');
    f.put('\x5A');
  }
  Result r = Run({"verify", "c.ecl"});
  EXPECT_EQ(r.code, 1);
  const std::string where = "block 1 (header at " + std::to_string(offset) + "): TECLStream.LoadBlock - ";
  EXPECT_EQ(r.err.rfind(where, 0), 0u) << r.err;
  // A fault in block 1 must be pinned on block 1 alone: verify names neither of its neighbours.
  EXPECT_EQ(r.err.find("block 0"), std::string::npos);
  EXPECT_EQ(r.err.find("block 2"), std::string::npos);

  ExpectOnlyIgnoreErrorsUnpacksBlock1Damaged();
}

TEST_F(PackTool, VerifyReportsAFileCutShortAndLeavesItAlone) {
  ASSERT_EQ(Run({"pack", "--level", "zlibFastest", "plain.bin", "c.ecl"}).code, 0);
  const auto size = fs::file_size(Path("c.ecl"));
  // The last 100 bytes belong to block 2, the last one, so that is the block verify has to name.
  fs::resize_file(Path("c.ecl"), size - 100);
  const Result r = Run({"verify", "c.ecl"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("block 2"), std::string::npos) << r.err;
  // verify only reads: it must neither cut nor extend a file it finds incomplete.
  EXPECT_EQ(fs::file_size(Path("c.ecl")), size - 100);
}

// --- Re-packing -----------------------------------------------------------------------------

TEST_F(PackTool, RepackChangesLevelAndEncryptionAndKeepsTheData) {
  ASSERT_EQ(Run({"pack", "--level", "zlibNormal", "--password-file", "pw.txt", "--custom-header",
                 "4", "plain.bin", "c.ecl"})
                .code,
            0);
  const std::vector<std::string> pw = {"--password-file", "pw.txt"};
  // The steps work on one file in turn, so each starts from what the one before left and their
  // order matters. --decrypt without a level keeps bzipMax; --level 1 is zlibFastest; eclNone
  // needs --decrypt because it can't hold encrypted data; the last step finds a plain container
  // and needs no password.
  const struct {
    std::vector<std::string> args;
    const char* level;
    bool encrypted;
  } steps[] = {
      // A new level keeps the encryption unless told otherwise.
      {{"repack", "--level", "bzipMax", "--password-file", "pw.txt", "c.ecl"}, "bzipMax", true},
      {{"repack", "--decrypt", "--password-file", "pw.txt", "c.ecl"}, "bzipMax", false},
      {{"repack", "--level", "1", "--encrypt", "--password-file", "pw.txt", "c.ecl"},
       "zlibFastest", true},
      {{"repack", "--level", "eclNone", "--decrypt", "--password-file", "pw.txt", "c.ecl"},
       "eclNone", false},
      {{"repack", "--level", "ppmNormal", "c.ecl"}, "ppmNormal", false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.level);
    const Result r = Run(step.args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(fs::exists(Path("c.ecl.bak")));
    EXPECT_EQ(container::IsEncryptedContainer(Path("c.ecl")), step.encrypted);
    // The password is passed even after the steps that decrypt: for a container without encryption
    // it must be accepted and make no difference.
    const Json info = InfoJson("c.ecl", pw);
    EXPECT_EQ(std::get<std::string>(info["level"].value), step.level);
    EXPECT_EQ(std::get<bool>(info["encrypted"].value), step.encrypted);
    ASSERT_EQ(Run({"unpack", "--password-file", "pw.txt", "c.ecl", "out.bin"}).code, 0);
    EXPECT_TRUE(ReadText(Path("out.bin")) == plain_);
  }
}

TEST_F(PackTool, RepackRefusesToDropEncryptionSilently) {
  ASSERT_EQ(Run({"pack", "--password-file", "pw.txt", "plain.bin", "c.ecl"}).code, 0);
  // The whole contents are kept, so that the checks below notice any changed byte and not just a
  // changed size.
  const std::string before = ReadText(Path("c.ecl"));
  // eclNone cannot hold encrypted data: without --decrypt this is refused and nothing changes.
  Result r = Run({"repack", "--level", "eclNone", "--password-file", "pw.txt", "c.ecl"});
  // Giving up the encryption is a matter of usage, hence 2, while the wrong password further down
  // is a failure of the container, hence 1.
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(ReadText(Path("c.ecl")) == before);
  // A wrong password stops before anything is touched.
  WriteText(Path("wrong.txt"), "nope");
  r = Run({"repack", "--level", "bzipMax", "--password-file", "wrong.txt", "c.ecl"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "TECLStream.LoadHeaders - invalid password.\n");
  EXPECT_TRUE(ReadText(Path("c.ecl")) == before);
  EXPECT_FALSE(fs::exists(Path("c.ecl.bak")));
}

// --- Threads ------------------------------------------------------------------------------

TEST_F(PackTool, ThreadCountNeverChangesTheBytes) {
  for (const char* level : {"zlibFastest", "bzipFastest", "ppmFastest"}) {
    SCOPED_TRACE(level);
    std::string first;
    // One thread sets the reference, and 7 is more than there are blocks, so some threads get no
    // work.
    for (const char* threads : {"1", "2", "7"}) {
      ASSERT_EQ(Run({"pack", "--level", level, "--password-file", "pw.txt", "--threads", threads,
                     "plain.bin", "c.ecl"})
                    .code,
                0);
      if (first.empty()) first = ReadText(Path("c.ecl"));
      // With a password in use this also requires packing to be repeatable: the same data and
      // password must give the same encrypted bytes in every run. Anything random put into the
      // container would make this fail.
      EXPECT_TRUE(ReadText(Path("c.ecl")) == first) << threads << " threads";
      ASSERT_EQ(
          Run({"unpack", "--password-file", "pw.txt", "--threads", threads, "c.ecl", "out.bin"})
              .code,
          0);
      EXPECT_TRUE(ReadText(Path("out.bin")) == plain_) << threads << " threads";
    }
  }
  // c.ecl is still there from the loop and is encrypted, but the bad thread count is refused
  // first, with 2 and not the 1 of a missing password.
  EXPECT_EQ(Run({"unpack", "--threads", "0", "c.ecl", "out.bin"}).code, 2);
}

// --- Output names -----------------------------------------------------------------------------

// OUTPUT is written through a temporary file of a fresh name beside it, so that no other file
// is touched: above all not the input when it is named OUTPUT + ".tmp", the name the updater
// gives its downloads.
TEST_F(PackTool, OnlyOutputChangesWhateverTheNamesAround) {
  ASSERT_EQ(Run({"pack", "--level", "zlibFastest", "plain.bin", "pkg.tmp"}).code, 0);
  const std::string container = ReadText(Path("pkg.tmp"));
  WriteText(Path("plain.bin.tmp"), "someone else's");
  const struct {
    std::vector<std::string> args;
    const char* output;
    bool packed;  // OUTPUT holds a container of plain.bin rather than plain.bin itself
  } cases[] = {
      {{"unpack", "pkg.tmp", "pkg"}, "pkg", false},
      {{"pack", "pkg.tmp", "pkg"}, "pkg", true},
      {{"pack", "plain.bin.tmp", "plain.bin"}, "plain.bin", true},
      {{"unpack", "pkg.tmp", "plain.bin"}, "plain.bin", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    const std::set<std::string> before = Files();
    const Result r = Run(c.args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadText(Path("pkg.tmp")), container);
    EXPECT_EQ(ReadText(Path("plain.bin.tmp")), "someone else's");
    std::set<std::string> after = Files();
    // OUTPUT is taken out of both sets because it may be new, as pkg is in the first row, or there
    // already, as in the second. The other names must match exactly, which also shows up a
    // leftover temporary file.
    after.erase(c.output);
    std::set<std::string> expected = before;
    expected.erase(c.output);
    EXPECT_EQ(after, expected);
    if (c.packed) {
      ASSERT_EQ(Run({"unpack", c.output, "check.bin"}).code, 0);
      // What comes out of the new container is the input of that row, pkg.tmp or plain.bin.tmp,
      // and not plain_.
      EXPECT_EQ(ReadText(Path("check.bin")), c.args[1] == "pkg.tmp" ? container : "someone else's");
      fs::remove(Path("check.bin"));
    } else {
      EXPECT_TRUE(ReadText(Path(c.output)) == plain_);
    }
    // The third row turns plain.bin into a container; writing it anew gives each row the same
    // start.
    WriteText(Path("plain.bin"), plain_);
  }
}

TEST_F(PackTool, OutputThatIsTheInputIsRefused) {
  ASSERT_EQ(Run({"pack", "plain.bin", "c.ecl"}).code, 0);
  const std::string container = ReadText(Path("c.ecl"));
  // A hard link is the same file under a second name with nothing in the path to show it, so
  // comparing path texts, even resolved ones, would miss it. The symbolic link and "./plain.bin"
  // cover the names that do resolve to the input.
  fs::create_hard_link(Path("c.ecl"), Path("hard.ecl"));
  fs::create_symlink("plain.bin", Path("soft.bin"));
  const std::vector<std::string> cases[] = {
      {"pack", "plain.bin", "plain.bin"}, {"pack", "plain.bin", "./plain.bin"},
      {"pack", "plain.bin", "soft.bin"},  {"unpack", "c.ecl", "c.ecl"},
      {"unpack", "c.ecl", "hard.ecl"},    {"unpack", "hard.ecl", "c.ecl"},
  };
  const std::set<std::string> before = Files();
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
    const Result r = Run(args);
    EXPECT_EQ(r.code, 2);
    // The message must repeat OUTPUT as it was typed, for instance "./plain.bin" or "soft.bin",
    // not the path it resolves to.
    EXPECT_EQ(r.err.rfind("autoupdater-pack: OUTPUT is the same file as INPUT: " + args[2], 0), 0u)
        << r.err;
    EXPECT_TRUE(ReadText(Path("plain.bin")) == plain_);
    EXPECT_EQ(ReadText(Path("c.ecl")), container);
    EXPECT_EQ(Files(), before);
  }
}

TEST_F(PackTool, FailedRunLeavesNoTemporaryFileBehind) {
  ASSERT_EQ(Run({"pack", "--password-file", "pw.txt", "plain.bin", "enc.ecl"}).code, 0);
  WriteText(Path("existing.bin"), "keep me");
  const std::set<std::string> before = Files();
  const Result r = Run({"unpack", "enc.ecl", "existing.bin"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(ReadText(Path("existing.bin")), "keep me");
  // Comparing the whole folder catches a temporary file under any name, which matters because that
  // name is fresh for each run.
  EXPECT_EQ(Files(), before);
}

// --- Damage with --ignore-errors -------------------------------------------------------------

// A PPM block has no check of its own: damage shows as a wrong size or checksum once decoded.
// --ignore-errors still writes every block, each in its place.
TEST_F(PackTool, IgnoreErrorsWritesEveryBlockWhateverTheFault) {
  const struct {
    const char* level;
    std::size_t offset_in_block;  // 0: the Crc32 field of the header; else a stored byte
  } cases[] = {{"ppmFastest", 16 + 1000}, {"bzipFastest", 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // The row before left a complete out.bin, and the helper expects none after its first, failing
    // unpack.
    fs::remove(Path("out.bin"));
    ASSERT_EQ(Run({"pack", "--level", c.level, "plain.bin", "c.ecl"}).code, 0);
    const Json info = InfoJson("c.ecl");
    ASSERT_EQ(info["numBlocks"].Number(), 3);
    const auto offset = static_cast<std::streamoff>(info["blocks"][1]["headerOffset"].Number());
    {
      std::fstream f(Path("c.ecl"), std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(offset + static_cast<std::streamoff>(c.offset_in_block));
      const char old = static_cast<char>(f.get());
      f.seekp(offset + static_cast<std::streamoff>(c.offset_in_block));
      // Flipping bits with a value other than 0 is sure to change the byte, whatever it held: 0x41
      // becomes 0x14, 0x00 becomes 0x55. The seekp before it is needed twice over, since get()
      // moved on by one and a stream must be repositioned between reading and writing.
      f.put(static_cast<char>(old ^ 0x55));
    }
    ExpectOnlyIgnoreErrorsUnpacksBlock1Damaged();
  }
}

// --- Re-packing safely -----------------------------------------------------------------------

// A new level for an encrypted file is written encrypted from its first block, into a file
// beside it that replaces it only when complete. Whether the run is killed part-way (file size
// limit, default action) or sees the write fail (the signal ignored), FILE is as it was and no
// unencrypted container, nor a ".bak" copy, is left on the disk.
TEST_F(PackTool, InterruptedRepackOfAnEncryptedFileLeavesNoPlainData) {
  ASSERT_EQ(
      Run({"pack", "--level", "zlibNormal", "--password-file", "pw.txt", "plain.bin", "c.ecl"})
          .code,
      0);
  const std::string before = ReadText(Path("c.ecl"));
  // The prefix runs in the shell that starts the tool, so the limit ends with that shell and does
  // not touch the test process. A signal ignored by trap '' stays ignored in the programs the
  // shell starts, which turns the kill into a failed write.
  const struct {
    const char* name;
    const char* prefix;
  } cases[] = {{"killed", "ulimit -f 100 &&"}, {"write error", "trap '' XFSZ && ulimit -f 100 &&"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = Run({"repack", "--level", "bzipMax", "--password-file", "pw.txt", "c.ecl"},
                         std::nullopt, c.prefix);
    // The code of a killed run is up to the shell, so it only has to differ from 0. Just the
    // second row lets the tool live long enough to report the error itself.
    EXPECT_NE(r.code, 0);
    if (std::string(c.name) == "write error") {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, "Stream write error\n");
    }
    EXPECT_EQ(ReadText(Path("c.ecl")), before);
    for (const std::string& name : Files()) {
      SCOPED_TRACE(name);
      EXPECT_EQ(name.find(".bak"), std::string::npos);
      // Files are picked by their first four bytes, not by name, so a container left under a
      // temporary name is checked as well. plain.bin and pw.txt don't start that way and are
      // passed over.
      if (ReadText(Path(name)).rfind("AACS", 0) == 0) {
        EXPECT_TRUE(container::IsEncryptedContainer(Path(name)));
      }
    }
    // What a killed run leaves is its own temporary file, encrypted; clear it for the next row.
    for (const std::string& name : Files())
      if (name.rfind("c.ecl.", 0) == 0) fs::remove(Path(name));
  }
  // And without the limit the same call succeeds.
  const Result r = Run({"repack", "--level", "bzipMax", "--password-file", "pw.txt", "c.ecl"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "c.ecl: bzipMax (9), encrypted\n");
  // Names the exact set, so that neither a temporary file nor a backup may remain after success.
  // It has to come before the unpack below, which adds out.bin.
  EXPECT_EQ(Files(), (std::set<std::string>{"c.ecl", "plain.bin", "pw.txt"}));
  ASSERT_EQ(Run({"unpack", "--password-file", "pw.txt", "c.ecl", "out.bin"}).code, 0);
  EXPECT_TRUE(ReadText(Path("out.bin")) == plain_);
}

}  // namespace
