// Runs the built autoupdater-publish as a publisher would and reads what it wrote back through
// the updater's own manifest reader, fingerprint and container reader.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "container/ECLStreams.h"
#include "tools/common/common.h"
#include "manifest/writer.h"
#include "tests/support/null_sink.h"
#include "tests/support/temp_folder.h"
#include "tools/tool_support.h"
#include "update/update.h"

#ifndef AUTOUPDATER_PUBLISH_EXE
#error "AUTOUPDATER_PUBLISH_EXE must name the built autoupdater-publish"
#endif

namespace {

namespace fs = std::filesystem;
using tools_test::Json;
using tools_test::JsonParser;
using tools_test::Quote;
using tools_test::ReadText;
using tools_test::Result;

// CRC-32 from zlib, read as a signed 32-bit number because the manifest writes Hash signed.
// "123456789" has the CRC 0xCBF43926 = 3421780262, which becomes 3421780262 - 4294967296 =
// -873187034. Comparing with the unsigned value would fail for data whose CRC has the top bit set.
std::int32_t Fingerprint(const std::string& data) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()))));
}

// Text-like bytes that compress, different per seed.
std::string Data(std::size_t size, unsigned seed) {
  // The standard fixes the sequence std::mt19937 gives for a seed, and a plain remainder picks the
  // word, so the same size and seed give the same bytes wherever they are asked for. Tests rely on
  // this when they call Data again to check a file instead of keeping a copy. The divisor 7 must
  // stay equal to the number of words.
  std::mt19937 rng(seed);
  const char* words[] = {"mirror ", "release ", "file ", "\n", "update ", "0x1F ", "block "};
  std::string out;
  while (out.size() < size) out += words[rng() % 7];
  // The loop stops only after reaching the size, so the last word may run over; the cut makes the
  // length exact. A smaller size with the same seed is therefore a prefix of a larger one.
  out.resize(size);
  return out;
}

// The plain content of a container (or plain file) as the updater would unpack it.
std::string Unpacked(const std::string& file, const std::string& password) {
  // One call handles both forms the mirror may hold: a container is decoded with the password, and
  // a plain copy comes back byte for byte. That lets the tests compare the result with the release
  // file without knowing the form first.
  container::TECLFileStream stream(file, 0, password, codecs::eclNone, 0);
  container::TMemoryStream out;
  stream.SaveToStream(out);
  return {reinterpret_cast<const char*>(out.Data().data()), out.Data().size()};
}

// The range is half-open: Cut("abcdef", 2, 4) gives "cd". Here `to` must not be less than `from`,
// because the unsigned difference would wrap to a huge length and substr would run to the end of
// the text.
std::string Cut(const std::string& text, std::size_t from, std::size_t to) {
  return text.substr(from, to - from);
}

// Whole seconds of the system clock, the resolution of the manifest's Serial and Expires. Tests
// take one reading before a run and one after it, and expect the stamped time to lie between them,
// both ends included.
std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Seconds in a day, to turn the days given to --expires-in into the seconds that NowSeconds() and
// the parsed Expires are counted in.
constexpr std::int64_t kDay = 86400;

// The start tag of the PROJECTS root, and the document around it.
struct RootSplit {
  // Joined in this order the three pieces give the text back unchanged, so a test can swap the tag
  // alone and write the document again.
  std::string before, tag, after;
};
// Plain text search, not XML parsing: the first "<PROJECTS" and the first '>' after it bound the
// tag. Use it for manifests with no earlier mention of the root in a comment and no '>' inside a
// root attribute. Text without the root makes substr throw std::out_of_range.
RootSplit SplitAtRoot(const std::string& text) {
  const std::size_t start = text.find("<PROJECTS");
  // One past the '>', so that the bracket belongs to the tag and `after` starts with the first
  // byte behind it.
  const std::size_t end = text.find('>', start) + 1;
  return {text.substr(0, start), Cut(text, start, end), text.substr(end)};
}

