// The engine over a fetcher that serves from memory: checks and runs without a server, and the
// faults a test can place on exactly one transfer (a mirror that fails, one that lies, one that
// never answers).
#include "tests/support/fake_fetcher.h"
#include "tests/support/null_sink.h"
#include "update/update_support.h"
#include "update/worker.h"

namespace {

using namespace update;
using namespace update::testing_support;
using support::FakeFetcher;

constexpr char kMirror[] = "http://mirror.invalid/";
constexpr char kOther[] = "http://other.invalid/";

class InMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string a = "new a", b = Data(200'000, 9);
    bodies = {{"a.txt", a}, {"data/b.bin", b}};
    const std::string xml = ManifestXml(
        {{"V",
          {{"{AppDir}\\a.txt", "a.txt", std::to_string(Crc(a)), std::to_string(a.size())},
           {"{AppDir}\\data\\b.bin", "b.bin", std::to_string(Crc(b)), std::to_string(b.size())}}}});
    for (const char* mirror : {kMirror, kOther}) {
      fetcher->Serve(std::string(mirror) + "updater.xml", xml);
      fetcher->Serve(std::string(mirror) + "a.txt", a);
      fetcher->Serve(std::string(mirror) + "b.bin", b);
    }
    app.Write("Settings/Settings.ini", "[UPDATER]\nPName=V\n");
    EngineConfig config;
    config.app_dir = app.Dir();
    config.exe_path = app.Dir() + "autoupdater";
    config.server.mirrors = {kMirror, kOther, kOther};
    config.server.manifest_public_key.clear();
    config.fetcher = fetcher;
    config.limits.stall_notice = std::chrono::milliseconds(20);
    engine = std::make_unique<Engine>(view, std::move(config));
    engine->SetSettings(std::make_unique<Settings>(app.Dir()));
    engine->SetSelectedVersion("V");
  }

  std::shared_ptr<FakeFetcher> fetcher = std::make_shared<FakeFetcher>();
  std::map<std::string, std::string> bodies;
  TempFolder app;
  RecordingSink view;
  std::unique_ptr<Engine> engine;
};

TEST_F(InMemory, CheckAndRunInstallEveryFileWithoutAServer) {
  ASSERT_TRUE(engine->CheckUpdate());
  EXPECT_EQ(view.rows.size(), 2u);
  engine->RunUpdate();
  EXPECT_EQ(view.text, "All updates have been installed");
  for (const auto& [name, body] : bodies) EXPECT_EQ(app.Read(name), body) << name;
  // The manifest, then each file once.
  EXPECT_EQ(fetcher->Calls(), 3);
}

TEST_F(InMemory, AFaultOnOneTransferIsMetWhereItHappens) {
  struct Case {
    const char* what;
    int call;  // 1: the manifest, 2: a.txt, 3: b.bin
    FakeFetcher::Fault fault;
    const char* a_txt;  // what a.txt holds after the run
    const char* pane;
    const char* problem = "";  // why a.txt's row ended in an error
    int times = 1;             // transfers in a row that meet the fault
  } cases[] = {
      // The manifest's mirror fails: the next one serves it and the run goes on from there.
      {"manifest mirror fails", 1, FakeFetcher::Fault::kFail, "new a",
       "All updates have been installed"},
      // The first mirror fails a file: the next one serves it.
      {"file mirror fails", 2, FakeFetcher::Fault::kFail, "new a",
       "All updates have been installed"},
      // A mirror that answers with other bytes (a stale copy, a cache in front of it): refused
      // by the CRC-32, and the next mirror serves the file.
      {"file mirror lies", 2, FakeFetcher::Fault::kLie, "new a",
       "All updates have been installed"},
      // Every mirror lies: the target stays old, and the row says why.
      {"every file mirror lies", 2, FakeFetcher::Fault::kLie, "old a",
       "Nothing was changed; not ready: a.txt (refused: the file's CRC-32 differs from Hash)",
       "refused: the file's CRC-32 differs from Hash", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    view.text.clear();
    app.Write("a.txt", "old a");
    // Forged bytes of the announced length: only the fingerprint can tell.
    for (int i = 0; i < c.times; ++i) fetcher->FaultOn(c.call + i, c.fault, "fake!");
    ASSERT_TRUE(engine->CheckUpdate());
    engine->RunUpdate();
    EXPECT_EQ(app.Read("a.txt"), c.a_txt);
    EXPECT_EQ(app.Read("data/b.bin"), bodies["data/b.bin"]) << "the other file is not held up";
    EXPECT_NE(view.text.find(c.pane), std::string::npos) << view.text;
    if (*c.problem) {
      // b.bin came in an earlier case; a.txt is the one row.
      ASSERT_EQ(view.rows.size(), 1u);
      EXPECT_EQ(view.rows[0].problem, c.problem);
      // Run again with an honest mirror: the row works on, and its reason goes at once.
      view.problem_log.clear();
      engine->RunUpdate();
      EXPECT_EQ(app.Read("a.txt"), "new a");
      EXPECT_TRUE(view.problem_log.empty());
      EXPECT_EQ(view.rows[0].problem, "") << "the reason went with the error";
    }
  }
}

// With validators the fake is a mirror that answers a conditional request with 304 and
// continues a download that broke off, as the network does.
TEST_F(InMemory, ADescribedMirrorAnswers304AndContinuesABrokenDownload) {
  for (const char* mirror : {kMirror, kOther}) {
    fetcher->Describe(std::string(mirror) + "updater.xml", "\"x1\"");
    fetcher->Describe(std::string(mirror) + "b.bin", "\"b1\"");
  }
  ASSERT_TRUE(engine->CheckUpdate());
  // b.bin breaks off half-way on the first mirror; the next one sends only the rest.
  fetcher->FaultOn(2, FakeFetcher::Fault::kBreak);
  engine->RunUpdate();
  EXPECT_EQ(view.text, "All updates have been installed");
  for (const auto& [name, body] : bodies) EXPECT_TRUE(app.Read(name) == body) << name;
  EXPECT_EQ(fetcher->SentBytes(), 5 + 200'000) << "half of b.bin from each mirror";
  EXPECT_FALSE(app.Exists("data/b.bin.tmp.part"));

  // The mirror's manifest is unchanged by its ETag: the kept copy stands, whatever the body.
  fetcher->Serve(std::string(kMirror) + "updater.xml", "<broken");
  EXPECT_FALSE(engine->CheckUpdate());
  EXPECT_NE(engine->selected_project(), nullptr);
}

TEST_F(InMemory, CancelEndsATransferThatNeverAnswers) {
  ASSERT_TRUE(engine->CheckUpdate());
  fetcher->FaultOn(1, FakeFetcher::Fault::kStall);
  Worker worker(*engine, {});
  worker.Post([](Engine& e) { e.RunUpdate(); });
  // Ten polls lie 45 ms or more apart from the first: past the 20 ms of the notice.
  while (fetcher->StallPolls() < 10) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  worker.Cancel();
  ASSERT_TRUE(worker.WaitIdle(std::chrono::seconds(30)));
  EXPECT_FALSE(app.Exists("a.txt"));
  EXPECT_EQ(view.text, "Update canceled");
  // While it waited, its row said so; Cancel then said what became of it.
  EXPECT_EQ(view.status_log, (std::vector<std::string>{"Waiting for the server...", "Canceled"}));
}

}  // namespace
