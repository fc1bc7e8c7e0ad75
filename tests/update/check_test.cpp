#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "update/update.h"
#include "update_support.h"

namespace {

using namespace update;
using namespace update::testing_support;

constexpr char kUnreachable[] = "The update server cannot be reached";
constexpr char kNotAManifest[] =
    "The update server answered with something that is not an update list";

// A mirror whose manifest the test can change between checks ("" = 404).
class Checks : public ::testing::Test {
 protected:
  void SetUp() override {
    server.On("/updater.xml", [this](const httplib::Request&, httplib::Response& response) {
      const std::lock_guard lock(mutex);
      if (manifest.empty())
        response.status = 404;
      else
        response.set_content(manifest, "text/xml");
    });
    server.Start();
    engine = MakeEngine(view, app, server.Url("/"));
  }
  void SetManifest(std::string xml) {
    const std::lock_guard lock(mutex);
    manifest = std::move(xml);
  }
  bool Check(const std::string& version) {
    engine->SetSelectedVersion(version);
    return engine->CheckUpdate();
  }
  std::vector<std::string> Captions() const {
    std::vector<std::string> out;
    for (const FileRow& row : view.rows) out.push_back(row.caption);
    return out;
  }

  TestServer server;
  std::mutex mutex;
  std::string manifest;
  TempFolder app;
  RecordingSink view;
  std::unique_ptr<Engine> engine;
};

TEST_F(Checks, OutcomeTable) {
  const std::string current = "current";
  app.Write("same.dat", current);
  const std::string same_hash = std::to_string(Crc(current));
  using O = CheckEnded::Outcome;
  struct Case {
    const char* name;
    std::string xml;
    std::string setting_news;  // "PNews" before the check
    bool result;
    O outcome;
    const char* pane;     // the pane as the window shows it (its start, for a failure)
    const char* caption;  // the title's state
    const char* button;   // "Update" (disabled) until a check could tell what is to install
    bool enabled;         // the Update / OK button
    bool shown;           // the window is brought up
  };
  const Case cases[] = {
      // No mirror could serve a manifest: a text of its own with the mirror's error under it,
      // never "no updates"; a body that is not a manifest is a mirror that could not serve it,
      // and the pane says that it answered with something else (a maintenance page, say).
      {"manifest not fetched", "", "", false, O::kUnreachable, kUnreachable, "Autoupdater", "Update",
       false, false},
      {"foreign document", "<OTHER><P><PName Value=\"V\"/></P></OTHER>", "", false,
       O::kUnreachable, kNotAManifest, "Autoupdater", "Update", false, false},
      {"empty document", " ", "", false, O::kUnreachable, kNotAManifest, "Autoupdater", "Update",
       false, false},
      {"projects without any", "<PROJECTS/>", "", false, O::kNoVersion,
       "You must select program version!", "Autoupdater", "Update", false, false},
      {"version not in the manifest", ManifestXml({{"W", {}}}), "", false, O::kNoVersion,
       "You must select program version!", "Autoupdater", "Update", false, false},
      {"no news, a checked row", ManifestXml({{"V", {{"{AppDir}\\new.dat", "", "5", "10"}}}}),
       "", true, O::kUpdates, "Available update", "Available update", "Update", true, true},
      {"no news, nothing listed", ManifestXml({{"V", {{"{AppDir}\\same.dat", "", same_hash}}}}),
       "", false, O::kUpToDate, "The latest version is installed", "Autoupdater", "OK", true,
       false},
      {"checked rows and news",
       ManifestXml({{"V", {{"{AppDir}\\new.dat", "", "5", "10"}}, "one&#9;two"}}), "one\ttwo",
       true, O::kUpdates, "one\ntwo", "Available update", "Update", true, true},
      {"only new news", ManifestXml({{"V", {{"{AppDir}\\same.dat", "", same_hash}}, "fresh"}}),
       "old", true, O::kNews, "fresh", "News", "OK", true, true},
      {"empty news after older news", ManifestXml({{"V", {}, ""}}), "old", true, O::kNews, "",
       "News", "OK", true, true},
      {"nothing new", ManifestXml({{"V", {{"{AppDir}\\same.dat", "", same_hash}}, "seen"}}),
       "seen", false, O::kUpToDate, "The latest version is installed", "Autoupdater", "OK", true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetManifest(c.xml);
    engine->settings().WriteString("PNews", c.setting_news);
    view = RecordingSink();
    EXPECT_EQ(Check("V"), c.result);
    ASSERT_FALSE(view.checks.empty());
    EXPECT_EQ(view.checks.back().outcome, c.outcome);
    if (c.outcome == O::kUnreachable) {
      EXPECT_EQ(view.text.rfind(c.pane, 0), 0u) << view.text;
      EXPECT_NE(view.text.find("\nDetails: " + server.Url("/updater.xml")), std::string::npos)
          << view.text;
    } else {
      EXPECT_EQ(view.text, c.pane);
    }
    EXPECT_EQ(view.caption, c.caption);
    EXPECT_EQ(view.button, c.button);
    EXPECT_EQ(view.button_enabled, c.enabled);
    EXPECT_EQ(view.shown, c.shown ? 1 : 0);
    EXPECT_FALSE(engine->Busy());
    EXPECT_TRUE(view.version_enabled) << "the final step enables the version list";
    EXPECT_EQ(view.gauge[0][0], 0);
    EXPECT_EQ(view.gauge[1][0], 0);
  }
}

TEST_F(Checks, NewsAreShownOnceAndStored) {
  SetManifest(ManifestXml({{"V", {}, "news&#9;line"}}));
  EXPECT_TRUE(Check("V"));
  EXPECT_EQ(engine->settings().ReadString("PNews", ""), "news\tline") << "stored with its tab";
  EXPECT_FALSE(engine->InstallPending()) << "news alone: OK sends the window away";
  EXPECT_FALSE(Check("V"));
  EXPECT_EQ(view.text, "The latest version is installed");
  EXPECT_FALSE(engine->InstallPending());
  // Long news read back whole, so they are not reported as new at every check.
  SetManifest(ManifestXml({{"V", {}, std::string(3000, 'n')}}));
  EXPECT_TRUE(Check("V"));
  EXPECT_FALSE(Check("V"));
  // News with line breaks, seen again after a restart (settings read from the file anew): the
  // file would cut them at the first line break, and every start would announce them.
  SetManifest(ManifestXml({{"V", {}, "first line&#13;&#10;second line&#10;third"}}));
  EXPECT_TRUE(Check("V"));
  EXPECT_EQ(view.text, "first line\nsecond line\nthird");
  engine->SetSettings(std::make_unique<Settings>(app.Dir()));
  EXPECT_FALSE(Check("V"));
}

// The managed program asks (check-only), learns of news, and starts the window for them: the
// window must still find them new and show them.
TEST_F(Checks, ACheckOnlyRunLeavesNewsUnseenForTheWindow) {
  SetManifest(ManifestXml({{"V", {}, "fresh news"}}));
  EngineConfig silent = engine->config();
  silent.check_only = true;
  RecordingSink hidden;
  for (int i = 0; i < 2; ++i) {
    Engine asked(hidden, silent);
    asked.SetSettings(std::make_unique<Settings>(app.Dir()));
    asked.SetSelectedVersion("V");
    EXPECT_TRUE(asked.CheckUpdate()) << "still new at every silent check";
  }
  engine->SetSettings(std::make_unique<Settings>(app.Dir()));
  EXPECT_TRUE(Check("V"));
  EXPECT_EQ(view.text, "fresh news");
  EXPECT_FALSE(Check("V")) << "the window marked them seen";
}

// Every listed file unticked and the news seen: the pane must not say the latest version is
// installed while outdated files are listed.
TEST_F(Checks, ListedButUntickedFilesAreNotTheLatestVersion) {
  SetManifest(ManifestXml({{"V", {{"{AppDir}\\old.dat", "", "5", "10"}}, "seen"}}));
  engine->settings().WriteString("PNews", "seen");
  engine->settings().WriteTick("old.dat", false);
  EXPECT_FALSE(Check("V"));
  EXPECT_EQ(view.rows.size(), 1u);
  EXPECT_EQ(view.text, "Updates are available, but no file is ticked");
  SetManifest(ManifestXml({{"V", {}, "seen"}}));
  EXPECT_FALSE(Check("V"));
  EXPECT_EQ(view.text, "The latest version is installed");
}

TEST_F(Checks, RowsSizesAndRememberedMarks) {
  app.Write("up.dat", "up to date");
  app.Write("gone.dll", "to be deleted");
  app.Write("digits.txt", "123456789");
  engine->settings().WriteTick("B.dat", false);
  SetManifest(ManifestXml({{"V",
                            {{"{AppDir}\\A.dat", "", "1", "100", "first"},
                             {"{AppDir}\\B.dat", "", "2", "50", "second"},
                             {"{AppDir}\\up.dat", "", std::to_string(Crc("up to date"))},
                             {"{AppDir}\\gone.dll", "", "", "", "", "1"},
                             {"{AppDir}\\absent.dat"},  // no Hash, no file: up to date
                             {"{AppDir}\\digits.txt", "", "3421780262"},  // unsigned: outdated
                             {"{AppDir}\\sub\\big.bin", "", "9", "4294967396", "", "",
                              "MYFILE"}}}}));
  EXPECT_TRUE(Check("V"));
  EXPECT_EQ(Captions(), (std::vector<std::string>{"A.dat", "B.dat", "digits.txt", "big.bin"}));
  EXPECT_EQ(view.rows[0].description, "first");
  EXPECT_TRUE(view.rows[0].checked);
  EXPECT_FALSE(view.rows[1].checked);
  EXPECT_EQ(view.rows[3].full_size, 4294967396) << "a size above 32 bits stays whole";
  EXPECT_EQ(app.Read("gone.dll"), "to be deleted") << "AutoDel waits for the update run";
  // The total counts the ticked rows, whatever their order.
  EXPECT_EQ(engine->TickedBytes(), 4294967496);
  EXPECT_EQ(view.gauge[1][1], 4294967496);

  // An unticked row after a ticked one adds nothing: the gauge's range is what the run fetches.
  SetManifest(ManifestXml({{"V", {{"{AppDir}\\A.dat", "", "1", "100"},
                                  {"{AppDir}\\B.dat", "", "2", "50"}}}}));
  EXPECT_TRUE(Check("V"));
  EXPECT_EQ(engine->TickedBytes(), 100);
  EXPECT_EQ(view.gauge[1][1], 100);
  engine->SetTicked(view.Id(1), true);
  EXPECT_EQ(engine->TickedBytes(), 150);
  EXPECT_TRUE(engine->settings().ReadTick("B.dat", false));
  engine->SetTicked(view.Id(0), false);
  EXPECT_EQ(engine->TickedBytes(), 50);
  EXPECT_FALSE(engine->settings().ReadTick("A.dat", true));
  engine->SetTicked(view.Id(1), false);
  EXPECT_EQ(engine->TickedBytes(), 0);
  EXPECT_EQ(view.button, "OK");
  EXPECT_FALSE(engine->InstallPending());
  // The next check shows the rows unticked and reports nothing.
  EXPECT_FALSE(Check("V"));
  EXPECT_EQ(view.rows.size(), 2u);
  EXPECT_FALSE(view.rows[0].checked);
}

TEST_F(Checks, HugeSizesFromTheManifestAddUpWithoutOverflow) {
  // Sizes come from the manifest and may be anything: rows near the 64-bit limit keep their
  // low 32 bits (-1 each), and the tray's sum of whole sizes wraps instead of overflowing (a
  // signed overflow, undefined behaviour, stops the sanitizer run).
  const std::string max = "9223372036854775807";
  SetManifest(ManifestXml({{"V", {{"{AppDir}\\big.dat", "", "1", max},
                                  {"{AppDir}\\sub\\big.dat", "", "1", max}}}}));
  EXPECT_TRUE(Check("V"));
  EXPECT_EQ(view.rows.size(), 2u);
  EXPECT_EQ(engine->TickedBytes(), -2) << "wraps around at 64 bits";
  EXPECT_EQ(view.checks.back().ticked_bytes, -2);
}

TEST_F(Checks, CheckedEmptyFilesAreWorkForTheUpdateButton) {
  SetManifest(ManifestXml({{"V", {{"{AppDir}\\a", "", "1", "0"}, {"{AppDir}\\b", "", "1", "0"}}}}));
  EXPECT_TRUE(Check("V")) << "a checked row is something for the user";
  EXPECT_EQ(view.button, "Update");
  EXPECT_TRUE(engine->InstallPending());
}

TEST_F(Checks, VersionListRules) {
  engine->RestoreVersion();
  EXPECT_EQ(view.version_items, (std::vector<std::string>{"Select program version"}))
      << "the placeholder in the interface's language";
  SetManifest(ManifestXml({{"Viewer", {}}, {"Viewer 2.x", {}}, {"viewer", {}}, {"Viewer", {}}}));
  EXPECT_FALSE(Check(""));
  EXPECT_EQ(view.text, "You must select program version!");
  EXPECT_EQ(view.version_items, (std::vector<std::string>{"Select program version", "Viewer",
                                                          "Viewer 2.x", "viewer", "Viewer"}))
      << "the list keeps every name the manifest gives, duplicates included";
  EXPECT_EQ(view.version_selected, 0);
  EXPECT_EQ(engine->settings().ReadString("PName", "x"), "") << "no placeholder text stored";
  EXPECT_EQ(engine->SelectedVersion(), "");

  // A remembered version shows before the first check, then among the manifest's.
  engine->settings().WriteString("PName", "Viewer");
  engine->RestoreVersion();
  EXPECT_EQ(view.version_items, (std::vector<std::string>{"Viewer"}));
  SetManifest(ManifestXml({{"VIEWER", {}},
                           {"Viewer", {{"{AppDir}\\first.dat", "", "1"}}},
                           {"Other", {}},
                           {"Viewer", {{"{AppDir}\\second.dat", "", "1"}}}}));
  EXPECT_TRUE(engine->CheckUpdate());
  EXPECT_EQ(view.version_items,
            (std::vector<std::string>{"VIEWER", "Viewer", "Other", "Viewer"}));
  EXPECT_EQ(Captions(), (std::vector<std::string>{"second.dat"})) << "the last match wins";
  EXPECT_EQ(view.version_selected, 3) << "the list selects the project the check took";

  // Picking a version stores it and checks it.
  engine->SelectVersion("Other");
  EXPECT_EQ(engine->settings().ReadString("PName", ""), "Other");
  EXPECT_EQ(engine->SelectedVersion(), "Other");
  EXPECT_TRUE(view.rows.empty());
  EXPECT_EQ(view.version_selected, 2);
}

TEST_F(Checks, RussianTexts) {
  view.presenter.SetLanguage(true);
  SetManifest(ManifestXml({{"W", {}}}));
  EXPECT_FALSE(Check("V"));
  EXPECT_EQ(view.text, "Необходимо указать версию программы!");
  EXPECT_EQ(view.version_items.front(), "Укажите версию программы");
  SetManifest(ManifestXml({{"V", {{"{AppDir}\\n.dat", "", "1", "5"}}, "новости"}}));
  EXPECT_TRUE(Check("V"));
  EXPECT_EQ(view.caption, "Доступно обновление");
  EXPECT_EQ(view.button, "Обновить");
  SetManifest(ManifestXml({{"V", {}, "новости"}}));
  EXPECT_FALSE(Check("V"));
  EXPECT_EQ(view.text, "Установлена последняя версия");
}

TEST_F(Checks, MalformedManifestRaisesAfterTheFinalStep) {
  SetManifest("<PROJECTS><P></PROJECTS>");
  engine->SetSelectedVersion("V");
  EXPECT_THROW(engine->CheckUpdate(), ManifestError);
  EXPECT_FALSE(engine->Busy());
  EXPECT_TRUE(view.version_enabled);
  EXPECT_EQ(engine->selected_project(), nullptr);
}

TEST_F(Checks, UnreadableLocalFileRaisesAndKeepsTheRowsSoFar) {
  SetManifest(ManifestXml({{"V", {{"{AppDir}\\a.dat", "", "1"}, {"{AppDir}\\pipe", "", "1"}}}}));
#ifdef _WIN32
  // Windows has no pipes in folders; a file another program keeps to itself cannot be read
  // either.
  app.Write("pipe", "held");
  const platform::FileStream held(app.Path("pipe"),
                                  platform::fmOpenRead | platform::fmShareExclusive);
#else
  ASSERT_EQ(::mkfifo(app.Path("pipe").c_str(), 0600), 0);
#endif
  EXPECT_ANY_THROW(Check("V"));
  EXPECT_EQ(Captions(), (std::vector<std::string>{"a.dat"}));
  EXPECT_FALSE(engine->Busy());
}

TEST_F(Checks, ReentryWhileBusyDoesNothing) {
  SetManifest(ManifestXml({{"V", {{"{AppDir}\\a.dat", "", "1", "5"}}}}));
  bool inner = true;
  int seen = 0;
  view.on_event = [&](const Event& event) {
    if (!std::holds_alternative<CheckBegan>(event) || seen++ > 0) return;
    EXPECT_EQ(engine->phase(), Engine::Phase::kChecking);
    inner = engine->CheckUpdate();
    engine->AutoCheck(true);
    engine->RunUpdate();
    EXPECT_FALSE(view.version_enabled) << "the version list stays disabled meanwhile";
    EXPECT_TRUE(view.cancel_enabled());
  };
  EXPECT_TRUE(Check("V"));
  EXPECT_FALSE(inner);
  EXPECT_EQ(seen, 1) << "no second check began";
  EXPECT_EQ(server.Requests("GET", "/updater.xml"), 1);
  EXPECT_FALSE(view.cancel_enabled()) << "nothing to cancel once the check is over";
}

TEST_F(Checks, CancelPausesTheTimerOnlyWhenItCancelsSomething) {
  SetManifest(ManifestXml({{"V", {}}}));
  engine->SetSelectedVersion("V");
  engine->AutoCheck(false);
  EXPECT_EQ(server.Requests("GET", "/updater.xml"), 0) << "autocheck off";
  engine->AutoCheck(true);
  EXPECT_EQ(server.Requests("GET", "/updater.xml"), 1);
  // Cancel with nothing under way: nothing to cancel, nothing paused.
  engine->Cancel();
  EXPECT_FALSE(engine->AutoCheckPaused());
  engine->AutoCheck(true);
  EXPECT_EQ(server.Requests("GET", "/updater.xml"), 2);

  // Cancel during the timer's check: the timer pauses, and the menu learns it.
  view.on_event = [&](const Event& event) {
    if (std::holds_alternative<CheckBegan>(event)) engine->Cancel();
  };
  engine->AutoCheck(true);
  view.on_event = nullptr;
  EXPECT_TRUE(engine->AutoCheckPaused());
  EXPECT_EQ(view.presenter.State().autocheck_caption, "Autocheck (paused)");
  const int asked = server.Requests("GET", "/updater.xml");
  engine->AutoCheck(true);
  EXPECT_EQ(server.Requests("GET", "/updater.xml"), asked) << "paused after Cancel";

  // A check the user asks for ends the pause.
  engine->CheckUpdate();
  EXPECT_FALSE(engine->AutoCheckPaused());
  EXPECT_EQ(view.presenter.State().autocheck_caption, "Autocheck");
  engine->AutoCheck(true);
  EXPECT_EQ(server.Requests("GET", "/updater.xml"), asked + 2);
}

// --- the mirror race ---------------------------------------------------------------------------

struct Race {
  RecordingSink view;
  TempFolder app;
  std::unique_ptr<Engine> engine;

  Race(const std::array<std::string, 3>& mirrors, std::chrono::milliseconds wait) {
    EngineConfig config;
    config.app_dir = app.Dir();
    config.exe_path = app.Dir() + "autoupdater";
    config.server.mirrors = mirrors;
    config.limits = TestLimits();
    config.limits.stall_timeout = std::chrono::seconds(1);
    config.mirror_wait = wait;
    engine = std::make_unique<Engine>(view, std::move(config));
  }
};

// The thread count comes from /proc, which only Linux has.
#ifndef _WIN32
// Threads of this process now.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Probes still waiting on silent mirrors belong to the engine: it stops and joins them when it
// goes, instead of leaving threads behind that outlive the window or the process's main.
TEST(MirrorRace, TheEngineJoinsItsProbes) {
  SilentPort silent0, silent1, silent2;
  const int before = ThreadCount();
  {
    Race race({silent0.Url(), silent1.Url(), silent2.Url()}, std::chrono::milliseconds(100));
    race.engine->SelectMirror();
    EXPECT_EQ(race.engine->MirrorNumber(), 0);
    EXPECT_EQ(ThreadCount(), before + 3) << "the probes still wait on their mirrors";
  }
  EXPECT_EQ(ThreadCount(), before) << "all three stopped and joined with the engine";
}
#endif

TEST(MirrorRace, AMirrorThatFailsAtOnceDoesNotWin) {
  TestServer server;
  server.Serve("/m1/updater.xml", "<PROJECTS/>");
  server.Start();
  SilentPort silent;
  Race race({RefusingUrl(), server.Url("/m1/"), silent.Url()},
            std::chrono::milliseconds(5000));
  race.engine->SelectMirror();
  EXPECT_EQ(race.engine->MirrorNumber(), 1) << "the lowest mirror whose manifest arrived";
  EXPECT_EQ(race.engine->BaseUrl(), server.Url("/m1/"));
}

TEST(MirrorRace, AllMirrorsDeadMeansMirrorZero) {
  SilentPort silent;
  const std::string refusing0 = RefusingUrl(), refusing1 = RefusingUrl();
  Race race({refusing0, refusing1, silent.Url()}, std::chrono::milliseconds(300));
  race.engine->SelectMirror();
  EXPECT_EQ(race.engine->MirrorNumber(), 0);
  EXPECT_EQ(race.engine->BaseUrl(), refusing0);
  race.engine->SetSelectedVersion("V");
  EXPECT_FALSE(race.engine->CheckUpdate());
  EXPECT_EQ(race.view.text.rfind(kUnreachable, 0), 0u) << race.view.text;
  EXPECT_FALSE(race.engine->ManifestReached());
}

TEST(MirrorRace, AnsweringMirrorWinsOverSilentOnes) {
  SilentPort slow0, slow2;
  TestServer server;
  server.Serve("/m1/updater.xml", "<PROJECTS/>");
  server.Start();
  Race race({slow0.Url(), server.Url("/m1/"), slow2.Url()}, std::chrono::milliseconds(5000));
  race.engine->SelectMirror();
  EXPECT_EQ(race.engine->MirrorNumber(), 1);
  EXPECT_EQ(race.engine->BaseUrl(), server.Url("/m1/"));
}

TEST(MirrorRace, NoAnswerInTimeMeansMirrorZero) {
  SilentPort s0, s1, s2;
  auto race = std::make_unique<Race>(std::array<std::string, 3>{s0.Url(), s1.Url(), s2.Url()},
                                     std::chrono::milliseconds(200));
  race->engine->SelectMirror();
  EXPECT_EQ(race->engine->MirrorNumber(), 0);
  EXPECT_EQ(race->engine->BaseUrl(), s0.Url());
  // The probes are still waiting; the engine and its view go away before they end, and the
  // engine stops and joins them on its way out, so nothing of theirs runs on afterwards.
  race.reset();
}

// A start-up (the window's or the silent check's) on a manifest that has not changed since the
// last check: the race asks each mirror with the kept copy's validators over the engine's
// connections, and the check takes the winner's answer instead of asking again.
TEST(MirrorRace, AnUnchangedManifestCostsOneRequestPerMirrorAndNoBody) {
  TestServer server;
  std::atomic<int> bodies{0};
  const std::string manifest = ManifestXml({{"V", {{"{AppDir}\\a.dll", "new a", "a.dll"}}}});
  for (const char* mirror : {"/m0/", "/m1/", "/m2/"})
    server.On(std::string(mirror) + "updater.xml",
              [&](const httplib::Request& request, httplib::Response& response) {
                // One publication copied to three mirrors: one strong ETag.
                response.set_header("ETag", "\"release-1\"");
                if (request.get_header_value("If-None-Match") == "\"release-1\"") {
                  response.status = 304;
                  return;
                }
                if (request.method == "GET") ++bodies;
                response.set_content(manifest, "text/xml");
              });
  server.Start();
  TempFolder app;
  app.Write("a.dll", "old a");
  const auto start = [&](RecordingSink& view) {
    auto engine = MakeEngine(view, app, server.Url("/m0/"), "autoupdater", [&](EngineConfig& c) {
      c.server.mirrors = {server.Url("/m0/"), server.Url("/m1/"), server.Url("/m2/")};
    });
    engine->SelectMirror();
    engine->SetSelectedVersion("V");
    EXPECT_TRUE(engine->CheckUpdate());
    EXPECT_EQ(view.checks.back().rows.size(), 1u);
  };
  RecordingSink first;
  start(first);
  const int bodies_before = bodies;
  const std::size_t connections_before = server.Connections();
  int asked_before = 0;
  for (const char* mirror : {"/m0/", "/m1/", "/m2/"})
    asked_before += server.Requests("HEAD", std::string(mirror) + "updater.xml") +
                    server.Requests("GET", std::string(mirror) + "updater.xml");

  RecordingSink second;
  start(second);
  EXPECT_EQ(bodies, bodies_before) << "no manifest body on an unchanged manifest";
  EXPECT_LE(server.Connections() - connections_before, 3u) << "at most one per mirror";
  int asked = 0;
  for (const char* mirror : {"/m0/", "/m1/", "/m2/"})
    asked += server.Requests("HEAD", std::string(mirror) + "updater.xml") +
             server.Requests("GET", std::string(mirror) + "updater.xml");
  EXPECT_LE(asked - asked_before, 3) << "the race's answers, and nothing more for the check";
}

// The check after the race reads the winner's manifest as the race received it.
TEST(MirrorRace, TheCheckTakesTheWinnersManifest) {
  TestServer server;
  server.Serve("/m0/updater.xml", ManifestXml({{"V", {{"{AppDir}\\a.dll", "new a", "a.dll"}}}}));
  server.Start();
  TempFolder app;
  app.Write("a.dll", "old a");
  RecordingSink view;
  SilentPort silent;
  auto engine = MakeEngine(view, app, server.Url("/m0/"), "autoupdater", [&](EngineConfig& c) {
    c.server.mirrors = {server.Url("/m0/"), RefusingUrl(), silent.Url()};
  });
  engine->SelectMirror();
  engine->SetSelectedVersion("V");
  EXPECT_TRUE(engine->CheckUpdate());
  EXPECT_EQ(server.Requests("GET", "/m0/updater.xml"), 1);
  // The next check asks again: the race's answer is taken once.
  EXPECT_TRUE(engine->CheckUpdate());
  EXPECT_EQ(server.Requests("GET", "/m0/updater.xml"), 2);
}

}  // namespace