// Fixture that gives a test its own folder and runs the real tool there. Names passed to the tool,
// such as "rel" or "mirror", and names passed to Write or Path are relative to the same folder, so
// both sides mean the same file. The helpers read the manifest again at each call, so they show
// the state after the latest publish.
class PublishTool : public testing::Test {
 protected:
  // The file ends in a line break but the password is "demo pass": tests unpack with that text, so
  // the tool has to leave the line end out.
  void SetUp() override {
    Write("pw.txt", "demo pass\n");
  }
  // GoogleTest calls this after a failed ASSERT as well, so a server does not outlive its test.
  // `kill` reports failure for a process that has gone, which means that a server that crashed
  // during the test fails it here.
  void TearDown() override {
    for (const auto& pid : served_pids_) EXPECT_EQ(std::system(("kill " + pid).c_str()), 0);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // Creates the folders on the way, so a test can name a deep path straight away. Writing a name
  // again replaces the content, which is how tests make the next release.
  void Write(const std::string& name, const std::string& content) const {
    fs::create_directories((dir_ / name).parent_path());
    tools_test::WriteText(dir_ / name, content);
  }

  // A release: two blocks' worth of a library, a small text, a file whose fingerprint has
  // the top bit set (written negative), a file in a folder with a name that needs escaping.
  void MakeRelease(const std::string& folder, unsigned seed) {
    // In path order the files are bin/lib.so, data/a b#1.dat, data/neg.bin and readme.txt. Tests
    // use that order as indexes 0 to 3 into the manifest's file list, so a name added here shifts
    // the numbers they use.
    Write(folder + "/bin/lib.so", Data(1'700'000, seed));
    Write(folder + "/readme.txt", "release " + std::to_string(seed) + "\n");
    // Another seed than the library's: with the same one these 5000 bytes would be the first 5000
    // of lib.so.
    Write(folder + "/data/a b#1.dat", Data(5000, seed + 100));
    Write(folder + "/data/neg.bin", "123456789");  // CRC-32 CBF43926
  }

  // Waits for the tool to finish and returns its exit code, stdout and stderr separately. The
  // password for the environment is optional; leaving it out is itself a case, since --encrypt
  // without a password source must be refused.
  Result Run(const std::vector<std::string>& args,
             const std::optional<std::string>& env_password = std::nullopt) {
    return tools_test::RunTool(dir_, AUTOUPDATER_PUBLISH_EXE, args, env_password);
  }

  std::string Manifest(const std::string& mirror = "mirror") const {
    return ReadText(dir_ / mirror / "updater.xml");
  }

  // The path below the mirror that the manifest names for a file of the release ("" when it
  // names none).
  std::string UrlOf(const std::string& project, const std::string& rel,
                    const std::string& mirror = "mirror") const {
    // Parsed with the updater's own reader, so the URL found is the one a client would find.
    const update::Manifest manifest(Manifest(mirror));
    // Builds the name the manifest uses: "bin/lib.so" becomes "{AppDir}\bin\lib.so". The
    // comparison below is exact, so the backslashes matter.
    std::string save = "{AppDir}\\" + rel;
    std::replace(save.begin(), save.end(), '/', '\\');
    // Entries marked AutoDel are passed over because they name a file to delete and have no body.
    // A UrlName that does not decode gives "" too, so the caller's check fails instead of an empty
    // optional being read.
    if (const update::Project* p = manifest.Find(project))
      for (const auto& e : p->files)
        if (e.SaveName == save && !e.AutoDel) return manifest::DecodeUrlPath(e.UrlName).value_or("");
    return "";
  }
  // The file in the mirror that the manifest names for a file of the release.
  fs::path Served(const std::string& project, const std::string& rel,
                  const std::string& mirror = "mirror") const {
    // When the manifest does not name the file, UrlOf gives "" and this is the mirror folder
    // itself, on which a check for a regular file fails.
    return dir_ / mirror / UrlOf(project, rel, mirror);
  }

  // Starts `serve` on a free port in the background, its request log in `log` (relative to the
  // test folder); stopped when the test ends. Returns the base URL without its final "/", or ""
  // when the server did not say where it listens.
  std::string StartServe(const std::string& mirror, const std::string& log, bool quiet = true) {
    // The count of servers started so far keeps the url and pid files of a second server in the
    // same test apart from the first one's.
    const std::string n = std::to_string(served_pids_.size());
    // The braces matter: `&` then puts the tool alone into the background and `$!` is the tool's
    // own process id. Without them the whole `cd ... && serve` list would go into a background
    // shell, and that shell's id would be written outside the test folder. Port 0 lets the system
    // choose a free port, so the address has to be read from the tool's output.
    const std::string command = "cd " + Quote(dir_.string()) + " && { " +
                                Quote(AUTOUPDATER_PUBLISH_EXE) + " serve " + Quote(mirror) +
                                " --port 0" + (quiet ? " --quiet" : "") + " >url" + n + ".txt 2>" +
                                Quote(log) + " & echo $! >pid" + n + ".txt; }";
    if (std::system(command.c_str()) != 0) return "";
    // Noted before waiting for the address, so that TearDown also stops a server that started but
    // never printed one. The pid file is complete by now, because the shell writes it before
    // std::system returns.
    served_pids_.push_back(update::Trim(ReadText(dir_ / ("pid" + n + ".txt"))));
    // 400 tries of 25 ms: about ten seconds before giving up.
    for (int i = 0; i < 400; ++i) {
      const std::string out = ReadText(dir_ / ("url" + n + ".txt"));
      if (const std::size_t end = out.find('\n'); end != std::string::npos)
        return out.substr(0, end > 0 && out[end - 1] == '/' ? end - 1 : end);
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return "";
  }

  // Must be declared before dir_: members are initialised in the order of declaration, and dir_ is
  // computed from this one.
  support::TempFolder folder_{"publish"};
  // For a path that ends in a slash parent_path() only drops the slash: "/tmp/x/" gives "/tmp/x".
  fs::path dir_ = fs::path(folder_.Dir()).parent_path();
  std::vector<std::string> served_pids_;
};

// Files of a release folder, relative with '/', sorted.
std::vector<std::string> FilesOf(const fs::path& folder) {
  // Directory iteration has no defined order, hence the sort; the manifest lists a release's files
  // in the same order, which lets a test pair them by index. Linked folders are not entered. A
  // folder that does not exist makes the iterator throw, so callers that may meet one test for it
  // first.
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out.push_back(e.path().lexically_relative(folder).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

// --- Publishing -----------------------------------------------------------------------------

TEST_F(PublishTool, EveryFormReadsBackThroughTheUpdaterAsTheReleaseFiles) {
  // One release is published in several forms, and each result is read back the way a client would
  // read it: manifest entry, target path, served size, container level and unpacked bytes. The
  // mirror is then handed to `verify` with the same password source.
  MakeRelease("rel", 1);
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    std::string password;  // what unpacks the mirror's files
    // No value means that the file is served as a plain copy; a value means an encrypted container
    // packed at that level.
    std::optional<std::uint8_t> level;
    std::map<std::string, std::optional<std::uint8_t>> except = {};  // files with their own form
  };
  // The options show the defaults and the precedence. --encrypt without --pack packs at
  // zlibNormal, and eclNone is a plain copy. In the last case the first matching --level-for wins:
  // readme.txt fits both "*.txt" and "*" and gets ppmNormal, while bin/lib.so reaches "*" and gets
  // bzipMax in place of the zlibMax given to --pack.
  const Case cases[] = {
      {{}, std::nullopt, "", std::nullopt},
      {{"--pack", "zlibMax", "--encrypt", "--password-file", "pw.txt"}, std::nullopt, "demo pass",
       codecs::zlibMax},
      {{"--pack", "bzipFastest", "--encrypt"}, "env pass", "env pass", codecs::bzipFastest},
      {{"--pack", "ppmFastest", "--encrypt", "--updater-password"}, std::nullopt,
       AUTOUPDATER_CONTAINER_PASSWORD, codecs::ppmFastest},
      {{"--encrypt", "--password-file", "pw.txt"}, std::nullopt, "demo pass", codecs::zlibNormal},
      {{"--pack", "eclNone", "--threads", "1"}, std::nullopt, "", std::nullopt},
      {{"--pack", "zlibMax", "--encrypt", "--updater-password", "--level-for", "*.txt=ppmNormal",
        "--level-for", "data/*=eclNone", "--level-for", "*=bzipMax"},
       std::nullopt, AUTOUPDATER_CONTAINER_PASSWORD, codecs::bzipMax,
       {{"readme.txt", codecs::ppmNormal}, {"data/a b#1.dat", std::nullopt},
        {"data/neg.bin", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("copy") : c.args[0] + " " + c.args[1]);
    // Without a fresh mirror the publisher could take over bodies of the form before, and the case
    // would not test its own options.
    fs::remove_all(dir_ / "mirror");
    std::vector<std::string> args = {"publish", "--project", "Viewer 1.x", "--from", "rel",
                                     "--mirror", "mirror"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = Run(args, c.env);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");  // no progress bar when stderr is not a terminal
    // Both passwords typed by the test, "demo pass" and "env pass", contain this word, so one
    // search shows that neither is printed.
    EXPECT_EQ(r.out.find("pass"), std::string::npos);

    const update::Manifest manifest(Manifest());
    const update::Project* project = manifest.Find("Viewer 1.x");
    ASSERT_NE(project, nullptr);
    // Stops the test here if the count is off, because the loop below uses the release's indexes
    // on this list.
    ASSERT_EQ(project->files.size(), 4u);
    const std::vector<std::string> release = FilesOf(dir_ / "rel");
    for (std::size_t i = 0; i < release.size(); ++i) {
      const update::FileEntry& e = project->files[i];
      SCOPED_TRACE(release[i]);
      const auto own = c.except.find(release[i]);
      // A file listed in `except` takes its own level, even when that is "no level"; the others
      // take the level of the case.
      const std::optional<std::uint8_t> level = own != c.except.end() ? own->second : c.level;
      std::string save = "{AppDir}\\" + release[i];
      std::replace(save.begin(), save.end(), '/', '\\');
      EXPECT_EQ(e.SaveName, save);
      // The way back as the updater does it: "{AppDir}\data\neg.bin" with the folder "app/" must
      // give app/data/neg.bin.
      EXPECT_EQ(update::TargetPath(e.SaveName, Path("app") + "/"), Path("app/" + release[i]));
      const std::string plain = ReadText(dir_ / "rel" / release[i]);
      // Taken over the plain file, not over the container served for it: an updater compares it
      // with what is installed.
      EXPECT_EQ(e.Hash, Fingerprint(plain));
      EXPECT_FALSE(e.AutoDel);
      EXPECT_EQ(e.Encrypted, level.has_value());

      // The file the updater downloads: Size is its length, and it turns into the release file.
      const std::string url = *manifest::DecodeUrlPath(e.UrlName);
      EXPECT_EQ(url.rfind("Viewer_1.x/", 0), 0u) << url;
      const std::string served = Path("mirror/" + url);
      ASSERT_TRUE(fs::is_regular_file(served));
      EXPECT_EQ(e.Size, static_cast<std::int64_t>(fs::file_size(served)));
      EXPECT_EQ(container::IsEncryptedContainer(served), level.has_value());
      EXPECT_TRUE(Unpacked(served, c.password) == plain);
      if (level) {
        // Opened with eclNone as the level, so the level reported can only come from the container
        // itself.
        container::TECLFileStream stream(served, 0, c.password, codecs::eclNone, 0);
        EXPECT_EQ(stream.CompressionLevel(), *level);
      } else {
        EXPECT_TRUE(ReadText(served) == plain);
      }
    }
    // Index 2 is neg.bin in path order.
    EXPECT_EQ(project->files[2].Hash, -873187034);  // data/neg.bin, written signed
    // Named by the served bytes, the file's own name last.
    const std::string served_dat = Path("mirror/" + UrlOf("Viewer 1.x", "data/a b#1.dat"));
    const std::string sha = update::FileSha256(served_dat);
    // The digest's first two digits make a folder of their own, and the file name is
    // percent-encoded: the space is written %20 and '#' is written %23, as a raw '#' would start a
    // URL fragment.
    EXPECT_EQ(project->files[1].UrlName,
              "Viewer_1.x/_files/" + sha.substr(0, 2) + "/" + sha + "/a%20b%231.dat");

    std::vector<std::string> verify = {"verify", "--mirror", "mirror"};
    // Carries over only the password options, since `verify` has no use for the packing ones.
    // --updater-password stands alone, so one argument is copied; --password-file takes the next
    // argument with it, so two are. A password from the environment goes along through c.env.
    for (std::size_t i = 0; i < c.args.size(); ++i)
      if (c.args[i] == "--password-file" || c.args[i] == "--updater-password")
        verify.insert(verify.end(), c.args.begin() + static_cast<std::ptrdiff_t>(i),
                      c.args.begin() + static_cast<std::ptrdiff_t>(
                                           c.args[i] == "--updater-password" ? i + 1 : i + 2));
    const Result v = Run(verify, c.env);
    EXPECT_EQ(v.code, 0) << v.err;
    // Nothing is left half-written in the mirror.
    for (const auto& f : FilesOf(dir_ / "mirror"))
      EXPECT_EQ(f.find(".publishing"), std::string::npos) << f;
    EXPECT_FALSE(fs::exists(Path("mirror/updater.xml.tmp")));
  }
}

// Follows bodies through a series of publishes whose time is given with --now, so weeks pass
// without waiting. The rule under test: a body goes once the grace period has run since the first
// manifest that no longer names it, and files the store did not make are left alone.
TEST_F(PublishTool, BodiesAreNamedByContentAndStayForTheGracePeriodAfterTheLastManifestNamingThem) {
  const std::int64_t t0 = 1'900'000'000, day = 86400;
  Write("rel/a.txt", "the same in every release");
  Write("rel/bin/b.bin", Data(20'000, 61));
  // Verifying after each publish would show at once if the clean-up removed a body that the
  // manifest still names.
  const auto publish = [&](std::int64_t now, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"publish", "--project", "P", "--from", "rel", "--mirror",
                                     "mirror", "--now", std::to_string(now)};
    args.insert(args.end(), extra.begin(), extra.end());
    const Result r = Run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Run({"verify", "--mirror", "mirror"}).code, 0);
  };
  publish(t0);
  const std::string a1 = UrlOf("P", "a.txt"), b1 = UrlOf("P", "bin/b.bin");
  for (const std::string& url : {a1, b1}) {
    const std::string sha = update::FileSha256(Path("mirror/" + url));
    const std::string name = fs::path(url).filename().string();
    // For a.txt the URL is P/_files/, two digits, the full digest and a.txt. Since the digest is
    // of the served bytes, equal content keeps its URL and changed content gets another.
    EXPECT_EQ(url, "P/_files/" + sha.substr(0, 2) + "/" + sha + "/" + name);
  }
  // Things the store did not make stay whatever happens.
  Write("mirror/P/_files/admin.txt", "mine");
  // Placed in a folder named like a digest's first two digits, so that tidying up those folders is
  // tested against a foreign file in one of them.
  Write("mirror/P/_files/ab/notes.txt", "mine");

  // A changed file gets a new URL; the unchanged one keeps its URL and its bytes.
  Write("rel/bin/b.bin", Data(20'000, 62));
  // From this moment, t0 + 100, b1 is no longer named; its seven days are counted from here.
  publish(t0 + 100);
  const std::string b2 = UrlOf("P", "bin/b.bin");
  EXPECT_EQ(UrlOf("P", "a.txt"), a1);
  EXPECT_NE(b2, b1);
  EXPECT_TRUE(fs::is_regular_file(dir_ / "mirror" / b1)) << "a client of the previous manifest";
  EXPECT_TRUE(ReadText(dir_ / "mirror" / b1) == Data(20'000, 61));

  // The grace period runs from the publish that stopped naming it, not from the next ones.
  publish(t0 + 100 + 7 * day - 1);
  EXPECT_TRUE(fs::is_regular_file(dir_ / "mirror" / b1));
  // The limit is inclusive: with seven days = 604800 seconds, the body is still there after 604799
  // and gone after 604800. The publish one second earlier did not name b1 either, and did not
  // restart the count.
  publish(t0 + 100 + 7 * day);
  EXPECT_FALSE(fs::exists(dir_ / "mirror" / b1));
  EXPECT_FALSE(fs::exists((dir_ / "mirror" / b1).parent_path())) << "its folder goes too";
  EXPECT_TRUE(fs::is_regular_file(dir_ / "mirror" / b2));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "mirror" / a1));

  // A file the release dropped goes the same way, with --keep-days as given.
  fs::remove(dir_ / "rel/a.txt");
  // a.txt was named by each manifest up to now, so the publish at t1 is the first without it and
  // the two days given with --keep-days run from t1, however old the body is.
  const std::int64_t t1 = t0 + 30 * day;
  publish(t1, {"--keep-days", "2"});
  EXPECT_TRUE(fs::is_regular_file(dir_ / "mirror" / a1));
  publish(t1 + 2 * day - 1, {"--keep-days", "2"});
  EXPECT_TRUE(fs::is_regular_file(dir_ / "mirror" / a1));
  publish(t1 + 2 * day, {"--keep-days", "2"});
  EXPECT_FALSE(fs::exists(dir_ / "mirror" / a1));
  // Still named by the manifest, so its age does not matter.
  EXPECT_TRUE(fs::is_regular_file(dir_ / "mirror" / b2));
  EXPECT_EQ(ReadText(dir_ / "mirror/P/_files/admin.txt"), "mine");
  EXPECT_EQ(ReadText(dir_ / "mirror/P/_files/ab/notes.txt"), "mine");

  // A body the record does not know (the record lost) gets the whole grace period from the
  // publish that finds it; a record line naming a path outside the store changes nothing.
  Write("rel/bin/b.bin", Data(20'000, 63));
  publish(t1 + 3 * day);
  // The times of 0 are long past any grace period: if these lines were believed, admin.txt and the
  // file outside the mirror would be due for deletion at once. The third line does not parse at
  // all. Overwriting the record also loses what it knew about b2.
  Write("mirror/P/_files/.named", "0 P/_files/admin.txt\n0 ../outside.txt\nnonsense\n");
  Write("outside.txt", "not the mirror's");
  // b2 was dropped at t1 + 3 days, so by the lost record it would be overdue after 17 days. It
  // stays because the count starts again here, and it goes at t1 + 27 days, seven days on.
  publish(t1 + 20 * day);
  EXPECT_TRUE(fs::is_regular_file(dir_ / "mirror" / b2)) << "unknown to the record: kept";
  publish(t1 + 27 * day);
  EXPECT_FALSE(fs::exists(dir_ / "mirror" / b2));
  EXPECT_EQ(ReadText(dir_ / "mirror/P/_files/admin.txt"), "mine");
  EXPECT_EQ(ReadText(dir_ / "outside.txt"), "not the mirror's");
}

// Starts from a handmade mirror whose bodies lie at their plain paths and whose manifest carries
// no digests. It must verify as it is, and the next publish must move the entries to content names
// without taking the old bodies from clients that still read the old manifest.
TEST_F(PublishTool, AMirrorOfTheEarlierLayoutIsVerifiedAndMovesToContentNamesAtItsNextPublish) {
  // As an earlier publisher left it: bodies at PREFIX/REL, overwritten by each release.
  Write("mirror/P/a.txt", "old a");
  Write("mirror/P/bin/b.bin", "old b");
  Write("mirror/updater.xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROJECTS>\n  <PROJECT>\n"
        "    <PName Value=\"P\" />\n"
        "    <FILE SaveName=\"{AppDir}\\a.txt\" UrlName=\"P/a.txt\" Hash=\"" +
            std::to_string(Fingerprint("old a")) + "\" Size=\"5\" Info=\"\" />\n"
        "    <FILE SaveName=\"{AppDir}\\bin\\b.bin\" UrlName=\"P/bin/b.bin\" Hash=\"" +
            std::to_string(Fingerprint("old b")) + "\" Size=\"5\" Info=\"\" />\n"
        "  </PROJECT>\n</PROJECTS>\n");
  const Result old = Run({"verify", "--mirror", "mirror"});
  EXPECT_EQ(old.code, 0) << old.err;

  Write("rel/a.txt", "old a");
  // One file is unchanged and one is changed, to show that both get the new kind of URL: equal
  // content does not keep an entry at its old path.
  Write("rel/bin/b.bin", "new b");
  const Result r = Run({"publish", "--project", "P", "--from", "rel", "--mirror", "mirror"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("2 file(s) of the earlier mirror layout"), std::string::npos) << r.err;
  for (const std::string rel : {"a.txt", "bin/b.bin"}) {
    SCOPED_TRACE(rel);
    // rfind(prefix, 0) can match only at position 0, so this is a test for "starts with".
    EXPECT_EQ(UrlOf("P", rel).rfind("P/_files/", 0), 0u);
    EXPECT_EQ(ReadText(Served("P", rel)), ReadText(dir_ / "rel" / rel));
  }
  // The old bodies stay for clients that fetched the old manifest.
  EXPECT_EQ(ReadText(dir_ / "mirror/P/a.txt"), "old a");
  EXPECT_EQ(ReadText(dir_ / "mirror/P/bin/b.bin"), "old b");
  const Result v = Run({"verify", "--mirror", "mirror"});
  EXPECT_EQ(v.code, 0) << v.err;
  // Said once: the next publish finds the new layout.
  const Result again = Run({"publish", "--project", "P", "--from", "rel", "--mirror", "mirror"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.err.find("earlier mirror layout"), std::string::npos) << again.err;
  // The entries already have content names now, so both files count as unchanged and the notice is
  // not repeated.
  EXPECT_NE(again.out.find("2 unchanged"), std::string::npos) << again.out;
}

// Watches the renames of a real publish through inotify. The order matters to clients: when a
// manifest becomes visible, the bodies it names and the signature that belongs to it have to be
// there already.
TEST_F(PublishTool, BodiesGoInPlaceBeforeTheSignatureAndTheSignatureBeforeTheManifest) {
  MakeRelease("rel", 71);
  ASSERT_EQ(Run({"keygen", "--out", "k"}).code, 0);
  const std::vector<std::string> args = {"publish", "--project", "P", "--from", "rel",
                                         "--mirror", "mirror", "--sign-key", "k.key"};
  // The first publish creates the folders to be watched, because inotify can watch only what
  // exists, and a manifest and signature for the second one to replace.
  ASSERT_EQ(Run(args).code, 0);
  // With neg.bin and readme.txt changed, files 2 and 3 in path order need new bodies. That is
  // where the work names 2.publishing and 3.publishing in the expected list come from.
  Write("rel/readme.txt", "changed");
  Write("rel/data/neg.bin", "changed too");

  // Every rename the publish makes in the two folders it renames from and into, in order.
  const int watcher = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(watcher, 0);
  // Both watches belong to one inotify instance, so their events arrive in a single queue and can
  // be put in order across the two folders. The top folder reports names moved into it; _files
  // reports names moved away, as its bodies go on into folders below that are not watched.
  const int top = inotify_add_watch(watcher, Path("mirror").c_str(), IN_MOVED_TO);
  const int files = inotify_add_watch(watcher, Path("mirror/P/_files").c_str(), IN_MOVED_FROM);
  ASSERT_GE(top, 0);
  ASSERT_GE(files, 0);
  const Result r = Run(args);
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> events;
  // Aligned for inotify_event, because the records are read in place through a pointer of that
  // type.
  alignas(inotify_event) char buffer[16384];
  // The tool has exited, so its events are already queued. With IN_NONBLOCK, read returns -1 once
  // the queue is empty and the loop ends; a blocking descriptor would wait there for ever.
  for (ssize_t n; (n = read(watcher, buffer, sizeof buffer)) > 0;)
    for (char* at = buffer; at < buffer + n;) {
      // `wd` tells which of the two watches reported the event. The name may be padded with NULs,
      // and building a string from the pointer stops at the first of them.
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      events.push_back((event->wd == top ? "into mirror: " : "body out of work: ") +
                       std::string(event->len > 0 ? event->name : ""));
      // Records vary in length: the fixed part plus `len` bytes of name with padding. Stepping by
      // sizeof alone would land inside a name.
      at += sizeof(inotify_event) + event->len;
    }
  close(watcher);
  const std::vector<std::string> expected = {
      "body out of work: 2.publishing", "body out of work: 3.publishing",
      "into mirror: updater.xml.sig", "into mirror: updater.xml",
      // The record of named bodies, once the manifest is out.
      "body out of work: .named.publishing"};
  // Only the first two entries are put in order. Sorting the whole list would hide the order of
  // signature, manifest and record that this test is about.
  std::vector<std::string> sorted = events;
  // The two bodies may be placed in either order; everything else as listed.
  if (sorted.size() >= 2 && sorted[0] > sorted[1]) std::swap(sorted[0], sorted[1]);
  EXPECT_EQ(sorted, expected) << testing::PrintToString(events);
  EXPECT_EQ(Run({"verify", "--mirror", "mirror", "--public-key", "k.pub"}).code, 0);
}

// Publishes into a manifest kept by hand and checks that the edit stays inside one project's
// element. Then it repeats the publish, which must change nothing, and adds a new project behind
// the others.
TEST_F(PublishTool, RepublishingRemovesGoneFilesKeepsOtherProjectsAndWritesNewsAsTabs) {
  // A manifest kept by hand: another product before and after, a comment, CRLF line ends,
  // a character reference in the other news, and the project as published long ago.
  const std::string before =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
      "<!-- hand kept -->\r\n<PROJECTS>\r\n"
      "\t<Release><PName Value=\"Other 2.x\"/>"
      "<FILE SaveName='{AppDir}\\o.dll'  UrlName=\"o/o.dll\" Hash=\"7\" Size=\"3\"/>"
      "<PNews Value=\"one&#9;two &amp; three\"/></Release>\r\n"
      "\t<Old>\r\n\t\t<PName Value=\" Viewer 1.x \"/>\r\n"
      "\t\t<FILE SaveName=\"{AppDir}\\readme.txt\" UrlName=\"x/readme.txt\" Hash=\"1\" "
      "Size=\"1\" Info=\"Read me first\"/>\r\n"
      "\t\t<FILE SaveName=\"{AppDir}\\gone.txt\" UrlName=\"x/gone.txt\" Hash=\"2\" Size=\"1\"/>\r\n"
      "\t\t<PNews Value=\"old news\"/>\r\n\t</Old><!-- between -->"
      "<Third><PName Value=\"Third\"/></Third>\r\n"
      "</PROJECTS>\r\n<!-- after </PROJECTS> -->\r\n";
  Write("mirror/updater.xml", before);
  MakeRelease("rel", 2);
  // Mixed line ends on purpose: CRLF and LF both count as one break, the blank line gives a second
  // tab, and the break at the end gives none, hence "First line\tSecond line\t\tFourth".
  Write("news.txt", "First line\r\nSecond line\n\nFourth\n");

  Result r = Run({"publish", "--project", "Viewer 1.x", "--from", "rel", "--mirror", "mirror",
                  "--news-file", "news.txt"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string after = Manifest();

  // Every byte outside the replaced element is as it was.
  const std::size_t start = before.find("<Old>");
  // 6 is the length of "</Old>", so `end` is the first byte behind the element.
  const std::size_t end = before.find("</Old>") + 6;
  // The element keeps its own tag name: it is recognised by its PName and not by what it is
  // called, so <Old> is still <Old> after the publish.
  const std::size_t new_start = after.find("<Old>");
  ASSERT_NE(new_start, std::string::npos);
  EXPECT_EQ(after.substr(0, new_start), before.substr(0, start));
  const std::string tail = before.substr(end);
  // Needed before the subtraction below, which would wrap around if the result were shorter than
  // the tail.
  ASSERT_GE(after.size(), tail.size());
  EXPECT_EQ(after.substr(after.size() - tail.size()), tail);
  // News line breaks are tabs, written as references: a literal tab would read as a space.
  const std::string element = Cut(after, new_start, after.size() - tail.size());
  // Covers the whole element, so the new one's indentation holds no tabs either, although the rest
  // of this file is indented with them.
  EXPECT_EQ(element.find('\t'), std::string::npos) << element;

  const update::Manifest manifest(after);
  ASSERT_EQ(manifest.Projects().size(), 3u);
  EXPECT_EQ(manifest.Projects()[0].news, "one\ttwo & three");
  EXPECT_EQ(manifest.Projects()[0].files[0].Hash, 7);
  // The name stands in the file with blanks around it and is found all the same; the publisher
  // matched it too, since there are still three projects and not four.
  const update::Project* p = manifest.Find("Viewer 1.x");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->news, "First line\tSecond line\t\tFourth");
  // The four release files come first in path order, then the entry for gone.txt, which the
  // earlier manifest had and the release has not. It has no URL, as there is nothing left to
  // download.
  ASSERT_EQ(p->files.size(), 5u);
  EXPECT_EQ(p->files[4].SaveName, "{AppDir}\\gone.txt");
  EXPECT_TRUE(p->files[4].AutoDel);
  EXPECT_EQ(p->files[4].UrlName, "");
  EXPECT_EQ(p->files[3].SaveName, "{AppDir}\\readme.txt");
  EXPECT_EQ(p->files[3].Info, "Read me first");  // kept without an info file

  // Publishing the same release again changes nothing a client sees: the files stay, gone.txt
  // stays marked for deletion, the news stays without --news-file.
  const fs::path lib = Served("Viewer 1.x", "bin/lib.so");
  const auto lib_time = fs::last_write_time(lib);
  // Puts time between the two publishes, so that writing lib.so again would show as a later
  // modification time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  r = Run({"publish", "--project", "Viewer 1.x", "--from", "rel", "--mirror", "mirror"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("4 unchanged, 1 removed"), std::string::npos) << r.out;
  // Byte equality holds only without a signing key; a signed publish would stamp a new serial and
  // expiry into the root.
  EXPECT_EQ(Manifest(), after);
  EXPECT_EQ(fs::last_write_time(lib), lib_time);

  // An info file replaces descriptions; a new project goes after the others.
  Write("info.txt", "# comments and blank lines are skipped\n\nbin/lib.so\tThe library\n");
  r = Run({"publish", "--project", "Viewer 2.x", "--from", "rel", "--mirror", "mirror",
           "--info-file", "info.txt", "--url-prefix", "v2"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string third = Manifest();
  // Up to the closing tag the text is the same, so the new project was put right before it. The
  // first "</PROJECTS>" is the real one; the one in the comment comes later.
  EXPECT_EQ(third.substr(0, after.find("</PROJECTS>")),
            after.substr(0, after.find("</PROJECTS>")));
  const update::Manifest m3(third);
  ASSERT_EQ(m3.Projects().size(), 4u);
  EXPECT_EQ(m3.Projects()[3].name, "Viewer 2.x");
  EXPECT_EQ(m3.Projects()[3].files[0].Info, "The library");
  // --url-prefix takes the place of the folder that would be made from the project's name.
  EXPECT_EQ(m3.Projects()[3].files[0].UrlName.rfind("v2/_files/", 0), 0u);
  EXPECT_TRUE(m3.Projects()[3].files[0].UrlName.ends_with("/lib.so"));
  // A project published for the first time without --news-file has no news at all, which is not
  // the same as empty news.
  EXPECT_FALSE(m3.Projects()[3].news.has_value());
}

// Calls the manifest editor directly with small documents, from no document at all to duplicates
// and CDATA, and reads the result with the updater's parser. It must find the published project
// once with its one file, and leave the bytes before the edit alone.
TEST(ManifestEdit, SplicesIntoEveryShapeOfDocumentAndTheUpdaterReadsIt) {
  manifest::ProjectOut project;
  project.name = "P";
  // A negative hash and a tab in the text are the values most easily lost in writing: -5 must keep
  // its sign, and the tab must return as a tab and not as the space that XML makes of a literal
  // one in an attribute.
  project.files.push_back({"{AppDir}\\a.txt", "p/a.txt", -5, 10, "tab\there", false, "", "", {}});
  project.news = "a\tb";
  const struct {
    const char* name;
    std::string text;
    // Counts P and its neighbours. In the duplicates case the first P stays as it was, so there
    // are two, and Find("P") returns the last one, which is the one that was replaced.
    std::size_t projects;  // after the edit
  } cases[] = {
      {"new", "", 1},
      {"empty root", "<PROJECTS/>", 1},
      {"empty root with blanks", "<?xml version=\"1.0\"?>\n<PROJECTS   />\n<!-- x -->\n", 1},
      {"one line", "<PROJECTS><X><PName Value=\"Q\"/></X></PROJECTS>", 2},
      {"byte order mark", "\xEF\xBB\xBF<PROJECTS>\n  <X><PName Value=\"P\"/></X>\n</PROJECTS>", 1},
      {"last child, no blanks", "<PROJECTS><X><PName Value=\"Q\"/></X><Y><PName Value=\"P\"/>"
                                "<FILE SaveName=\"s\"/></Y></PROJECTS>", 2},
      {"duplicates: the last one", "<PROJECTS><A><PName Value=\"P\"/></A>\n<B><PName "
                                   "Value=\"P\"/></B><!-- c --></PROJECTS>", 2},
      {"text and CDATA around", "<PROJECTS>x<Y><PName Value=\"P\"/></Y><![CDATA[>]]></PROJECTS>", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> notes;
    const std::string out = manifest::ReplaceProject(c.text, project, notes);
    const update::Manifest m(out);
    ASSERT_EQ(m.Projects().size(), c.projects) << out;
    const update::Project* p = m.Find("P");
    ASSERT_NE(p, nullptr) << out;
    ASSERT_EQ(p->files.size(), 1u) << out;
    EXPECT_EQ(p->files[0].Hash, -5);
    EXPECT_EQ(p->files[0].Info, "tab\there");
    EXPECT_EQ(p->news, "a\tb");
    // Every byte before the replaced or new element is kept.
    const std::size_t kept = std::min(c.text.find("<Y>"), c.text.find("<B>"));
    if (kept != std::string::npos) {
      EXPECT_EQ(out.substr(0, kept), c.text.substr(0, kept));
    }
    // The neighbour must not have picked up the file meant for P.
    if (const update::Project* q = m.Find("Q")) {
      EXPECT_EQ(q->files.size(), 0u);
    }
  }
  std::vector<std::string> notes;
  // An unclosed element, a root of another name and a byte that is not UTF-8. They end in an
  // exception rather than a guess, so the caller has no edited text to write over the old
  // manifest.
  for (const std::string bad : {"<PROJECTS><X></PROJECTS>", "<OTHER/>", "<PROJECTS>\xFF</PROJECTS>"})
    EXPECT_THROW(manifest::ReplaceProject(bad, project, notes), manifest::ManifestEditError) << bad;
}

// Stamping works on the text of the start tag: an attribute that exists gets a new value in its
// place, with its quotes and blanks kept, and one that does not is added after the last. The
// expected strings are compared byte for byte to prove that nothing else moves.
TEST(ManifestEdit, RootAttributesAreSetInTheStartTagAloneAndTheUpdaterReadsThem) {
  const std::vector<std::pair<std::string, std::string>> stamp = {
      {"Serial", "7"}, {"Expires", "2030-01-02T03:04:05Z"}};
  const struct {
    const char* name;
    // The awkward inputs are a '>' inside a quoted value, which must not end the tag, blanks
    // around '=', an old value written as a character reference, and a comment in front that
    // contains a tag looking like the root.
    std::string text, expected;
  } cases[] = {
      {"empty root", "<PROJECTS/>", "<PROJECTS Serial=\"7\" Expires=\"2030-01-02T03:04:05Z\"/>"},
      {"no attributes", "<PROJECTS>\n</PROJECTS>\n",
       "<PROJECTS Serial=\"7\" Expires=\"2030-01-02T03:04:05Z\">\n</PROJECTS>\n"},
      {"one replaced in place, one added after the last",
       "<?xml version=\"1.0\"?>\n<PROJECTS   Owner='a>b'\n  Serial = '3' ><X/></PROJECTS>",
       "<?xml version=\"1.0\"?>\n<PROJECTS   Owner='a>b'\n  Serial = '7' "
       "Expires=\"2030-01-02T03:04:05Z\" ><X/></PROJECTS>"},
      {"both replaced, order kept", "<PROJECTS Expires=\"soon\" Serial=\"&#49;2\"><X/></PROJECTS>",
       "<PROJECTS Expires=\"2030-01-02T03:04:05Z\" Serial=\"7\"><X/></PROJECTS>"},
      {"byte order mark", "\xEF\xBB\xBF<PROJECTS/>",
       "\xEF\xBB\xBF<PROJECTS Serial=\"7\" Expires=\"2030-01-02T03:04:05Z\"/>"},
      {"a root-like tag in a comment before it",
       "<!-- <PROJECTS Serial='1'> -->\n<PROJECTS\tA=\"x\"/>",
       "<!-- <PROJECTS Serial='1'> -->\n<PROJECTS\tA=\"x\" Serial=\"7\" "
       "Expires=\"2030-01-02T03:04:05Z\"/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = manifest::SetRootAttributes(c.text, stamp);
    EXPECT_EQ(out, c.expected);
    // Read back through the updater as well, because a tag can look right as text and still not
    // parse as Serial 7.
    const update::Manifest m(out);
    EXPECT_EQ(m.Serial(), 7);
    EXPECT_EQ(m.Expires(), update::ParseUtcTime("2030-01-02T03:04:05Z"));
  }
  // An empty text is an error here, while ReplaceProject builds a new document from it: without a
  // root there is nothing to stamp.
  for (const std::string bad : {"", "<OTHER/>", "<PROJECTS>", "<PROJECTS>\xFF</PROJECTS>"})
    EXPECT_THROW(manifest::SetRootAttributes(bad, stamp), manifest::ManifestEditError) << bad;
}

// The result is the larger of the clock and the previous serial plus one. With a previous 1000 at
// time 1000 that is 1001, and with 5 it is 1000, so two publishes in one second still differ.
TEST(ManifestEdit, NextSerialRisesAboveThePreviousAndNeverFallsBelowTheClock) {
  const struct {
    std::optional<std::int64_t> previous;
    std::int64_t now, expected;
  } cases[] = {
      {std::nullopt, 1000, 1000},  // a new mirror starts at the clock
      {5, 1000, 1000},             // far behind the clock: the clock
      {999, 1000, 1000},
      {1000, 1000, 1001},  // twice in one second
      {5000, 1000, 5001},  // ahead of the clock (a clock set back): still above
      {-3, 1000, 1000},
  };
  for (const auto& c : cases) EXPECT_EQ(manifest::NextSerial(c.previous, c.now), c.expected);
  // The largest serial has no successor: adding one would overflow, so it is refused.
  EXPECT_THROW(manifest::NextSerial(std::numeric_limits<std::int64_t>::max(), 1000),
               manifest::ManifestEditError);
}

// Two ways of showing text that came from elsewhere. TerminalText turns control characters and
// bytes that are not UTF-8 into visible escapes, while JsonString uses JSON's escapes and puts
// U+FFFD in place of a bad byte. Ordinary characters beyond ASCII pass through both.
TEST(ToolText, ControlCharactersFromOutsideNeverReachTheTerminalOrTheJson) {
  const struct {
    std::string text, terminal, json;
  } cases[] = {
      {"plain text", "plain text", "\"plain text\""},
      {"red \x1b[31m here", "red \\x1b[31m here", "\"red \\u001b[31m here\""},
      {"tab\tbell\a\r\n", "tab\\x09bell\\x07\\x0d\\x0a", "\"tab\\tbell\\u0007\\r\\n\""},
      {"del\x7f", "del\\x7f", "\"del\\u007f\""},
      {"c1 \xC2\x9B[2J \xC2\x85", "c1 \\u009b[2J \\u0085", "\"c1 \\u009b[2J \\u0085\""},
      {"lone \x9B and cut \xE6\x97", "lone \\x9b and cut \\xe6\\x97",
       "\"lone \xEF\xBF\xBD and cut \xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"kept: \xC2\xA0 \xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 {AppDir}\\a",
       "kept: \xC2\xA0 \xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 {AppDir}\\a",
       "\"kept: \xC2\xA0 \xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 {AppDir}\\\\a\""},
      {"quote \" end", "quote \" end", "\"quote \\\" end\""},
      {std::string("nul\0x", 5), "nul\\x00x", "\"nul\\u0000x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.terminal);
    EXPECT_EQ(tools::TerminalText(c.text), c.terminal);
    EXPECT_EQ(tools::JsonString(c.text), c.json);
  }
}

// The --json outputs are whole documents: the same rules reach every string however deep, and
// the keys keep the order the tool wrote them in.
TEST(ToolText, JsonDocumentsKeepTheirKeyOrderAndTheRulesReachEveryString) {
  // "zeta" is set before "alpha" so that a container that sorts its keys would be noticed.
  tools::JsonDocument document;
  document["zeta"] = "lone \x9B";
  // A string in an array and one in an object within that array, to show that the clean-up goes
  // down through both.
  document["alpha"] = tools::JsonDocument::array({"c1 \xC2\x85", {{"key", "del\x7f"}}});
  document["count"] = 3;
  // With -1 as the indentation the document comes out on one line without blanks.
  EXPECT_EQ(tools::JsonText(document, -1),
            "{\"zeta\":\"lone \xEF\xBF\xBD\",\"alpha\":[\"c1 \\u0085\",{\"key\":\"del\\u007f\"}],"
            "\"count\":3}");
}

// --- Checking a mirror ----------------------------------------------------------------------

TEST_F(PublishTool, VerifyFindsEachKindOfProblem) {
  // Publishes one good mirror, then damages a fresh copy in one way per case and expects `verify`
  // to name that damage. The good mirror must pass first, or the failures would prove nothing.
  MakeRelease("rel", 3);
  ASSERT_EQ(Run({"keygen", "--out", "k"}).code, 0);
  ASSERT_EQ(Run({"publish", "--project", "P", "--from", "rel", "--mirror", "good", "--pack",
                 "zlibFastest", "--encrypt", "--password-file", "pw.txt", "--sign-key", "k.key"})
                .code,
            0);
  const std::vector<std::string> pw = {"--password-file", "pw.txt"};
  ASSERT_EQ(Run({"verify", "--mirror", "good", "--password-file", "pw.txt"}).code, 0);
  // Relative to the mirror, so the same path can be joined to the damaged copy: the copy has the
  // same bodies under the same names.
  const std::string readme = UrlOf("P", "readme.txt", "good");
  const std::string lib = UrlOf("P", "bin/lib.so", "good");

  // Makes a damage function that replaces the first occurrence of `from`. The texts are captured
  // by value because the inner lambda is called long after this one has returned. If `from` is not
  // in the manifest, replace throws, so an outdated search text cannot pass as a damage that did
  // nothing.
  const auto edit_manifest = [](const std::string& from, const std::string& to) {
    return [from, to](const fs::path& m) {
      std::string text = ReadText(m / "updater.xml");
      text.replace(text.find(from), from.size(), to);
      tools_test::WriteText(m / "updater.xml", text);
    };
  };
  const struct {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::vector<std::string> password;
    // Part of the message on stderr. In the hash case 3421780262 is the same 32 bits as -873187034
    // read without a sign, and it still counts as wrong, since a client compares the signed
    // number.
    std::string expected;
  } cases[] = {
      {"missing", [&](const fs::path& m) { fs::remove(m / readme); }, pw, "missing: "},
      {"longer", [&](const fs::path& m) { std::ofstream(m / readme, std::ios::app) << "x"; },
       pw, "bytes"},
      {"damaged block",
       [&](const fs::path& m) {
         std::fstream f(m / lib, std::ios::in | std::ios::out | std::ios::binary);
         // The damage falls into the packed data and not the headers, as the message expected is
         // the one for a block.
         f.seekp(400);
         f.put('\x55');
         f.put('\xAA');
       },
       pw, "cannot unpack: TECLStream.LoadBlock - "},
      {"wrong password", [](const fs::path&) {}, {"--updater-password"},
       "cannot unpack: TECLStream.LoadHeaders - invalid password."},
      {"no password", [](const fs::path&) {}, {}, "encrypted container: give the container password"},
      {"unencrypted container",
       [&](const fs::path& m) {
         // Overwrites the body with a container made without a password. An updater takes what is
         // not an encrypted container as the file itself, so it would install the packed bytes.
         container::TECLFileStream s((m / readme).string(), container::fmCreate, "",
                                     codecs::zlibNormal, 0);
         s.LoadFromFile((m.parent_path() / "rel/readme.txt").string());
       },
       pw, "a container that is not encrypted: the updater installs it packed"},
      {"wrong hash", edit_manifest("Hash=\"-873187034\"", "Hash=\"3421780262\""), pw,
       "Hash 3421780262 but the client gets -873187034"},
      {"escapes the mirror", edit_manifest("UrlName=\"" + readme + "\"", "UrlName=\"../rel/readme.txt\""),
       pw, "UrlName leaves the mirror"},
      {"not encoded", edit_manifest("a%20b%231.dat", "a b#1.dat"), pw, "UrlName is not percent-encoded"},
      {"empty file",
       [&](const fs::path& m) {
         std::ofstream(m / readme, std::ios::trunc).flush();
       },
       pw, "the file is empty"},
      // Only the digest of the served bytes is wrong: the file itself unpacks as named.
      {"served digest",
       [](const fs::path& m) {
         std::string text = ReadText(m / "updater.xml");
         // 11 is the length of UrlSHA256=" so `at` is the first of the 64 digits. Overwriting
         // exactly that many keeps the manifest well formed.
         const std::size_t at = text.find("UrlSHA256=\"") + 11;
         text.replace(at, 64, std::string(64, '0'));
         tools_test::WriteText(m / "updater.xml", text);
       },
       pw, "UrlSHA256 " + std::string(64, '0') + " but the file has "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "bad");
    // Copied anew for each case, so the damage of one does not show up in the next.
    fs::copy(dir_ / "good", dir_ / "bad", fs::copy_options::recursive);
    c.damage(dir_ / "bad");
    std::vector<std::string> args = {"verify", "--mirror", "bad"};
    args.insert(args.end(), c.password.begin(), c.password.end());
    const Result r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" problem(s) in bad/updater.xml"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("demo pass"), std::string::npos);
  }
}

// Sets up an installation in which each file is in another state and compares what `status`
// reports with it, first as JSON and then as text.
TEST_F(PublishTool, StatusListsWhatTheUpdaterWouldOfferAndDelete) {
  MakeRelease("rel", 4);
  ASSERT_EQ(Run({"publish", "--project", "P", "--from", "rel", "--mirror", "mirror"}).code, 0);
  // extra.txt is published once and then dropped, since only a file that an earlier manifest named
  // becomes an entry for deletion. Three publishes are needed to get there.
  Write("rel/extra.txt", "soon gone");
  ASSERT_EQ(Run({"publish", "--project", "P", "--from", "rel", "--mirror", "mirror"}).code, 0);
  fs::remove(dir_ / "rel/extra.txt");
  ASSERT_EQ(Run({"publish", "--project", "P", "--from", "rel", "--mirror", "mirror"}).code, 0);
  // Installed: lib.so current, readme.txt old, data/ missing, extra.txt still there.
  fs::create_directories(dir_ / "app/bin");
  // The same bytes give the same fingerprint, so this file is up to date and must be missing from
  // the list: three of the four release files remain.
  fs::copy_file(dir_ / "rel/bin/lib.so", dir_ / "app/bin/lib.so");
  Write("app/readme.txt", "old");
  Write("app/extra.txt", "old extra");

  const Result r = Run({"status", "--mirror", "mirror", "--project", "P", "--app-dir", "app",
                        "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Json status = JsonParser(r.out).ParseAll();
  const Json& files = status["files"];
  ASSERT_EQ(files.Size(), 3u) << r.out;
  // Throws if the value is not a string, so a change of type in the output fails the test.
  const auto text = [](const Json& j) { return std::get<std::string>(j.value); };
  // Only the last part of the path is given: "a b#1.dat" and not "data/a b#1.dat".
  EXPECT_EQ(text(files[0]["file"]), "a b#1.dat");
  // A file that is not installed has the local fingerprint 0.
  EXPECT_EQ(files[0]["local"].Number(), 0);
  EXPECT_EQ(text(files[1]["file"]), "neg.bin");
  EXPECT_EQ(files[1]["new"].Number(), -873187034);
  EXPECT_EQ(text(files[2]["file"]), "readme.txt");
  EXPECT_EQ(files[2]["local"].Number(), Fingerprint("old"));
  EXPECT_EQ(files[2]["size"].Number(), static_cast<double>(fs::file_size(dir_ / "rel/readme.txt")));
  ASSERT_EQ(status["delete"].Size(), 1u);
  EXPECT_EQ(text(status["delete"][0]), fs::absolute(dir_ / "app/extra.txt").string());

  const Result plain = Run({"status", "--mirror", "mirror", "--project", "P", "--app-dir", "app"});
  EXPECT_EQ(plain.code, 0);
  EXPECT_NE(plain.out.find("would delete"), std::string::npos);
  // A project that the manifest does not have is an error in the data, exit code 1, and not one in
  // the usage, which is 2.
  EXPECT_EQ(Run({"status", "--mirror", "mirror", "--project", "Nope", "--app-dir", "app"}).code, 1);
}

// Talks to a running server over HTTP: lengths for HEAD, caching headers and conditional requests,
// and the names it must not serve. At the end the tool itself reads the mirror from that server.
TEST_F(PublishTool, ServeAnswersHeadWithContentLengthAndStatusReadsFromIt) {
  MakeRelease("rel", 5);
  ASSERT_EQ(Run({"publish", "--project", "P", "--from", "rel", "--mirror", "mirror"}).code, 0);
  const std::string url = StartServe("mirror", "serve_err.txt");
  ASSERT_FALSE(url.empty()) << ReadText(dir_ / "serve_err.txt");
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u);

  // A file of the earlier layout, and what only the publisher's store uses.
  Write("mirror/P/old/app.bin", "earlier layout");
  Write("mirror/P/_history/bin/lib.so/00000000", "an earlier version");
  httplib::Client client(url);
  // 31536000 seconds are 365 days. Bodies named by their content can be kept that long, because a
  // changed file has another URL; files under a plain name must be asked for again.
  const std::string forever = "public, max-age=31536000, immutable";
  for (const auto& [path, cache] : std::vector<std::pair<std::string, std::string>>{
           {"/updater.xml", "no-cache"},
           {"/P/old/app.bin", "no-cache"},
           {"/" + manifest::EncodeUrlPath(UrlOf("P", "bin/lib.so")), forever},
           {"/" + manifest::EncodeUrlPath(UrlOf("P", "data/a b#1.dat")), forever}}) {
    SCOPED_TRACE(path);
    const auto head = client.Head(path.c_str());
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    // Without the leading slash the decoded path is the file's place below the mirror.
    const std::string file = *manifest::DecodeUrlPath(path.substr(1));
    EXPECT_EQ(head->get_header_value("Content-Length"),
              std::to_string(fs::file_size(dir_ / "mirror" / file)));
    const auto get = client.Get(path.c_str());
    ASSERT_TRUE(get);
    EXPECT_TRUE(get->body == ReadText(dir_ / "mirror" / file));
    // Caches keep the bodies for ever and ask about the manifest every time; the ETag is
    // strong, the same for HEAD and GET, and a client that holds the file gets no body.
    EXPECT_EQ(head->get_header_value("Cache-Control"), cache);
    EXPECT_EQ(get->get_header_value("Cache-Control"), cache);
    const std::string etag = get->get_header_value("ETag");
    ASSERT_GE(etag.size(), 3u);
    EXPECT_EQ(etag.front(), '"');
    EXPECT_EQ(etag.back(), '"');
    EXPECT_EQ(head->get_header_value("ETag"), etag);
    // The header may list several tags, and a match anywhere in the list is enough for a 304. The
    // right one stands second here, so comparing the whole header with the tag would fail.
    const auto same = client.Get(path.c_str(), {{"If-None-Match", "\"other\", " + etag}});
    ASSERT_TRUE(same);
    EXPECT_EQ(same->status, 304);
    EXPECT_EQ(same->body, "");
    EXPECT_EQ(same->get_header_value("ETag"), etag);
    EXPECT_EQ(same->get_header_value("Cache-Control"), cache);
    const auto other = client.Get(path.c_str(), {{"If-None-Match", "\"other\""}});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);
  }
  // A manifest replaced by the next publish gets another ETag, so a cache that asks learns of
  // it at once.
  {
    // The tag of the manifest before the next publish. Sent again afterwards, it must lead to a
    // full answer, or caches would go on using the old manifest.
    const std::string before = client.Head("/updater.xml")->get_header_value("ETag");
    Write("rel/readme.txt", "next release");
    ASSERT_EQ(Run({"publish", "--project", "P", "--from", "rel", "--mirror", "mirror"}).code, 0);
    const auto after = client.Get("/updater.xml", {{"If-None-Match", before}});
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
    EXPECT_NE(after->get_header_value("ETag"), before);
  }
  for (const char* missing :
       {"/P/none.txt", "/P/_files/.named", "/P/_history/bin/lib.so/00000000"}) {
    const auto answer = client.Head(missing);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404) << missing;
  }
  // Shows that the 404 for .named was a refusal: the file does exist.
  ASSERT_TRUE(fs::is_regular_file(dir_ / "mirror/P/_files/.named"));

  // --mirror takes an address as well as a folder, and the manifest is then fetched from the
  // server.
  const Result r = Run({"status", "--mirror", url, "--project", "P", "--app-dir", "."});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("lib.so"), std::string::npos) << r.out;
}

// --- Refusals -------------------------------------------------------------------------------

// --- Signing -------------------------------------------------------------------------------

TEST_F(PublishTool, KeygenWritesAPrivateKeyOnlyItsOwnerReadsAndNeverReplacesOne) {
  // The name given to --out is the stem: the private key goes to release.key and the public one to
  // release.pub.
  const Result made = Run({"keygen", "--out", "release"});
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_EQ(fs::status(dir_ / "release.key").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string private_key = update::Trim(ReadText(dir_ / "release.key"));
  const std::string public_key = ReadText(dir_ / "release.pub");
  // 44 characters of base64 and the line end.
  EXPECT_EQ(public_key.size(), 45u) << "one line of base64";
  EXPECT_EQ(made.out.find(private_key), std::string::npos) << "the private key is never shown";
  std::string why;
  // Signing a short text with one file and checking it with the other proves that the two belong
  // together. The public key is passed with its line end, which the updater has to accept.
  EXPECT_TRUE(update::VerifyManifestSignature(
      "x", update::SignManifest("x", private_key), public_key, why)) << why;

  // Replacing the key would leave updaters that hold the old public key unable to accept new
  // manifests, so a second run with the same name must fail and leave the file alone.
  const Result again = Run({"keygen", "--out", "release"});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("exists already"), std::string::npos) << again.err;
  EXPECT_EQ(update::Trim(ReadText(dir_ / "release.key")), private_key) << "left as it was";
}

// Covers the life of a signature next to the manifest: made with it, untouched by a publish that
// fails over a bad key, and removed by one without a key, since the old signature cannot match the
// new text.
TEST_F(PublishTool, SignedPublishIsVerifiedByTheUpdaterAndUnsignedRepublishDropsTheSignature) {
  MakeRelease("rel", 3);
  ASSERT_EQ(Run({"keygen", "--out", "k"}).code, 0);
  const Result published =
      Run({"publish", "--project", "V", "--from", "rel", "--mirror", "mirror", "--pack",
           "zlibNormal", "--encrypt", "--password-file", "pw.txt", "--sign-key", "k.key"});
  ASSERT_EQ(published.code, 0) << published.err;
  const std::string manifest = Manifest();
  const std::string signature = ReadText(dir_ / "mirror" / "updater.xml.sig");
  std::string why;
  // The signature covers the exact bytes of the file, so the text is checked as read and not after
  // parsing.
  EXPECT_TRUE(update::VerifyManifestSignature(manifest, signature, ReadText(dir_ / "k.pub"), why))
      << why;
  const update::Manifest read(manifest);
  ASSERT_EQ(read.Projects().size(), 1u);
  for (const auto& entry : read.Projects()[0].files) {
    // Turns "{AppDir}\data\neg.bin" back into data/neg.bin to find the release file; the next line
    // puts the slashes right.
    std::string rel = entry.SaveName.substr(std::string("{AppDir}\\").size());
    std::replace(rel.begin(), rel.end(), '\\', '/');
    EXPECT_EQ(entry.SHA256, update::FileSha256((dir_ / "rel" / rel).string()))
        << "the digest of the plain file: " << rel;
  }
  EXPECT_FALSE(fs::exists(dir_ / "mirror" / "updater.xml.sig.tmp"));

  // A key that is not one stops the publish before anything changes.
  Write("bad.key", "not a key\n");
  const Result bad = Run({"publish", "--project", "V", "--from", "rel", "--mirror", "mirror",
                          "--sign-key", "bad.key"});
  EXPECT_EQ(bad.code, 1);
  // The text kept from before must be there unchanged: the key is read before anything is written.
  EXPECT_EQ(Manifest(), manifest);

  const Result unsigned_again =
      Run({"publish", "--project", "V", "--from", "rel", "--mirror", "mirror", "--pack",
           "zlibNormal", "--encrypt", "--password-file", "pw.txt"});
  ASSERT_EQ(unsigned_again.code, 0) << unsigned_again.err;
  EXPECT_FALSE(fs::exists(dir_ / "mirror" / "updater.xml.sig"))
      << "a signature of the previous manifest is not left behind";
  EXPECT_NE(unsigned_again.err.find("updater.xml.sig"), std::string::npos);
}

// Follows the root's Serial and Expires through several signed publishes and one unsigned, and
// compares both digests of an entry with the files they stand for.
TEST_F(PublishTool, SignedPublishNamesTheServedBytesAndStampsASerialThatAlwaysRises) {
  MakeRelease("rel", 8);
  ASSERT_EQ(Run({"keygen", "--out", "k"}).code, 0);
  // Text files copied, the rest packed: both forms of a served file.
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"publish",  "--project", "V",          "--from", "rel",
                                     "--mirror", "mirror",    "--sign-key", "k.key",  "--encrypt"};
    args.insert(args.end(), {"--password-file", "pw.txt", "--level-for", "*.txt=eclNone"});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };

  // The tool reads the clock somewhere between this reading and the next, so the stamps are
  // checked against a range and not a single second.
  std::int64_t before = NowSeconds();
  Result r = Run(with({}));
  std::int64_t after = NowSeconds();
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string first = Manifest();
  {
    const update::Manifest m(first);
    // A new mirror starts at the clock; the default expiry is 30 days from the signing.
    ASSERT_TRUE(m.Serial() && m.Expires()) << first;
    EXPECT_GE(*m.Serial(), before);
    EXPECT_LE(*m.Serial(), after);
    EXPECT_GE(*m.Expires(), before + 30 * kDay);
    EXPECT_LE(*m.Expires(), after + 30 * kDay);
    ASSERT_EQ(m.Projects().size(), 1u);
    ASSERT_EQ(m.Projects()[0].files.size(), 4u);
    for (const auto& e : m.Projects()[0].files) {
      SCOPED_TRACE(e.SaveName);
      const std::string served = Path("mirror/" + *manifest::DecodeUrlPath(e.UrlName));
      EXPECT_EQ(e.UrlSHA256, update::FileSha256(served));
      // A copy is served as it is; a container is not the plain file.
      EXPECT_EQ(e.UrlSHA256 == e.SHA256, !e.Encrypted);
    }
  }
  std::string why;
  EXPECT_TRUE(update::VerifyManifestSignature(first, ReadText(dir_ / "mirror/updater.xml.sig"),
                                              ReadText(dir_ / "k.pub"), why))
      << why;

  // Republishing the same files (all reused) still signs a new release, above the last.
  r = Run(with({"--expires-in", "2"}));
  ASSERT_EQ(r.code, 0) << r.err;
  {
    const update::Manifest old_m(first), m(Manifest());
    ASSERT_TRUE(m.Serial() && m.Expires());
    // Greater even if both publishes fell into the same second, because the serial then goes one
    // above the last.
    EXPECT_GT(*m.Serial(), *old_m.Serial());
    // Two days from now lie before the first publish's thirty, so the expiry may move backwards;
    // only the serial has to rise.
    EXPECT_LT(*m.Expires(), *old_m.Expires());
    EXPECT_EQ(m.Projects()[0].files[0].UrlSHA256, old_m.Projects()[0].files[0].UrlSHA256);
  }

  // A serial ahead of the clock (another publisher's machine) is still exceeded by one.
  std::string planted = Manifest();
  const RootSplit root = SplitAtRoot(planted);
  // The serial is far ahead of the clock and in single quotes, and the expiry is not a time at
  // all. Both are to be overwritten in place whatever their old value was.
  planted = root.before + "<PROJECTS Serial='90000000000' Expires=\"x\">" + root.after;
  tools_test::WriteText(dir_ / "mirror/updater.xml", planted);
  before = NowSeconds();
  // 366 days is the longest time accepted; 367 is refused as bad usage.
  r = Run(with({"--expires-in", "366"}));
  after = NowSeconds();
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string third = Manifest();
  const update::Manifest m3(third);
  ASSERT_TRUE(m3.Expires());
  // Replaced in place, quotes and all.
  EXPECT_EQ(SplitAtRoot(third).tag, "<PROJECTS Serial='90000000001' Expires=\"" +
                                        update::FormatUtcTime(*m3.Expires()) + "\">");
  EXPECT_GE(*m3.Expires(), before + 366 * kDay);
  EXPECT_LE(*m3.Expires(), after + 366 * kDay);

  // Without a key the root is left as it is.
  r = Run({"publish", "--project", "V", "--from", "rel", "--mirror", "mirror"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Serial and expiry stand for a signing, so a publish that does not sign leaves them as they
  // were. The digests of the served bytes go from the entries as well.
  EXPECT_EQ(SplitAtRoot(Manifest()).tag, SplitAtRoot(third).tag);
  const update::Manifest unsigned_manifest(Manifest());
  for (const auto& e : unsigned_manifest.Projects()[0].files)
    EXPECT_EQ(e.UrlSHA256, "") << e.SaveName;
}

// `refresh` renews serial, expiry and signature without looking at a release. The test keeps the
// whole mirror from before and shows that nothing but the root tag and the signature file changed.
TEST_F(PublishTool, RefreshSignsTheSameProjectsAgainWithANewSerialAndExpiry) {
  MakeRelease("rel", 9);
  ASSERT_EQ(Run({"keygen", "--out", "k"}).code, 0);
  for (const std::string project : {"P", "Q"})
    ASSERT_EQ(Run({"publish", "--project", project, "--from", "rel", "--mirror", "mirror",
                   "--sign-key", "k.key"})
                  .code,
              0);
  // A file gone from Q's release leaves an AutoDel entry, which carries no digests.
  fs::remove(dir_ / "rel/readme.txt");
  ASSERT_EQ(Run({"publish", "--project", "Q", "--from", "rel", "--mirror", "mirror", "--sign-key",
                 "k.key"})
                .code,
            0);
  // Hand-kept formatting of the root tag and a comment, both to be kept.
  RootSplit root = SplitAtRoot(Manifest());
  // Adds an attribute of the admin's, a line break inside the tag and values that are out of date.
  // An editor that wrote the root anew would lose the first two.
  tools_test::WriteText(dir_ / "mirror/updater.xml",
                        root.before + "<!-- kept -->\n" +
                            "<PROJECTS Owner='me'\n  Serial='1' Expires=\"x\">" + root.after);
  const std::string before_text = Manifest();
  std::map<std::string, std::string> files;
  // The manifest and its signature are left out, as those are what `refresh` may change.
  for (const auto& f : FilesOf(dir_ / "mirror"))
    if (f.rfind("updater.xml", 0) != 0) files[f] = ReadText(dir_ / "mirror" / f);

  const std::int64_t before = NowSeconds();
  const Result r =
      Run({"refresh", "--mirror", "mirror", "--sign-key", "k.key", "--expires-in", "90"});
  const std::int64_t after = NowSeconds();
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string text = Manifest();
  const RootSplit was = SplitAtRoot(before_text), now = SplitAtRoot(text);
  EXPECT_EQ(now.before, was.before);
  EXPECT_EQ(now.after, was.after) << "every project byte for byte";
  EXPECT_EQ(now.tag.rfind("<PROJECTS Owner='me'\n  Serial='", 0), 0u) << now.tag;
  const update::Manifest m(text);
  ASSERT_TRUE(m.Serial() && m.Expires()) << now.tag;
  EXPECT_GE(*m.Serial(), before);
  EXPECT_LE(*m.Serial(), after);
  EXPECT_GE(*m.Expires(), before + 90 * kDay);
  EXPECT_LE(*m.Expires(), after + 90 * kDay);
  std::string why;
  EXPECT_TRUE(update::VerifyManifestSignature(text, ReadText(dir_ / "mirror/updater.xml.sig"),
                                              ReadText(dir_ / "k.pub"), why))
      << why;
  EXPECT_NE(r.out.find(std::to_string(*m.Serial())), std::string::npos) << r.out;
  for (const auto& [name, content] : files)
    EXPECT_TRUE(ReadText(dir_ / "mirror" / name) == content) << name;
  // Among the names that start with "updater.xml" just these two may exist, which also rules out a
  // work file left behind.
  for (const auto& f : FilesOf(dir_ / "mirror"))
    EXPECT_TRUE(f.rfind("updater.xml", 0) != 0 || f == "updater.xml" || f == "updater.xml.sig")
        << f;

  // Again: the serial rises even within the same second.
  ASSERT_EQ(Run({"refresh", "--mirror", "mirror", "--sign-key", "k.key"}).code, 0);
  const update::Manifest again(Manifest());
  EXPECT_GT(*again.Serial(), *m.Serial());
  EXPECT_EQ(SplitAtRoot(Manifest()).after, was.after);
}

// `refresh` signs entries it did not make, so it accepts them only with both digests present.
// Otherwise it must name the project, point to publishing with --sign-key and write nothing.
TEST_F(PublishTool, RefreshRefusesAManifestWithEntriesItCannotVouchFor) {
  MakeRelease("rel", 10);
  ASSERT_EQ(Run({"keygen", "--out", "k"}).code, 0);
  ASSERT_EQ(Run({"publish", "--project", "Signed", "--from", "rel", "--mirror", "signed",
                 "--sign-key", "k.key"})
                .code,
            0);
  const auto drop_one = [&](const std::string& attribute) {
    std::string text = ReadText(dir_ / "signed/updater.xml");
    // The space in front keeps a search for SHA256 from stopping inside UrlSHA256.
    const std::size_t at = text.find(" " + attribute + "=\"");
    // 68 = one space + one '=' + two quotes + 64 digits; the name's own length is added to it.
    text.erase(at, attribute.size() + 68);  // the space, name, '=', quotes and 64 digits
    return text;
  };
  const struct {
    const char* name;
    // Fills an empty mirror folder. The case without a manifest does nothing here and leaves it
    // empty.
    std::function<void()> prepare;
    std::string expected;
  } cases[] = {
      {"published without a key",
       [&] {
         ASSERT_EQ(
             Run({"publish", "--project", "Plain", "--from", "rel", "--mirror", "mirror"}).code, 0);
       },
       "'Plain'"},
      {"an entry without UrlSHA256",
       [&] { tools_test::WriteText(dir_ / "mirror/updater.xml", drop_one("UrlSHA256")); },
       "'Signed'"},
      {"an entry without SHA256",
       [&] { tools_test::WriteText(dir_ / "mirror/updater.xml", drop_one("SHA256")); }, "'Signed'"},
      {"no manifest", [&] {}, "updater.xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "mirror");
    fs::create_directories(dir_ / "mirror");
    c.prepare();
    const bool has_manifest = fs::exists(dir_ / "mirror/updater.xml");
    const std::string text = has_manifest ? Manifest() : "";
    const Result r = Run({"refresh", "--mirror", "mirror", "--sign-key", "k.key"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    if (has_manifest) {
      EXPECT_NE(r.err.find("--sign-key"), std::string::npos) << r.err;
      EXPECT_EQ(Manifest(), text);
    }
    // The cases put at most a manifest into the mirror, so a signature found here would have been
    // made by the refused run.
    EXPECT_FALSE(fs::exists(dir_ / "mirror/updater.xml.sig"));
    EXPECT_FALSE(fs::exists(dir_ / "mirror/updater.xml.tmp"));
  }
}

// --- Refusals -------------------------------------------------------------------------------

TEST_F(PublishTool, SymbolicLinksInTheReleaseAreRefusedBeforeTheMirrorIsTouched) {
  MakeRelease("rel", 11);
  ASSERT_EQ(Run({"keygen", "--out", "k"}).code, 0);
  fs::create_directories(dir_ / "outside");
  Write("outside/secret.txt", "not for the mirror");
  const struct {
    const char* name;
    // `link` starts with "rel/". The relative targets are resolved from the link's own folder:
    // ../../lib.so seen from rel/bin/x/y is rel/bin/lib.so.
    std::string link, target;
    bool folder;
  } cases[] = {
      {"to the signing key", "rel/key.txt", (dir_ / "k.key").string(), false},
      {"to a folder outside", "rel/more", (dir_ / "outside").string(), true},
      {"dangling", "rel/data/gone.txt", (dir_ / "no-such-file").string(), false},
      {"deep inside", "rel/bin/x/y/lib2.so", "../../lib.so", false},
      {"to a file of the release", "rel/copy.txt", "readme.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories((dir_ / c.link).parent_path());
    if (c.folder)
      fs::create_directory_symlink(c.target, dir_ / c.link);
    else
      fs::create_symlink(c.target, dir_ / c.link);
    // Two starting points: "fresh" never exists and must not be created by a refused publish,
    // while "mirror" exists from the second case on and must stay as it is.
    for (const std::string mirror : {"fresh", "mirror"}) {
      const bool existing = fs::exists(dir_ / mirror);
      const std::string text = existing ? Manifest(mirror) : "";
      const std::vector<std::string> files =
          existing ? FilesOf(dir_ / mirror) : std::vector<std::string>{};
      const Result r = Run({"publish", "--project", "P", "--from", "rel", "--mirror", mirror,
                            "--sign-key", "k.key"});
      EXPECT_EQ(r.code, 1);
      EXPECT_NE(r.err.find("symbolic link"), std::string::npos) << r.err;
      // Cuts off "rel/", as the message names the file relative to the release.
      EXPECT_NE(r.err.find(c.link.substr(4)), std::string::npos) << r.err;
      EXPECT_EQ(fs::exists(dir_ / mirror), existing) << mirror;
      if (existing) {
        EXPECT_EQ(Manifest(mirror), text);
        EXPECT_EQ(FilesOf(dir_ / mirror), files);
      }
    }
    // Removes the link and not what it leads to.
    fs::remove(dir_ / c.link);
    // The folders made for the deep case; for the other cases there is nothing to remove.
    fs::remove_all(dir_ / "rel/bin/x");
    // The release without the link publishes; the next case finds a mirror to leave alone.
    if (!fs::exists(dir_ / "mirror")) {
      ASSERT_EQ(Run({"publish", "--project", "P", "--from", "rel", "--mirror", "mirror"}).code, 0);
    }
  }
}

// Asks a running server for files inside the mirror and for several ways out of it: absolute and
// relative links, a linked folder, and ".." both plain and percent-encoded. What decides is where
// a path really leads, so a link that stays inside is served.
TEST_F(PublishTool, ServeAnswersOnlyForFilesInsideTheMirrorAndEscapesItsLog) {
  MakeRelease("rel", 12);
  ASSERT_EQ(Run({"publish", "--project", "P", "--from", "rel", "--mirror", "mirror"}).code, 0);
  // A file put there by hand, as a mirror of the earlier layout holds them.
  Write("mirror/P/readme.txt", "readme");
  Write("outside/secret.txt", "not for the mirror");
  fs::create_symlink(dir_ / "outside/secret.txt", dir_ / "mirror/secret.txt");
  fs::create_symlink("../../outside/secret.txt", dir_ / "mirror/P/relative.txt");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "mirror/out");
  fs::create_symlink("readme.txt", dir_ / "mirror/P/same.txt");  // stays inside
  // The mirror itself reached through a link. If real paths were compared with the path as given,
  // nothing would seem to lie inside.
  fs::create_directory_symlink(dir_ / "mirror", dir_ / "mirror_link");

  // Served through a link to the mirror folder as well: the mirror's own real path counts.
  for (const std::string served : {"mirror", "mirror_link"}) {
    SCOPED_TRACE(served);
    const std::string log = served + "_log.txt";
    // Not quiet, because the request log is part of the test.
    const std::string url = StartServe(served, log, false);
    ASSERT_FALSE(url.empty()) << ReadText(dir_ / log);
    httplib::Client client(url);
    const struct {
      std::string path;
      int status;
      const char* file;  // what a 200 must return
    } cases[] = {
        {"/P/readme.txt", 200, "mirror/P/readme.txt"},
        {"/updater.xml", 200, "mirror/updater.xml"},
        {"/P/same.txt", 200, "mirror/P/readme.txt"},
        {"/secret.txt", 404, nullptr},
        {"/P/relative.txt", 404, nullptr},
        {"/out/secret.txt", 404, nullptr},
        {"/P/../../outside/secret.txt", 404, nullptr},
        {"/P/%2e%2e/%2e%2e/outside/secret.txt", 404, nullptr},
        {"/P/no-such.txt", 404, nullptr},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      const auto head = client.Head(c.path.c_str());
      const auto get = client.Get(c.path.c_str());
      ASSERT_TRUE(head && get);
      EXPECT_EQ(head->status, c.status);
      EXPECT_EQ(get->status, c.status);
      if (c.file != nullptr) {
        EXPECT_TRUE(get->body == ReadText(dir_ / c.file));
      } else {
        // The status alone does not show what was sent, so the body of the refusal is searched for
        // the outside file's text.
        EXPECT_EQ(get->body.find("not for the mirror"), std::string::npos);
      }
    }
    // A request path with a terminal escape is logged escaped, and the log line is complete.
    const auto hostile = client.Get("/x%1b%5b2J%c2%9by");
    ASSERT_TRUE(hostile);
    EXPECT_EQ(hostile->status, 404);
    std::string text;
    // The answer may arrive before the log line is written, so the file is read again for up to
    // ten seconds.
    for (int i = 0; i < 400 && text.find("GET /x") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      text = ReadText(dir_ / log);
    }
    EXPECT_NE(text.find("GET /x\\x1b[2J\\u009by 404\n"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find("\xC2\x9B"), std::string::npos);
  }
}

TEST_F(PublishTool, StatusShowsControlCharactersOfAManifestEscaped) {
  // A hostile mirror: a file name, a description and a file to delete that would drive the
  // terminal if printed as they are.
  Write("mirror/updater.xml",
        "<PROJECTS><P><PName Value=\"P\"/>"
        "<FILE SaveName=\"{AppDir}\\e&#27;[2J.txt\" UrlName=\"x\" Hash=\"5\" Size=\"1\" "
        "Info=\"red &#27;[31m text &#x9b;0m &#127;\"/>"
        "<FILE SaveName=\"{AppDir}\\gone&#7;.txt\" AutoDel=\"1\"/>"
        "<PNews Value=\"news &#27;]0;title&#7;\"/></P></PROJECTS>");
  Write("app/gone\a.txt", "old");

  const Result plain = Run({"status", "--mirror", "mirror", "--project", "P", "--app-dir", "app"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  // Checks the output byte by byte: apart from the line break no control character may be left.
  // Bytes from 0x80 up pass here, which is why U+009B is looked for separately below.
  for (const char c : plain.out) {
    // char may be signed, and a byte from 0x80 up would then compare as negative.
    const auto u = static_cast<unsigned char>(c);
    EXPECT_TRUE((u >= 0x20 && u != 0x7F) || c == '\n') << "byte " << static_cast<int>(u);
  }
  EXPECT_EQ(plain.out.find("\xC2\x9B"), std::string::npos);
  EXPECT_NE(plain.out.find("e\\x1b[2J.txt"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("red \\x1b[31m text \\u009b0m \\x7f"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("gone\\x07.txt"), std::string::npos) << plain.out;

  // JSON stays JSON, with the same text in its escapes.
  const Result json =
      Run({"status", "--mirror", "mirror", "--project", "P", "--app-dir", "app", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(json.out.find("\xC2\x9B"), std::string::npos);
  const Json status = JsonParser(json.out).ParseAll();
  // Once parsed, the string has its real ESC again: the escapes belong to the notation, and a
  // program reading the JSON gets the true name.
  EXPECT_EQ(std::get<std::string>(status["files"][0]["file"].value), "e\x1b[2J.txt");
  EXPECT_EQ(std::get<std::string>(status["delete"][0].value),
            fs::absolute(dir_ / "app/gone\a.txt").string());
  EXPECT_NE(json.out.find("red \\u001b[31m text \\u009b0m \\u007f"), std::string::npos) << json.out;
}

// Mistakes in the command line end with exit code 2 before anything is written, and errors in the
// data end with 1. Many cases are a valid publish plus one wrong option, so that the option is
// what gets refused.
TEST_F(PublishTool, BadUsageExitsWithTwoAndTouchesNothing) {
  MakeRelease("rel", 6);
  ASSERT_EQ(Run({"keygen", "--out", "k"}).code, 0);
  // Used by the case that publishes rel/data with an empty prefix, where this file would land on
  // the mirror's own updater.xml. With the default prefix it is an ordinary file of the release.
  Write("rel/data/updater.xml", "<PROJECTS/>");
  // Its being the one file left in the mirror is what "touches nothing" is measured by.
  Write("mirror/keep.txt", "keep");
  const std::vector<std::string> publish = {"publish", "--project", "P", "--from", "rel",
                                            "--mirror", "mirror"};
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = publish;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // They cover missing and unknown commands, options without their partner, prefixes that leave
  // the mirror, a mirror inside the release, numbers out of range and files that do not exist.
  const std::vector<std::string> cases[] = {
      {},
      {"frobnicate"},
      {"publish", "--from", "rel", "--mirror", "mirror"},
      with({"--pack", "zlibMax"}),  // an unencrypted container would be installed packed
      with({"--encrypt"}),          // no password source
      with({"--pack", "eclNone", "--encrypt", "--password-file", "pw.txt"}),
      with({"--pack", "zlibSuper", "--encrypt", "--password-file", "pw.txt"}),
      with({"--encrypt", "--password", "secret"}),  // never on the command line
      with({"--encrypt", "--password-file", "missing.txt"}),
      with({"--level-for", "*.txt=ppmMax"}),  // packing without --encrypt
      with({"--level-for", "*.txt", "--encrypt", "--updater-password"}),
      with({"--url-prefix", "../outside"}),
      with({"--url-prefix", "/abs"}),
      {"publish", "--project", "P", "--from", "rel/data", "--mirror", "mirror", "--url-prefix",
       ""},  // rel/data/updater.xml would replace the manifest
      {"publish", "--project", " P", "--from", "rel", "--mirror", "mirror"},
      {"publish", "--project", "P", "--from", "none", "--mirror", "mirror"},
      {"publish", "--project", "P", "--from", "rel", "--mirror", "rel/inside"},
      {"verify"},
      {"status", "--mirror", "mirror", "--project", "P"},
      {"serve", "mirror", "--port", "70000"},
      with({"--expires-in", "5"}),  // the expiry belongs to a signed manifest
      with({"--sign-key", "k.key", "--expires-in", "0"}),
      {"refresh", "--mirror", "mirror"},
      {"refresh", "--mirror", "mirror", "--sign-key", "k.key", "--expires-in", "0"},
      {"refresh", "--mirror", "mirror", "--sign-key", "k.key", "--expires-in", "36501"},
      // A year at most: an expiry further out lets an old signed manifest be replayed longer.
      {"refresh", "--mirror", "mirror", "--sign-key", "k.key", "--expires-in", "367"},
      with({"--sign-key", "k.key", "--expires-in", "367"}),
      {"refresh", "--mirror", "none", "--sign-key", "k.key"},
      {"refresh", "--mirror", "mirror", "--sign-key", "none.key"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    const Result r = Run(args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err, "");
    EXPECT_EQ(r.err.find("demo pass"), std::string::npos);
    EXPECT_EQ(FilesOf(dir_ / "mirror"), std::vector<std::string>{"keep.txt"});
    // A mirror inside the release would be published as part of the next release; the refusal
    // comes before the folder is made.
    EXPECT_FALSE(fs::exists(dir_ / "rel/inside"));
  }
  // The empty string stands for the tool without a command.
  for (const char* command : {"", "publish", "refresh", "keygen", "verify", "status", "serve"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args;
    if (*command != '\0') args.push_back(command);
    args.push_back("--help");
    const Result r = Run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("Usage"), std::string::npos);
  }
}

// The arguments are right but the data is not. In each case the manifest must stay byte for byte
// and no new body may be left, even if the failure comes when some bodies are already in place.
TEST_F(PublishTool, DataErrorsExitWithOneAndLeaveTheMirrorAsItWas) {
  MakeRelease("rel", 7);
  ASSERT_EQ(Run({"publish", "--project", "P", "--from", "rel", "--mirror", "mirror"}).code, 0);
  const std::string manifest = Manifest();
  const std::vector<std::string> before = FilesOf(dir_ / "mirror");
  Write("rel/readme.txt", "changed");
  // Where deep.txt's body goes, named by its bytes.
  Write("probe.txt", "deep");
  // The digest is taken from a file outside the release, so the test knows the body's folder
  // before deep.txt is published.
  const std::string deep_sha = update::FileSha256(Path("probe.txt"));
  // The folder named by the digest, which the case below occupies with a plain file so that
  // creating it fails.
  const std::string blocked = "mirror/P/_files/" + deep_sha.substr(0, 2) + "/" + deep_sha;
  const struct {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> extra;
    std::string expected;
  } cases[] = {
      {"info names an unknown file", [&] { Write("info.txt", "nope.txt\tx\n"); },
       {"--info-file", "info.txt"}, "nope.txt is not a file of the release"},
      {"info line without a tab", [&] { Write("info.txt", "readme.txt x\n"); },
       {"--info-file", "info.txt"}, "info.txt line 1"},
      {"backslash in a file name", [&] { Write("rel/bad\\name.txt", "x"); }, {}, "backslash"},
      // A file cannot go where the mirror has a file in place of its folder: fails while the
      // bodies go in place, after others went.
      {"blocked target",
       [&] {
         // Takes away the trouble of the case before, which would stop the publish earlier, before
         // a body is placed.
         fs::remove(dir_ / "rel/bad\\name.txt");
         Write("rel/zz/deep.txt", "deep");
         Write(blocked, "a file where a folder must go");
       },
       {}, "zz/deep.txt: "},
  };
  std::vector<std::string> expected_files = before;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    if (std::string(c.name) == "blocked target") {
      // The blocking file is the test's own and stays; substr(7) drops "mirror/" to match the
      // names that FilesOf gives.
      expected_files.push_back(blocked.substr(7));
      std::sort(expected_files.begin(), expected_files.end());
    }
    std::vector<std::string> args = {"publish", "--project", "P", "--from", "rel", "--mirror",
                                     "mirror"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Result r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    EXPECT_EQ(Manifest(), manifest);
    // In the blocked case the changed readme.txt got a new body as well. The list without it shows
    // that bodies placed before the failure are taken away again.
    EXPECT_EQ(FilesOf(dir_ / "mirror"), expected_files);
    EXPECT_NE(ReadText(Served("P", "readme.txt")), "changed");
  }
  // A manifest that cannot be edited is never overwritten, and no file is touched for it.
  fs::remove(dir_ / blocked);
  expected_files.erase(
      std::find(expected_files.begin(), expected_files.end(), blocked.substr(7)));
  // Malformed XML, another root and a byte that is not UTF-8, the same kinds that the manifest
  // editor refuses.
  for (const std::string bad : {"<PROJECTS><broken></PROJECTS>", "<OTHER><PName/></OTHER>",
                                "<PROJECTS>\xFF</PROJECTS>"}) {
    SCOPED_TRACE(bad);
    Write("mirror/updater.xml", bad);
    const Result r = Run({"publish", "--project", "P", "--from", "rel", "--mirror", "mirror"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("updater.xml"), std::string::npos) << r.err;
    EXPECT_EQ(Manifest(), bad);
    EXPECT_EQ(FilesOf(dir_ / "mirror"), expected_files);
    EXPECT_NE(ReadText(dir_ / "mirror/P/readme.txt"), "changed");
  }
}

}  // namespace

// --- Patches -------------------------------------------------------------------------------

namespace {

// An edit of a few bytes every `step` bytes, as a minor release changes a program.
std::string Edited(std::string data, std::size_t step, char mark) {
  // The first edit is at step / 2, and four bytes are overwritten with four marks, so the length
  // stays the same. For 1,700,000 bytes and a step of 100,000 that makes 17 edits, at 50,000,
  // 150,000 and so on up to 1,650,000.
  for (std::size_t at = step / 2; at + 4 < data.size(); at += step) data.replace(at, 4, 4, mark);
  return data;
}

// Lists what the mirror keeps for patching: earlier versions and the patches themselves. Tests
// count the result to see the store grow and shrink. A mirror that does not exist gives an empty
// list.
std::vector<std::string> StoreOf(const fs::path& mirror) {
  std::vector<std::string> found;
  if (!fs::exists(mirror)) return found;
  for (const auto& f : FilesOf(mirror)) {
    const std::string name = fs::path(f).filename().string();
    // Patches lie among the other bodies and are told apart by name: eight characters, a dash and
    // eight more, such as 00000000-11111111, which makes 17 with the dash at index 8.
    const bool patch = f.find("_files/") != std::string::npos && name.size() == 17 && name[8] == '-';
    if (f.find("_history/") != std::string::npos || f.find("_patches/") != std::string::npos ||
        patch)
      found.push_back(f);
  }
  return found;
}

}  // namespace

// Publishes a series of slightly changed libraries and follows the patches through it: offered
// newest base first, checked by `verify`, announced by `status`, and dropped when fewer are asked
// for. It is done once with copies and once with encrypted containers.
TEST_F(PublishTool, PatchesFromEarlierReleasesAreOfferedCheckedAndKeptNoLongerThanAsked) {
  const std::string lib1 = Data(1'700'000, 21);
  // Each version is an edit of the one before, so lib3 carries both sets of changes and differs
  // from lib1 by more than from lib2.
  const std::string lib2 = Edited(lib1, 100'000, 'x'), lib3 = Edited(lib2, 70'000, 'y');
  const struct {
    const char* name;
    std::vector<std::string> form;
  } forms[] = {
      {"copies", {}},
      {"encrypted containers", {"--encrypt", "--password-file", "pw.txt"}},
  };
  ASSERT_EQ(Run({"keygen", "--out", "k"}).code, 0);
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    fs::remove_all(dir_ / "mirror");
    const auto publish = [&](const std::string& lib, const std::string& readme,
                             std::vector<std::string> extra = {}) {
      // Starts the release folder anew, so it holds exactly two files: bin/lib.so at index 0 and
      // readme.txt at index 1.
      fs::remove_all(dir_ / "rel");
      Write("rel/bin/lib.so", lib);
      Write("rel/readme.txt", readme);
      std::vector<std::string> args = {"publish", "--project", "P", "--from", "rel",
                                       "--mirror", "mirror"};
      args.insert(args.end(), form.form.begin(), form.form.end());
      args.insert(args.end(), extra.begin(), extra.end());
      return Run(args);
    };
    // Returns a copy of the entry, since the manifest it comes from ends with the lambda.
    const auto lib_entry = [&] {
      const update::Manifest manifest(Manifest());
      return manifest.Find("P")->files.at(0);
    };
    std::vector<std::string> verify = {"verify", "--mirror", "mirror"};
    if (!form.form.empty()) verify.insert(verify.end(), {"--password-file", "pw.txt"});

    ASSERT_EQ(publish(lib1, "one").code, 0);
    EXPECT_TRUE(lib_entry().patches.empty()) << "nothing earlier to patch from";

    const Result second = publish(lib2, "two");
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_NE(second.out.find("patches: 1 offered"), std::string::npos) << second.out;
    update::FileEntry lib = lib_entry();
    ASSERT_EQ(lib.patches.size(), 1u);
    EXPECT_EQ(lib.patches[0].BaseHash, Fingerprint(lib1));
    // Less than a twentieth of the full download, so it would fail if the patch held much of the
    // file again.
    EXPECT_LT(lib.patches[0].Size * 20, lib.Size) << "a few edits cost a small part of the file";
    EXPECT_EQ(lib.patches[0].UrlSHA256.size(), 64u);
    EXPECT_TRUE(lib.patches[0].BaseSHA256.empty()) << "only a signed manifest names the base's";
    // A tiny file's patch is no smaller than the file: it is not offered.
    const update::Manifest second_manifest(Manifest());
    EXPECT_TRUE(second_manifest.Find("P")->files.at(1).patches.empty());
    const Result checked = Run(verify);
    EXPECT_EQ(checked.code, 0) << checked.err;

    ASSERT_EQ(publish(lib3, "three").code, 0);
    lib = lib_entry();
    ASSERT_EQ(lib.patches.size(), 2u) << "from the release before and the one before that";
    EXPECT_EQ(lib.patches[0].BaseHash, Fingerprint(lib2));
    // lib1 is two releases back, and its patch leads straight to lib3, so a client needs one patch
    // and not a chain.
    EXPECT_EQ(lib.patches[1].BaseHash, Fingerprint(lib1));
    EXPECT_EQ(Run(verify).code, 0);

    // Signed, the patches name the digest of the version they start from, and still check.
    ASSERT_EQ(publish(lib3, "three", {"--sign-key", "k.key"}).code, 0);
    for (const update::PatchEntry& p : lib_entry().patches)
      EXPECT_EQ(p.BaseSHA256.size(), 64u) << p.UrlName;
    EXPECT_EQ(lib_entry().patches.size(), 2u) << "an unchanged file keeps its patches";
    EXPECT_EQ(Run(verify).code, 0);

    // An installed copy of release 1: status says its lib.so comes as a patch.
    fs::remove_all(dir_ / "app");
    Write("app/bin/lib.so", lib1);
    Write("app/readme.txt", "one");
    const Result status = Run({"status", "--mirror", "mirror", "--project", "P", "--app-dir",
                               "app", "--json"});
    ASSERT_EQ(status.code, 0) << status.err;
    const Json json = JsonParser(status.out).ParseAll();
    ASSERT_EQ(json["files"].Size(), 2u) << status.out;
    EXPECT_TRUE(std::get<bool>(json["files"][0]["patch"].value));
    // `lib` still holds the entry from the third release. patches[1] is the one that starts from
    // lib1, the version installed here, and the signed publish since then kept the patches.
    EXPECT_EQ(json["files"][0]["fetch"].Number(), static_cast<double>(lib.patches[1].Size));
    // Its content changed from "one" to "three", but no patch was offered for so small a file, so
    // it is fetched whole.
    EXPECT_FALSE(std::get<bool>(json["files"][1]["patch"].value));

    // A damaged patch and a damaged stored version are both found.
    const std::string patch_file = "mirror/" + *manifest::DecodeUrlPath(lib.patches[0].UrlName);
    const std::string kept = ReadText(dir_ / patch_file);
    std::string broken = kept;
    // Turns over one bit in the middle: the size stays right, so the content has to be checked to
    // notice it.
    broken[broken.size() / 2] ^= 1;
    Write(patch_file, broken);
    Result bad = Run(verify);
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.err.find("patch from"), std::string::npos) << bad.err;
    Write(patch_file, kept);
    EXPECT_EQ(Run(verify).code, 0);

    // Fewer versions asked for: the store forgets the rest (at once without a grace period).
    ASSERT_EQ(publish(Edited(lib3, 50'000, 'z'), "four", {"--deltas", "1", "--keep-days", "0"}).code, 0);
    EXPECT_EQ(lib_entry().patches.size(), 1u);
    // One patch and the earlier version it starts from.
    EXPECT_EQ(StoreOf(dir_ / "mirror").size(), 2u) << testing::PrintToString(StoreOf(dir_ / "mirror"));
    EXPECT_EQ(Run(verify).code, 0);
    // None: no patches, and the store is gone.
    ASSERT_EQ(publish(lib1, "five", {"--deltas", "0", "--keep-days", "0"}).code, 0);
    EXPECT_TRUE(lib_entry().patches.empty());
    EXPECT_TRUE(StoreOf(dir_ / "mirror").empty());
    EXPECT_FALSE(fs::exists(dir_ / "mirror/P/_history"));
  }
}

// Takes a published patch through the real update engine from a local server into an installed
// folder. After that it checks that a release may not bring a folder with the store's own name.
TEST_F(PublishTool, TheUpdaterInstallsAPublishedPatchAndAReleaseCannotTakeTheStoresPlace) {
  const std::string lib1 = Data(900'000, 31), lib2 = Edited(lib1, 60'000, 'q');
  Write("rel/bin/lib.so", lib1);
  // Packed with the updater's built-in password, because the engine below is given no other.
  const std::vector<std::string> pack = {"--pack", "bzipNormal", "--encrypt", "--updater-password"};
  std::vector<std::string> args = {"publish", "--project", "P", "--from", "rel", "--mirror", "mirror"};
  args.insert(args.end(), pack.begin(), pack.end());
  ASSERT_EQ(Run(args).code, 0);
  Write("rel/bin/lib.so", lib2);
  ASSERT_EQ(Run(args).code, 0);

  const std::string url = StartServe("mirror", "serve_err.txt");
  ASSERT_FALSE(url.empty());
  Write("app/bin/lib.so", lib1);
  // Names the installed project, which must be the one published, for the engine to find it in the
  // manifest.
  Write("app/Settings/Settings.ini", "[UPDATER]\nPName=P\n");
  support::NullSink view;
  update::EngineConfig config;
  config.app_dir = Path("app") + "/";
  config.exe_path = config.app_dir + "autoupdater";
  // The same server stands in for all three mirrors, so the result does not depend on which one is
  // picked.
  config.server.mirrors = {url + "/", url + "/", url + "/"};
  config.server.log_file = config.app_dir + "transfers.log";
  // The configuration is moved in, so its fields have to be complete here and must not be used
  // afterwards.
  update::Engine engine(view, std::move(config));
  engine.SetSettings(std::make_unique<update::Settings>(Path("app") + "/"));
  engine.SetSelectedVersion("P");
  ASSERT_TRUE(engine.CheckUpdate());
  engine.RunUpdate();
  EXPECT_TRUE(ReadText(dir_ / "app/bin/lib.so") == lib2);
  // Equal bytes would also result from a full download; the log is what shows that the patch was
  // used.
  EXPECT_NE(ReadText(dir_ / "app/transfers.log").find("patched"), std::string::npos)
      << ReadText(dir_ / "app/transfers.log");

  Write("rel/_patches/x.bin", "mine");
  const Result refused = Run(args);
  EXPECT_EQ(refused.code, 2);
  EXPECT_NE(refused.err.find("_patches/"), std::string::npos) << refused.err;
}

// --- A mirror others have put things into ---------------------------------------------------

namespace {

// Every file below `folder` with its content, links shown as "-> target" and not followed.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  // Two snapshots compare equal when the names, contents and link targets are equal. Folders
  // without files do not appear.
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = it->path().lexically_relative(folder).generic_string();
    // Asked first, because is_regular_file follows a link and would record the content of the file
    // behind it.
    if (it->is_symlink())
      files[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      files[rel] = ReadText(it->path());
  }
  return files;
}

}  // namespace

// Puts a link at each place where the publisher would write, rename or clean up. The publish must
// refuse before its first change, which is shown by equal snapshots of the mirror and of the
// folder the link leads to.
TEST_F(PublishTool, LinksInTheMirrorAreRefusedAndWhatTheyLeadToStaysUntouched) {
  const std::string lib1 = Data(300'000, 41), lib2 = Edited(lib1, 30'000, 'l');
  const auto publish = [&](const std::string& lib, std::vector<std::string> extra = {}) {
    Write("rel/bin/lib.so", lib);
    Write("rel/readme.txt", "read me");
    std::vector<std::string> args = {"publish", "--project", "P", "--from", "rel",
                                     "--mirror", "mirror"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  };
  ASSERT_EQ(Run({"keygen", "--out", "k"}).code, 0);
  // Another user's folder, with files of the names the store gives and of others.
  const auto make_victim = [&] {
    // Made anew for each case. The names under bin/lib.so look like stored versions and patches,
    // so a clean-up that followed a link would take them for its own and delete them.
    fs::remove_all(dir_ / "victim");
    Write("victim/notes.txt", "mine");
    Write("victim/bin/lib.so/00000000", "store-like");
    Write("victim/bin/lib.so/00000000-11111111", "store-like");
    Write("victim/lib.so/00000000", "store-like");
  };
  const struct {
    const char* name;
    std::string link;  // below the mirror, leading to the victim's folder or file
    std::string target;
    std::vector<std::string> extra;
  } cases[] = {
      {"history root", "P/_history", "victim", {}},
      {"patch root", "P/_patches", "victim", {"--deltas", "0"}},
      {"store folder on the way", "P/_history/bin", "victim/bin", {}},
      {"the project's folder", "P", "victim", {}},
      {"manifest's work file", "updater.xml.tmp", "victim/notes.txt", {}},
      {"signature's work file", "updater.xml.sig.tmp", "victim/notes.txt", {"--sign-key", "k.key"}},
      {"bodies root", "P/_files", "victim", {}},
      {"a file's work file", "P/_files/1.publishing", "victim/notes.txt", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "mirror");
    ASSERT_EQ(publish(lib1).code, 0);
    make_victim();
    const fs::path link = dir_ / "mirror" / c.link;
    // symlink_status looks at the place itself. It is a real folder when the first publish created
    // it, and then it has to make way for the link.
    if (fs::is_directory(fs::symlink_status(link))) {
      // The project's own folder moves away; its files stay reachable through the link.
      fs::rename(link, dir_ / "moved");
      // The files are copied to where the link will lead, so the manifest's bodies can still be
      // found and the refusal is due to the link, not to missing files.
      fs::copy(dir_ / "moved", dir_ / c.target, fs::copy_options::recursive |
                                                   fs::copy_options::overwrite_existing);
    }
    fs::create_directories(link.parent_path());
    fs::create_symlink(dir_ / c.target, link);
    // Taken after the set-up, so that only the refused publish can make a difference.
    const std::map<std::string, std::string> victim = Snapshot(dir_ / "victim");
    const std::map<std::string, std::string> mirror = Snapshot(dir_ / "mirror");

    const Result r = publish(lib2, c.extra);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.err.find(link.string() + " is a symbolic link"), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(dir_ / "victim"), victim) << "nothing of the victim's changed";
    EXPECT_EQ(Snapshot(dir_ / "mirror"), mirror) << "refused before anything was written";
    fs::remove_all(dir_ / "moved");
  }

  // A regular file left by an interrupted publish is only in the way of nothing, and what the
  // store did not make stays in it.
  fs::remove_all(dir_ / "mirror");
  ASSERT_EQ(publish(lib1).code, 0);
  ASSERT_EQ(publish(lib2).code, 0);
  ASSERT_EQ(StoreOf(dir_ / "mirror").size(), 2u);
  Write("mirror/updater.xml.tmp", "left over");
  // 0 is a work name this release of two files may use itself, 7 is one it has no use for; both
  // must be gone after the publish.
  Write("mirror/P/_files/0.publishing", "left over");
  Write("mirror/P/_files/7.publishing", "left over");
  Write("mirror/P/_history/bin/lib.so/notes.txt", "the admin's");
  // Back to the first library without patches and without a grace period, so the store has to
  // empty itself at once around the foreign notes.txt.
  const Result r = publish(lib1, {"--deltas", "0", "--keep-days", "0"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(StoreOf(dir_ / "mirror"), std::vector<std::string>{"P/_history/bin/lib.so/notes.txt"});
  EXPECT_FALSE(fs::exists(dir_ / "mirror/updater.xml.tmp"));
  EXPECT_FALSE(fs::exists(dir_ / "mirror/P/_files/0.publishing"));
  EXPECT_FALSE(fs::exists(dir_ / "mirror/P/_files/7.publishing"));
  EXPECT_EQ(ReadText(Served("P", "bin/lib.so")), lib1);
}

// Two projects must not use the same folder, one inside the other, or a file where the other has a
// folder, because the clean-up of one could then remove files of the other. Refusals name the
// project in the way and write nothing.
TEST_F(PublishTool, ProjectsThatWouldShareAFolderOrAFileAreRefusedAndLeftAsTheyWere) {
  const std::string lib1 = Data(300'000, 51);
  Write("rel/bin/lib.so", lib1);
  Write("rel/readme.txt", "viewer");
  const std::vector<std::string> viewer = {"publish", "--project", "Viewer 1.x", "--from", "rel",
                                           "--mirror", "mirror"};
  ASSERT_EQ(Run(viewer).code, 0);
  Write("rel/bin/lib.so", Edited(lib1, 30'000, 'v'));
  ASSERT_EQ(Run(viewer).code, 0);
  ASSERT_EQ(StoreOf(dir_ / "mirror").size(), 2u) << "the store holds a patch and its base";

  Write("other/readme.txt", "other");
  // Published with an empty prefix, this file would need the name Viewer_1.x at the mirror's top,
  // where the viewer's folder already is.
  Write("clash/Viewer_1.x", "a file where the viewer's folder is");
  Write("top/bin/lib.so", "another library");
  const auto other = [](const std::string& project, const std::string& from,
                        std::vector<std::string> extra) {
    std::vector<std::string> args = {"publish", "--project", project, "--from", from,
                                     "--mirror", "mirror"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // The default folder is the project's name with the blank turned into an underscore, so "Viewer
  // 1.x" and "Viewer_1.x" meet in one folder. Names that differ in case alone are refused as well,
  // since some file systems treat them as one.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {"one default folder for both names", other("Viewer_1.x", "other", {}),
       "'Viewer_1.x' would use Viewer_1.x/ in the mirror, but project 'Viewer 1.x' "},
      {"the same folder but for case", other("viewer 1.x", "other", {}), "viewer_1.x/"},
      {"a folder inside the other's", other("Q", "other", {"--url-prefix", "Viewer_1.x/extra"}),
       "project 'Viewer 1.x' "},
      {"a folder around the other's", other("Q", "other", {"--url-prefix", "nest"}),
       "but project 'Inner' keeps its files in nest/inner/"},
      {"a file where the other's folder is", other("Q", "clash", {"--url-prefix", ""}),
       "'Q' would use Viewer_1.x in the mirror"},
  };
  // Has to be there before the snapshot: its folder nest/inner lies inside the "nest" that one of
  // the cases asks for.
  ASSERT_EQ(Run(other("Inner", "other", {"--url-prefix", "nest/inner"})).code, 0);
  const std::map<std::string, std::string> before = Snapshot(dir_ / "mirror");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = Run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(dir_ / "mirror"), before) << "nothing written";
  }

  // A folder of its own, even at the mirror's top, is fine, and leaves the viewer as it was.
  ASSERT_EQ(Run(other("Viewer_1.x", "other", {"--url-prefix", "viewer-underscore"})).code, 0);
  const Result top = Run(other("Top", "top", {"--url-prefix", ""}));
  ASSERT_EQ(top.code, 0) << top.err;
  // Cleans out Top's own store. Top's folder is the whole mirror, so the viewer's store lies below
  // it and must not be taken for Top's.
  ASSERT_EQ(Run(other("Top", "top", {"--url-prefix", "", "--deltas", "0"})).code, 0);
  const std::map<std::string, std::string> after = Snapshot(dir_ / "mirror");
  for (const auto& [path, content] : before) {
    // Only the viewer's files are compared: the manifest and the other projects' folders have
    // changed by now.
    if (path.rfind("Viewer_1.x/", 0) == 0) {
      EXPECT_TRUE(after.count(path) && after.at(path) == content) << path;
    }
  }
  const update::Manifest manifest(Manifest());
  ASSERT_NE(manifest.Find("Viewer 1.x"), nullptr);
  EXPECT_EQ(manifest.Find("Viewer 1.x")->files.at(0).patches.size(), 1u);
  EXPECT_EQ(Run({"verify", "--mirror", "mirror"}).code, 0);
}

// With --public-key, `verify` also checks what an updater holding that key would: the signature,
// the Serial and the expiry. The signature cases break the match, while the others sign the
// altered manifest again, so the root attribute is the one thing wrong.
TEST_F(PublishTool, VerifyWithThePublicKeyChecksWhatAnUpdaterWithItWouldRefuse) {
  MakeRelease("rel", 12);
  ASSERT_EQ(Run({"keygen", "--out", "k"}).code, 0);
  ASSERT_EQ(Run({"keygen", "--out", "other"}).code, 0);
  ASSERT_EQ(Run({"publish", "--project", "P", "--from", "rel", "--mirror", "good", "--sign-key",
                 "k.key", "--expires-in", "30"})
                .code,
            0);
  const std::string key_text = update::Trim(ReadText(dir_ / "k.pub"));
  // The option takes the name of a key file or the key itself.
  for (const std::string& key : {std::string("k.pub"), key_text}) {
    SCOPED_TRACE(key);
    const Result r = Run({"verify", "--mirror", "good", "--public-key", key});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("good/updater.xml: Serial "), std::string::npos) << r.out;
    // 30 days from the signing, a moment ago.
    EXPECT_TRUE(r.out.find(", in 29 days 23 hours\n") != std::string::npos ||
                r.out.find(", in 30 days 0 hours\n") != std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("all sound"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  const Result unchecked = Run({"verify", "--mirror", "good"});
  EXPECT_EQ(unchecked.code, 0);
  // Without a key the mirror still passes, but the signature beside the manifest is reported as
  // not checked.
  EXPECT_NE(unchecked.err.find("updater.xml.sig was not checked"), std::string::npos);

  // The manifest with its root tag made of `attributes`, signed again by k.
  const auto resigned = [&](const std::string& attributes) {
    return [&, attributes](const fs::path& m) {
      const RootSplit root = SplitAtRoot(ReadText(m / "updater.xml"));
      const std::string text = root.before + "<PROJECTS" + attributes + ">" + root.after;
      tools_test::WriteText(m / "updater.xml", text);
      // Signed after the edit and over the edited text, so the signature holds and the check goes
      // on to the root's attributes.
      tools_test::WriteText(m / "updater.xml.sig",
                            update::SignManifest(text, update::Trim(ReadText(dir_ / "k.key"))));
    };
  };
  const auto at = [](std::int64_t seconds_from_now) {
    return update::FormatUtcTime(NowSeconds() + seconds_from_now);
  };
  // Two days and a minute ago: the age is given in whole hours, so the spare minute cannot be seen
  // and "2 days 0 hours" holds while the test runs.
  const std::string past = at(-2 * kDay - 60), tomorrow = at(kDay);
  const struct {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::string key;
    std::string expected;
  } cases[] = {
      {"another key", [](const fs::path&) {}, "other.pub",
       "bad/updater.xml.sig: the manifest signature does not match"},
      {"appended bytes", [](const fs::path& m) { std::ofstream(m / "updater.xml", std::ios::app) << "\n"; },
       "k.pub", "the manifest signature does not match"},
      {"missing signature", [](const fs::path& m) { fs::remove(m / "updater.xml.sig"); }, "k.pub",
       "bad/updater.xml.sig is missing: updaters with this public key refuse the manifest"},
      {"expired", resigned(" Serial=\"5\" Expires=\"" + past + "\""), "k.pub",
       "bad/updater.xml: expired at " + past + ", 2 days 0 hours ago"},
      {"no Serial", resigned(" Expires=\"" + tomorrow + "\""), "k.pub",
       "bad/updater.xml: PROJECTS has no Serial"},
      {"no Expires", resigned(" Serial=\"5\""), "k.pub", "bad/updater.xml: PROJECTS has no Expires"},
      {"Expires not a time", resigned(" Serial=\"5\" Expires=\"soon\""), "k.pub",
       "PROJECTS has no Expires"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "bad");
    fs::copy(dir_ / "good", dir_ / "bad", fs::copy_options::recursive);
    c.change(dir_ / "bad");
    const Result r = Run({"verify", "--mirror", "bad", "--public-key", c.key});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" problem(s) in bad/updater.xml"), std::string::npos) << r.err;
  }

  // Close to the end it still passes, with a warning.
  fs::remove_all(dir_ / "bad");
  fs::copy(dir_ / "good", dir_ / "bad", fs::copy_options::recursive);
  // The two spare minutes keep the remaining time from falling to "1 days 23 hours" before
  // `verify` runs. The function that resigned returns is called right here on the copy.
  resigned(" Serial=\"5\" Expires=\"" + at(2 * kDay + 120) + "\"")(dir_ / "bad");
  const Result soon = Run({"verify", "--mirror", "bad", "--public-key", "k.pub"});
  // The warning does not change the exit code: the mirror is still good.
  EXPECT_EQ(soon.code, 0) << soon.err;
  EXPECT_NE(soon.out.find(", in 2 days 0 hours"), std::string::npos) << soon.out;
  EXPECT_NE(soon.err.find("warning: bad/updater.xml expires in 2 days 0 hours"), std::string::npos)
      << soon.err;

  // A key that is none is a usage error.
  for (const std::string key : {"missing.pub", "AAAA"}) {
    SCOPED_TRACE(key);
    const Result r = Run({"verify", "--mirror", "good", "--public-key", key});
    // "AAAA" is proper base64 but decodes to three bytes, which is no key. Exit code 2 sets a
    // wrong option apart from a mirror that fails the check, which gives 1.
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("--public-key"), std::string::npos) << r.err;
  }
}
