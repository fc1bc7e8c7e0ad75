/*
 * Runs whole updates against a local test mirror and a temporary application folder, then tests
 * the restart script that finishes a self-update. A test in the fixture writes the installed
 * files, calls Publish to serve the new ones and build the engine, lets CheckUpdate fill the rows
 * and RunUpdate fetch and install. It then compares the folder, what the recording sink saw and
 * the mirror's request counts. The engine is null until Publish has run, so nothing may touch it
 * earlier. Cancels and clicks in mid-run come through the sink's on_pump callback, which runs
 * inside RunUpdate. The last tests check the batch text, and on POSIX run the shell script against
 * a real process.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#endif
#include <cstdlib>

#include "container/ECLStreams.h"
#include "platform/platform.h"
#include "update/update.h"
#include "update_support.h"

namespace {

using namespace update;
using namespace update::testing_support;

// A mirror with new versions of files, a manifest listing them, and an installed folder.
class Runs : public ::testing::Test {
 protected:
  // Hash is taken from new_content but Size from the body really served. A served text that
  // differs therefore passes for the right length and fails only on its checksum, unless it is a
  // container that unpacks to new_content.
  struct File {
    std::string save_name;  // below {AppDir}, with backslashes
    std::string new_content;
    // Empty means "not set", so an empty body cannot be served through this field.
    std::string served;  // what the mirror answers (default: new_content)
    // The manifest still lists the file with the Hash and Size it would have had.
    bool missing = false;  // the mirror answers 404
  };

  // Makes the manifest, the mirror and the engine from one list. exe_name decides which entry is a
  // self-update: the one whose target is the running program's own path. Ticks and installed files
  // can still be changed afterwards, since nothing is compared before CheckUpdate.
  void Publish(const std::vector<File>& files, const std::string& exe_name = "autoupdater") {
    ProjectSpec project{"V", {}, "news"};
    for (const File& f : files) {
      // (Appended: GCC 12 warns falsely of an overlapping copy for "f" + to_string.)
      std::string url = "f";
      // The number is the count of entries so far, so the first file is "/f0" and the second
      // "/f1". The tests count requests by these names, which makes the order of the list matter.
      url += std::to_string(project.files.size());
      const std::string body = f.served.empty() ? f.new_content : f.served;
      if (f.missing)
        server.On("/" + url, [](const httplib::Request&, httplib::Response& r) { r.status = 404; });
      else
        server.Serve("/" + url, body);
      project.files.push_back({"{AppDir}\\" + f.save_name, url, std::to_string(Crc(f.new_content)),
                               std::to_string(body.size())});
    }
    server.Serve("/updater.xml", ManifestXml({project}));
    server.Start();
    EngineConfig config;
    config.app_dir = app.Dir();
    config.exe_path = app.Dir() + exe_name;
    // All three mirrors are the same server, so its counts cover every mirror the engine turns to.
    config.server.mirrors = {server.Url("/"), server.Url("/"), server.Url("/")};
    config.limits = TestLimits();
    // Records the call instead of launching anything; a self-update test would otherwise start a
    // real script.
    config.start_script = [this](const std::string& script, const std::string& folder) {
      started_scripts.push_back(script + " in " + folder);
    };
    engine = std::make_unique<Engine>(view, std::move(config));
    engine->SetSettings(std::make_unique<Settings>(app.Dir()));
    // Must equal the project name given in the manifest above.
    engine->SetSelectedVersion("V");
  }
  // One status per row in list order. Files found current by the check have no row, so an index
  // here can differ from the one in Publish's list.
  std::vector<std::string> Statuses() const {
    std::vector<std::string> out;
    for (const auto& row : view.rows) out.push_back(row.status);
    return out;
  }

  TestServer server;
  TempFolder app;
  RecordingSink view;
  // Declared after the server, the folder and the sink, so it is destroyed before them.
  std::unique_ptr<Engine> engine;
  std::vector<std::string> started_scripts;
};

// Covers four states in one run: current (no row), outdated but unticked, outdated and ticked, and
// not installed at all. That is why four published files give three rows.
TEST_F(Runs, OnlyOutdatedCheckedFilesAreInstalledAndFoldersAreMade) {
  app.Write("a/current.dat", "current");
  app.Write("b/unchecked.dat", "old b");
  app.Write("c/d/outdated.dat", "old c");
  Publish({{"a\\current.dat", "current"},
           {"b\\unchecked.dat", "new b"},
           {"c\\d\\outdated.dat", "new c"},
           {"e\\fresh.dat", "brand new"}});
  // Stored before the check, because the rows take their ticks from the settings at that point.
  engine->settings().WriteTick("unchecked.dat", false);
  fs::remove_all(app.Path("a"));
  app.Write("a/current.dat", "current");
  ASSERT_TRUE(engine->CheckUpdate());
  ASSERT_EQ(view.rows.size(), 3u);
  engine->RunUpdate();

  EXPECT_EQ(app.Read("a/current.dat"), "current");
  EXPECT_EQ(app.Read("b/unchecked.dat"), "old b");
  EXPECT_EQ(app.Read("c/d/outdated.dat"), "new c");
  EXPECT_EQ(app.Read("e/fresh.dat"), "brand new") << "its folder was made";
  // f0 is already current and f1 is unticked, so neither may cost a download.
  EXPECT_EQ(server.Requests("GET", "/f0"), 0);
  EXPECT_EQ(server.Requests("GET", "/f1"), 0);
  EXPECT_EQ(view.text, "The ticked files have been installed; skipped: b/unchecked.dat")
      << "not \"All updates\" while an unticked file stays old";
  EXPECT_EQ(view.caption, "Autoupdater");
  EXPECT_EQ(view.button, "OK");
  EXPECT_FALSE(engine->InstallPending());
  EXPECT_FALSE(engine->Busy());
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"", "OK", "OK"}))
      << "the list keeps what was installed until the next check";
  // The gauges stay full after a run that went all the way.
  EXPECT_EQ(view.gauge[0][0], view.gauge[0][1]);
  EXPECT_EQ(view.gauge[1][0], view.gauge[1][1]);
  // Without this the two equalities above would also hold for gauges that were never moved from 0.
  EXPECT_GT(view.gauge[1][0], 0);
  EXPECT_TRUE(view.version_enabled);
  EXPECT_EQ(app.Entries(), (std::vector<std::string>{"Settings", "Settings/Settings.ini", "a",
                                                     "a/current.dat", "b", "b/unchecked.dat", "c",
                                                     "c/d", "c/d/outdated.dat", "e",
                                                     "e/fresh.dat"}))
      << "no temporary file is left";

  // The button now reads OK: a run has nothing to do and touches nothing.
  EXPECT_FALSE(engine->InstallPending());
  // Neither a second end-of-run event nor a second request for f2 may follow, which shows the call
  // returned before doing any work.
  engine->RunUpdate();
  EXPECT_EQ(view.runs.size(), 1u);
  EXPECT_EQ(server.Requests("GET", "/f2"), 1);
}

// Permission bits and the umask are POSIX's; Windows files have an access list instead.
#ifndef _WIN32
TEST_F(Runs, ReplacedFilesKeepTheirPermissionsAndNewOnesGetTheUsual) {
  // Mode 0750 has execute bits, which a freshly created data file never gets, so keeping it proves
  // the old file's mode was carried over.
  app.Write("tool", "old tool");
  fs::permissions(app.Path("tool"), fs::perms(0750));
  Publish({{"tool", "new tool"}, {"new.dat", "new data"}});
  ASSERT_TRUE(engine->CheckUpdate());
  engine->RunUpdate();
  ASSERT_EQ(app.Read("tool"), "new tool");
  EXPECT_EQ(fs::status(app.Path("tool")).permissions(), fs::perms(0750))
      << "an updated program stays executable";
  // The umask can only be read by setting it, so it is cleared for a moment and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a umask of 022, for example, this expects 0644.
  EXPECT_EQ(fs::status(app.Path("new.dat")).permissions(), fs::perms(0666 & ~mask));
}
#endif

TEST_F(Runs, FilesInUseAreReportedAndNothingIsReplaced) {
  app.Write("one.dll", "old one");
  app.Write("two.dll", "old two");
  app.Write("three.dll", "old three");
  Publish({{"one.dll", "new one"}, {"two.dll", "new two"}, {"three.dll", "new three"}});
  ASSERT_TRUE(engine->CheckUpdate());
  {
    // The holders keep two of the three files in use until the block closes. The second run below
    // succeeds only because they are gone by then.
    Holder one(app.Path("one.dll"));
    Holder three(app.Path("three.dll"));
    engine->RunUpdate();
  }
  EXPECT_EQ(view.text,
            "one.dll: error, file(s) already in use\n"
            "three.dll: error, file(s) already in use\n"
            "Nothing was changed; not ready: one.dll (the file is in use); three.dll (the file "
            "is in use)\n"
            "Close the programs that use these files and press Update again.")
      << "the pane is cleared once, before the first in-use line";
  // The free file waits, fetched and checked, until the release can go in whole.
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"Error", "Ready", "Error"}));
  EXPECT_EQ(app.Read("one.dll"), "old one");
  EXPECT_EQ(app.Read("two.dll"), "old two");
  EXPECT_EQ(view.button, "Update");
  // A run that changed nothing leaves the selection standing, so the next press needs no new
  // check.
  EXPECT_TRUE(engine->InstallPending());
  EXPECT_TRUE(engine->AutoCheckPaused());
  // A second press runs again over the same selection.
  engine->RunUpdate();
  EXPECT_EQ(app.Read("one.dll"), "new one");
  EXPECT_EQ(view.text, "All updates have been installed");
}

// Three outcomes side by side: a page served in place of the library, a 404, and a good file that
// must wait because the other two failed.
TEST_F(Runs, BadDownloadsAreRefusedAndCountAsErrors) {
  app.Write("page.dll", "old page");
  app.Write("lost.dll", "old lost");
  app.Write("good.dll", "old good");
  Publish({{"page.dll", "the real library", "<html>Service unavailable</html>"},
           {"lost.dll", "new lost", "", true},
           {"good.dll", "new good"}});
  ASSERT_TRUE(engine->CheckUpdate());
  engine->RunUpdate();
  EXPECT_EQ(app.Read("page.dll"), "old page") << "an error page is never installed";
  EXPECT_EQ(app.Read("lost.dll"), "old lost");
  EXPECT_EQ(app.Read("good.dll"), "old good") << "a release goes in whole or not at all";
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"Error", "Error", "Ready"}));
  // Only the text before the first bracket is compared here. The reason for lost.dll is left open
  // below, as just its name and the opening bracket are looked for.
  EXPECT_EQ(view.text.substr(0, view.text.find('(')),
            "news\nNothing was changed; not ready: page.dll ");
  EXPECT_NE(view.text.find("page.dll (refused: the file's CRC-32 differs from Hash); lost.dll ("),
            std::string::npos)
      << view.text;
  EXPECT_FALSE(engine->AutoCheckPaused()) << "only Cancel and files in use stop the timer";
  EXPECT_FALSE(app.Exists("page.dll.tmp"));
  EXPECT_FALSE(app.Exists("lost.dll.tmp"));
  // The good file is staged under its .tmp name, while the refused ones leave nothing there.
  EXPECT_EQ(app.Read("good.dll.tmp"), "new good") << "kept for the next run";
}

TEST_F(Runs, UnsignedHashAndEncryptedContainersInstall) {
  // 123456789 has the checksum CBF43926, written here unsigned.
  const std::string plain = Data(50'000, 5);
  // The inner block ends the packing stream before the container's bytes are copied out of memory.
  container::TMemoryStream memory;
  {
    container::TECLStream packed(&memory, true, "847QmhtR", codecs::bzipNormal, 0);
    packed.WriteBuffer(plain.data(), static_cast<std::int32_t>(plain.size()));
  }
  const std::string packed(reinterpret_cast<const char*>(memory.Data().data()),
                           memory.Data().size());
  // This call is needed for the engine; its manifest is then replaced by one written by hand,
  // because Publish has no way to give a Hash as chosen text.
  Publish({{"digits.txt", "123456789"}, {"lib\\packed.so", plain, packed}});
  server.Stop();
  TestServer mirror;
  mirror.Serve("/f0", "123456789");
  mirror.Serve("/f1", packed);
  // 3421780262 is CBF43926 read as unsigned; as a signed 32-bit number the same bits are
  // -873187034. For the container, Hash is the checksum of the plain content and Size the length
  // of the packed bytes, so the length fits the download and the checksum fits what comes out of
  // it.
  mirror.Serve("/updater.xml",
               ManifestXml({{"V",
                             {{"{AppDir}\\digits.txt", "f0", "3421780262", "9"},
                              {"{AppDir}\\lib\\packed.so", "f1", std::to_string(Crc(plain)),
                               std::to_string(packed.size())}}}}));
  mirror.Start();
  engine->SetBaseUrl(mirror.Url("/"));
  ASSERT_TRUE(engine->CheckUpdate());
  // The phases after each download show as such, "Ready" while a file waits for the others,
  // and "OK" only once every file is in place.
  engine->RunUpdate();
  EXPECT_EQ(view.text, "All updates have been installed");
  EXPECT_EQ(app.Read("digits.txt"), "123456789") << "an unsigned Hash still accepts the file";
  EXPECT_EQ(app.Read("lib/packed.so"), plain);
  // Byte counts such as "9 B / 9 B" depend on how the data arrives, so they are dropped and only
  // the named phases are compared in order.
  std::vector<std::string> phases;
  for (const std::string& status : view.status_log)
    if (status.find(" / ") == std::string::npos) phases.push_back(status);
  // The first file is served plain and skips "Unpacking..."; only the second one has that step,
  // and it comes before verifying because the checksum is of the plain content.
  EXPECT_EQ(phases, (std::vector<std::string>{"Waiting for the server...", "Verifying...", "Ready",
                                              "Waiting for the server...", "Unpacking...",
                                              "Verifying...", "Ready", "Installing...", "OK"}));
  EXPECT_NE(std::find(view.status_log.begin(), view.status_log.end(), "9 B / 9 B"),
            view.status_log.end());
  // While unpacking, the file's progress counts the plain bytes written, and ends on them.
  const FileProgress* unpacked = nullptr;
  // There is no break, so the pointer ends on the last unpacking event that has a known total.
  for (const Event& event : view.events)
    if (const auto* p = std::get_if<FileProgress>(&event);
        p && p->phase == FileProgress::Phase::kUnpacking && p->total > 0)
      unpacked = p;
  ASSERT_NE(unpacked, nullptr);
  EXPECT_EQ(unpacked->total, static_cast<std::int64_t>(plain.size()));
  EXPECT_EQ(unpacked->done, unpacked->total);
  EXPECT_EQ(view.gauge[0][0], view.gauge[0][1]) << "full once the run went all the way";
}

// A run that was killed leaves its private download and unpacking files beside the targets;
// start-up clears only the application folder itself, so the next run removes the rest.
// A container that arrived whole and was checked is kept, still packed, when Cancel comes while
// it unpacks: the next run unpacks it instead of fetching it again.
TEST_F(Runs, CancelDuringUnpackingKeepsTheArrivedContainer) {
  // The content must be large enough for on_pump to be called while the row reads "Unpacking...",
  // since that is the only moment the test cancels.
  const std::string plain = Data(3'000'000, 7);
  container::TMemoryStream memory;
  {
    container::TECLStream packed(&memory, true, "847QmhtR", codecs::bzipNormal, 0);
    packed.WriteBuffer(plain.data(), static_cast<std::int32_t>(plain.size()));
  }
  const std::string packed(reinterpret_cast<const char*>(memory.Data().data()),
                           memory.Data().size());
  Publish({});  // the engine; its mirror is the one below
  server.Stop();
  TestServer mirror;
  mirror.Serve("/big", packed);
  mirror.Serve("/updater.xml",
               ManifestXml({{"V", {{"{AppDir}\\big.so", "big", std::to_string(Crc(plain)),
                                    std::to_string(packed.size())}}}}));
  mirror.Start();
  engine->SetBaseUrl(mirror.Url("/"));
  app.Write("big.so", "old");
  ASSERT_TRUE(engine->CheckUpdate());
  // Waits for the unpacking phase, by which time the download itself is complete.
  view.on_pump = [&](int) {
    if (!view.rows.empty() && view.rows[0].status == "Unpacking...") engine->Cancel();
  };
  engine->RunUpdate();
  // Left in place, the callback would cancel the next run too, as it unpacks the same file.
  view.on_pump = nullptr;
  EXPECT_EQ(view.runs.back().outcome, RunEnded::Outcome::kCancelled);
  EXPECT_EQ(app.Read("big.so"), "old");
  // The staged file holds the packed bytes and not the plain ones, so a half-unpacked result
  // cannot be taken for a finished one.
  EXPECT_EQ(app.Read("big.so.tmp"), packed) << "kept as it arrived";
  // The count is remembered and compared after the second run, so the test does not depend on how
  // many requests the first one took.
  const int fetched = mirror.Requests("GET", "/big");

  ASSERT_TRUE(engine->CheckUpdate());
  engine->RunUpdate();
  EXPECT_EQ(view.runs.back().outcome, RunEnded::Outcome::kInstalled);
  EXPECT_EQ(app.Read("big.so"), plain);
  EXPECT_EQ(mirror.Requests("GET", "/big"), fetched) << "not fetched again";
  EXPECT_FALSE(app.Exists("big.so.tmp"));
}

TEST_F(Runs, LeftoversOfKilledDownloadsAreDeletedByTheNextRun) {
  app.Write("lib/core.so", "old core");
  app.Write("lib/x.so", "current x");
  // The names to be cleared are a listed target, ".tmp.", sixteen hex digits and ".tmp", with one
  // more ".tmp" possible. x.so is already current and top.dat not yet installed, and their
  // leftovers must go all the same.
  const std::vector<std::string> leftovers = {
      "lib/core.so.tmp.0123456789abcdef.tmp", "lib/core.so.tmp.fedcba9876543210.tmp.tmp",
      "lib/x.so.tmp.00000000ffffffff.tmp", "top.dat.tmp.0123456789abcdef.tmp"};
  // Each name misses the pattern in one way: a plain backup, no hex digits in the middle, a target
  // the manifest does not list, no middle part at all, and a further ending after the last ".tmp".
  // Deleting any of these would destroy files that belong to someone else.
  const std::vector<std::string> others = {"lib/core.so.bak", "lib/core.so.tmp.two.parts.tmp",
                                           "lib/unlisted.so.tmp.0123456789abcdef.tmp",
                                           "lib/core.so.tmp.tmp",
                                           "lib/core.so.tmp.0123456789abcdef.tmp.bak"};
  for (const std::string& name : leftovers) app.Write(name, "half a file");
  for (const std::string& name : others) app.Write(name, "not the updater's");
  Publish({{"lib\\core.so", "new core"}, {"lib\\x.so", "current x"}, {"top.dat", "top"}});
  ASSERT_TRUE(engine->CheckUpdate());
  engine->RunUpdate();
  EXPECT_EQ(view.text, "All updates have been installed");
  EXPECT_EQ(app.Read("lib/core.so"), "new core");
  for (const std::string& name : leftovers) EXPECT_FALSE(app.Exists(name)) << name;
  for (const std::string& name : others) EXPECT_EQ(app.Read(name), "not the updater's") << name;
}

TEST_F(Runs, CancelDuringTheSecondOfThreeDownloads) {
  const std::string big(600'000, 'b');
  app.Write("1.dat", "old 1");
  app.Write("2.dat", "old 2");
  app.Write("3.dat", "old 3");
  Publish({{"1.dat", "new 1"}, {"2.dat", big}, {"3.dat", "new 3"}});
  ASSERT_TRUE(engine->CheckUpdate());
  // A status with " / " is a byte count, so the cancel comes while the second file is arriving and
  // the first is already staged.
  view.on_pump = [&](int) {
    if (view.rows.size() == 3 && view.rows[1].status.find(" / ") != std::string::npos)
      engine->Cancel();
  };
  engine->RunUpdate();
  EXPECT_EQ(app.Read("1.dat"), "old 1") << "nothing is replaced before every file is ready";
  EXPECT_EQ(app.Read("1.dat.tmp"), "new 1") << "kept for the next run";
  EXPECT_EQ(app.Read("2.dat"), "old 2");
  EXPECT_EQ(app.Read("3.dat"), "old 3");
  // Files are numbered from 0, so f2 is 3.dat.
  EXPECT_EQ(server.Requests("GET", "/f2"), 0) << "the loop stopped before the third file";
  EXPECT_EQ(view.text, "Update canceled") << "without errors the pane is cleared first";
  EXPECT_EQ(view.rows.size(), 3u) << "the rows stay";
  EXPECT_TRUE(engine->AutoCheckPaused());
  // Only a file that arrived whole gets the .tmp name, and this one was cut off.
  EXPECT_FALSE(app.Exists("2.dat.tmp"));

  // The next run takes the last one's word away as it starts, and ends with its own.
  std::vector<std::string> texts_during;
  // Replacing the callback also removes the cancel, so this run can reach its end.
  view.on_pump = [&](int) { texts_during.push_back(view.text); };
  engine->RunUpdate();
  ASSERT_FALSE(texts_during.empty());
  EXPECT_EQ(texts_during.front(), "news") << "the check's word, not the last run's";
  EXPECT_EQ(view.text, "All updates have been installed");
  EXPECT_EQ(app.Read("1.dat") + app.Read("3.dat"), "new 1new 3");
  // One request over both runs: the second took 1.dat.tmp as it was.
  EXPECT_EQ(server.Requests("GET", "/f0"), 1) << "the staged file was not fetched again";
}

TEST_F(Runs, UserActionsDuringARun) {
  app.Write("1.dat", "old 1");
  app.Write("2.dat", "old 2");
  Publish({{"1.dat", std::string(300'000, '1')}, {"2.dat", "new 2"}});
  ASSERT_TRUE(engine->CheckUpdate());
  bool acted = false;
  // The callback runs inside RunUpdate and calls the engine again. The flag is set before anything
  // else, so a further pump, even one caused by these calls, returns at once.
  view.on_pump = [&](int) {
    if (acted) return;
    acted = true;
    EXPECT_EQ(engine->phase(), Engine::Phase::kRunning);
    // A check would have to fetch the manifest, so an unchanged count shows that neither call
    // started one.
    const int gets = server.Requests("GET", "/updater.xml");
    EXPECT_FALSE(engine->CheckUpdate()) << "a check during a run does nothing";
    engine->RunUpdate();  // pressing Update again does nothing either
    EXPECT_EQ(server.Requests("GET", "/updater.xml"), gets);
    EXPECT_EQ(view.rows.size(), 2u);
    // The tick is looked at when the run reaches the file, not when it starts, so a change made
    // during the first download still takes effect.
    engine->SetTicked(view.Id(1), false);  // the file not reached yet is now skipped
  };
  engine->RunUpdate();
  EXPECT_TRUE(acted);
  EXPECT_EQ(app.Read("1.dat"), std::string(300'000, '1'));
  EXPECT_EQ(app.Read("2.dat"), "old 2");
  EXPECT_EQ(server.Requests("GET", "/f1"), 0);
  // The default passed is true, so false can only come from a stored tick.
  EXPECT_FALSE(engine->settings().ReadTick("2.dat", true));
}

// "autoupdater" is also the default exe_name of Publish, which makes this entry the running
// program.
TEST_F(Runs, SelfUpdateWritesTheRestartScriptAndEndsTheApplication) {
  app.Write("autoupdater", "old updater");
  // Longer than a stub on purpose of the comparison below: if the file were overwritten without
  // being cut, the old tail would remain and the exact match would fail.
  app.Write(platform::kRestartScriptName,
            "stale script from an earlier attempt that was much longer");
  Publish({{"autoupdater", "new updater"}, {"x.dat", "new x"}});
  ASSERT_TRUE(engine->CheckUpdate());
  engine->RunUpdate();
  EXPECT_EQ(app.Read("autoupdater"), "old updater") << "the running copy is not replaced";
  EXPECT_EQ(app.Read("autoupdater.tmp"), "new updater");
  EXPECT_EQ(app.Read("x.dat"), "new x");
  // The engine runs inside the test process, so the script must name this process's id as the one
  // to wait for.
  const std::string script = platform::ScriptText(
      RestartScriptText(app.Dir(), "autoupdater", platform::CurrentProcessId())).value();
  EXPECT_EQ(app.Read(platform::kRestartScriptName), script);
  EXPECT_EQ(started_scripts, (std::vector<std::string>{app.Path(platform::kRestartScriptName) +
                                                       " in " + app.Dir()}));
  EXPECT_EQ(view.terminated, 1);
  EXPECT_EQ(view.text, "All updates have been installed");
}

// The updater's own copy is good here, yet a restart would put in half a release, so one held file
// is enough to hold the script back.
TEST_F(Runs, NoRestartScriptWhenAnotherFileIsInUseOrTheCopyIsBad) {
  app.Write("autoupdater", "old updater");
  app.Write("held.dll", "old");
  Publish({{"autoupdater", "new updater"}, {"held.dll", "new"}});
  ASSERT_TRUE(engine->CheckUpdate());
  {
    Holder holder(app.Path("held.dll"));
    engine->RunUpdate();
  }
  EXPECT_EQ(app.Read("autoupdater.tmp"), "new updater") << "the copy stays for later";
  EXPECT_FALSE(app.Exists(platform::kRestartScriptName));
  EXPECT_TRUE(started_scripts.empty());
  EXPECT_EQ(view.terminated, 0);
}

// Unlike the held-file case, the staged copy fails its checksum, so it must not stay behind under
// the name the restart script renames from.
TEST_F(Runs, CorruptSelfUpdateIsNotStarted) {
  app.Write("autoupdater", "old updater");
  Publish({{"autoupdater", "new updater", "tampered updater"}});
  ASSERT_TRUE(engine->CheckUpdate());
  engine->RunUpdate();
  EXPECT_FALSE(app.Exists("autoupdater.tmp"));
  EXPECT_FALSE(app.Exists(platform::kRestartScriptName));
  EXPECT_EQ(view.terminated, 0);
  EXPECT_EQ(view.text,
            "news\nNothing was changed; not ready: autoupdater (refused: the file's CRC-32 "
            "differs from Hash)");
}

// A name without {AppDir} would be resolved against whatever the current folder is; from a
// manifest nobody signed it is passed over (the hostile-entry tests cover the other forms).
TEST_F(Runs, ATargetWithoutTheApplicationFolderIsPassedOver) {
  Publish({{"x.dat", "x"}});
  server.Stop();
  TestServer mirror;
  // The only entry is unusable, so the check finds nothing to offer and returns false.
  mirror.Serve("/updater.xml", ManifestXml({{"V", {{"plain.txt", "f0", "5", "1"}}}}));
  mirror.Start();
  engine->SetBaseUrl(mirror.Url("/"));
  EXPECT_FALSE(engine->CheckUpdate());
  EXPECT_TRUE(view.rows.empty());
  EXPECT_EQ(mirror.Requests("GET", "/f0"), 0);
  // A relative path is looked up in the current folder, which is where a bare name would have
  // landed.
  EXPECT_FALSE(fs::exists("plain.txt"));
}

// Two files of one name in different folders are two rows with ticks of their own; a tick
// stored under the bare name by an earlier version still counts until the user ticks again.
TEST_F(Runs, SameNamedFilesInTwoFoldersAreTwoChoices) {
  app.Write("docs/readme.txt", "old docs");
  app.Write("plugins/readme.txt", "old plugins");
  Publish({{"docs\\readme.txt", "new docs"}, {"plugins\\readme.txt", "new plugins"}});
  engine->settings().WriteTick("readme.txt", false);  // as an earlier version stored it
  ASSERT_TRUE(engine->CheckUpdate());
  ASSERT_EQ(view.rows.size(), 2u);
  EXPECT_EQ(view.rows[0].folder, "docs");
  EXPECT_EQ(view.rows[1].folder, "plugins");
  EXPECT_FALSE(view.rows[0].checked) << "the old key still counts";
  EXPECT_FALSE(view.rows[1].checked);
  // From here the key with the folder decides for this row, although the bare key still says
  // false.
  engine->SetTicked(view.Id(1), true);
  // The default is false, so true proves the tick was stored under the path with its folder.
  EXPECT_TRUE(engine->settings().ReadTick("plugins/readme.txt", false));
  engine->RunUpdate();
  EXPECT_EQ(app.Read("docs/readme.txt"), "old docs") << "unticked";
  EXPECT_EQ(app.Read("plugins/readme.txt"), "new plugins");
}

TEST(RestartScript, BatchTextByteForByte) {
  // The order is the point of the script. Windows refuses to delete a running program, so del and
  // the existence test repeat, with ping as a pause of about a second, until the old file is gone.
  // Only then is the name free for the rename. The script deletes itself last, because the batch
  // reader goes back to the file for each next line.
  EXPECT_EQ(RestartBatText("upd.exe"),
            "@echo off\r\n"
            "cd /d \"%~dp0\"\r\n"
            ":start1\r\n"
            "del \"upd.exe\"\r\n"
            "if not exist \"upd.exe\" goto replace\r\n"
            "ping -n 2 127.0.0.1 >nul\r\n"
            "goto start1\r\n"
            ":replace\r\n"
            "Rename \"upd.exe.tmp\" \"upd.exe\"\r\n"
            "Start \"\" \"upd.exe\"\r\n"
            "del Restart.bat\r\n");
  // Names the batch reader would otherwise split or expand stay one literal word.
  const struct {
    // Quotes are enough for spaces, ampersands, brackets and carets. A percent sign is expanded
    // even inside quotes and has to be doubled, so 100%.exe becomes "100%%.exe".
    const char* name;
    const char* quoted;
  } names[] = {
      {"my app.exe", "\"my app.exe\""},
      {"a&b.exe", "\"a&b.exe\""},
      {"100%.exe", "\"100%%.exe\""},
      {"(x)^y.exe", "\"(x)^y.exe\""},
  };
  for (const auto& n : names) {
    const std::string text = RestartBatText(n.name);
    // The line break in front ties the match to a whole del line for the program.
    EXPECT_NE(text.find(std::string("\r\ndel ") + n.quoted + "\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("Start \"\" ") + n.quoted + "\r\n"), std::string::npos) << text;
    // The text starts with a command, so a line feed is never at index 0 and at - 1 stays in
    // range.
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
      EXPECT_EQ(text[at - 1], '\r') << "every line ends in CR LF";
  }
}

// The whole self-update on this system: a running program, its new copy beside it, the script.
// The POSIX script is run here (by /bin/sh, against a program started by fork and exec).
#ifndef _WIN32
TEST(RestartScript, ReplacesARunningProgramAndStartsTheNewOne) {
  TempFolder dir;
  // The apostrophe and the spaces would break a script that pasted the path in without proper
  // quoting.
  const std::string folder = dir.Path("it's a folder") + "/";
  fs::create_directories(folder);
  const std::string exe = folder + "my app";
  // A copy of sleep serves as the old program: it stays alive for up to 60 seconds and needs
  // nothing else.
  fs::copy_file("/bin/sleep", exe);
  // If exec fails, the child must leave by _exit, or it would go on running the tests as a second
  // process. After the kill below, waitpid is needed as well: a dead child keeps its process id
  // until it is reaped, and that id is what the script was given.
  const pid_t old_updater = ::fork();
  if (old_updater == 0) {
    ::execl(exe.c_str(), exe.c_str(), "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string marker = folder + "started";
  {
    // The new copy is itself a small script that writes its working folder to the marker. It is
    // created without execute permission and must still start. The block closes the file before
    // anything can run it.
    std::ofstream copy(exe + ".tmp", std::ios::binary);
    copy << "#!/bin/sh\necho \"$PWD\" > started\n";
  }
  const std::string script = folder + "Restart.sh";
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before it is started.
  std::ofstream(script, std::ios::binary) << RestartShText(folder, "my app", old_updater);
  // Each round of the script's waiting runs `sleep`; a stand-in first on its PATH notes the
  // round, so that the test knows the script found the old program running and waits.
  const std::string stand_ins = dir.Path("stand-ins");
  const std::string waiting = dir.Path("waiting");
  fs::create_directories(stand_ins);
  std::ofstream(stand_ins + "/sleep", std::ios::binary)
      << "#!/bin/sh\n: > '" << waiting << "'\nexec /bin/sleep \"$@\"\n";
  // A file without execute permission would be passed over in the search along PATH.
  fs::permissions(stand_ins + "/sleep", fs::perms::owner_all);
  // Copied into a string, because the pointer from getenv may no longer be valid after setenv.
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (stand_ins + ":" + path).c_str(), 1);
  // The script inherits the environment as it is at this call. The result is kept and asserted
  // only after PATH is restored, so a failure does not leave the changed PATH to later tests.
  const bool started = platform::StartDetachedScript(script, folder);
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(started);

  // Polls for up to about 10 seconds (100 rounds of 100 ms) and goes on as soon as the script has
  // waited once.
  for (int i = 0; i < 100 && !fs::exists(waiting); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(fs::exists(waiting)) << "the script waits while the old program runs";
  EXPECT_FALSE(fs::exists(marker)) << "and has not started the new copy";
  // The program file still has the content of sleep, so nothing was renamed over it while it ran.
  EXPECT_EQ(update::GetFileHash(exe), update::GetFileHash("/bin/sleep"));
  ::kill(old_updater, SIGKILL);
  ::waitpid(old_updater, nullptr, 0);
  // Waits for both signs, since the marker and the script's own deletion come from two processes
  // and can appear in either order.
  for (int i = 0; i < 100 && !(fs::exists(marker) && !fs::exists(script)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(fs::exists(marker)) << "the new copy was started";
  // The working folder is printed without the closing slash, so it is cut from the expected path;
  // echo adds the line feed.
  EXPECT_EQ(TempFolder::ReadFile(marker), folder.substr(0, folder.size() - 1) + "\n")
      << "in its own folder";
  EXPECT_EQ(TempFolder::ReadFile(exe), "#!/bin/sh\necho \"$PWD\" > started\n");
  EXPECT_FALSE(fs::exists(exe + ".tmp"));
  EXPECT_FALSE(fs::exists(script)) << "the script deletes itself";
}
#endif

}  // namespace
