// Putting a staged release in place: the journal, a rename that fails, and a process killed at
// any step of the commit or of finishing it at the next start. The folder always ends with the
// files of one release.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/faulty_file_system.h"
#include "tests/support/temp_folder.h"
#include "update/commit.h"

namespace {

using namespace update;
using support::FaultyFileSystem;
using support::TempFolder;

TEST(CommitJournal, ReadsBackWhatItWroteAndNothingElse) {
  const std::vector<CommitItem> items = {{"/app/a.txt", "/app/a.txt.tmp", ""},
                                         {"/app/d/b", "/app/d/b.tmp",
                                          "/app/d/b.tmp.0123456789abcdef.tmp"}};
  const std::string text = JournalText(items);
  const auto back = ParseJournal(text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].target, "/app/d/b");
  EXPECT_EQ((*back)[1].backup, "/app/d/b.tmp.0123456789abcdef.tmp");
  EXPECT_TRUE(ParseJournal("autoupdater commit 1\nend\n"));  // a release of AutoDel only

  const std::string first = "autoupdater commit 1\n";
  const struct {
    const char* what;
    std::string text;
  } refused[] = {
      {"cut short", text.substr(0, text.size() - 4)},
      {"no end line", first + "/a\t/a.tmp\t\n"},
      {"another form", "autoupdater commit 2\nend\n"},
      {"a staged name beside another file", first + "/a\t/etc/passwd\t\nend\n"},
      {"a backup that is not ours", first + "/a\t/a.tmp\t/home/u/.bashrc\nend\n"},
      {"a backup in another form", first + "/a\t/a.tmp\t/a.tmp.old\nend\n"},
      {"a fourth field", first + "/a\t/a.tmp\t\tx\nend\n"},
      {"an empty target", first + "\t.tmp\t\nend\n"},
  };
  for (const auto& c : refused) EXPECT_FALSE(ParseJournal(c.text)) << c.what;
  EXPECT_THROW(JournalText({{"/a\nb", "/a\nb.tmp", ""}}), std::invalid_argument);
}

// Two files replaced and one added, staged beside their targets.
class Commit : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void Reset() {
    for (const auto& entry : std::filesystem::directory_iterator(app.Dir()))
      std::filesystem::remove_all(entry.path());
    app.Write("a", "old a");
    app.Write("d/b", "old b");
    app.Write("a.tmp", "new a");
    app.Write("d/b.tmp", "new b");
    app.Write("d/c.tmp", "new c");
    items = {{app.Path("a"), app.Path("a.tmp"), BackupNameFor(app.Path("a"))},
             {app.Path("d/b"), app.Path("d/b.tmp"), BackupNameFor(app.Path("d/b"))},
             {app.Path("d/c"), app.Path("d/c.tmp"), ""}};
  }
  std::string Journal() const { return app.Path("journal"); }
  // Every file old (and its new version staged again) or every file new, nothing else left.
  // Returns whether new.
  bool ExpectOneRelease() const {
    const bool is_new = app.Exists("d/c");
    if (is_new) {
      EXPECT_EQ(app.Entries(), (std::vector<std::string>{"a", "d", "d/b", "d/c"}));
      EXPECT_EQ(app.Read("a") + app.Read("d/b") + app.Read("d/c"), "new anew bnew c");
    } else {
      EXPECT_EQ(app.Read("a") + app.Read("d/b"), "old aold b");
    }
    EXPECT_FALSE(app.Exists("journal"));
    return is_new;
  }

  TempFolder app;
  std::vector<CommitItem> items;
};

TEST_F(Commit, PutsEveryFileInPlaceAndKeepsNothing) {
  const CommitOutcome outcome = CommitRelease(LocalFileSystem(), Journal(), items);
  EXPECT_TRUE(outcome.committed);
  EXPECT_TRUE(ExpectOneRelease());
}

TEST_F(Commit, ARenameThatFailsPutsBackWhatWasReplaced) {
  // Operations: the journal; a link (or, where it fails, a move aside) and a rename for each
  // file that had an old version; a rename for the new one.
  for (const int n : {1, 3, 5, 6}) {
    SCOPED_TRACE(testing::Message() << "operation " << n << " fails");
    Reset();
    FaultyFileSystem files;
    files.FailOperation(n);
    const CommitOutcome outcome = CommitRelease(files, Journal(), items);
    EXPECT_FALSE(outcome.committed);
    EXPECT_TRUE(outcome.restored);
    EXPECT_FALSE(outcome.why.empty());
    EXPECT_FALSE(ExpectOneRelease());
    // The new versions are staged again for the next run.
    EXPECT_EQ(app.Read("a.tmp") + app.Read("d/b.tmp") + app.Read("d/c.tmp"),
              "new anew bnew c");
  }
}

TEST_F(Commit, AFileSystemWithoutHardLinksMovesTheOldVersionAside) {
  for (const int n : {2, 4}) {
    SCOPED_TRACE(testing::Message() << "link " << n << " fails");
    Reset();
    FaultyFileSystem files;
    files.FailOperation(n);
    EXPECT_TRUE(CommitRelease(files, Journal(), items).committed);
    EXPECT_TRUE(ExpectOneRelease());
  }
}

TEST_F(Commit, AKillDuringTheCommitOrItsFinishingEndsInOneRelease) {
  int commit_operations = 0;
  {
    FaultyFileSystem files;
    CommitRelease(files, Journal(), items);
    commit_operations = files.Operations();
  }
  for (int killed = 1; killed <= commit_operations; ++killed)
    for (int killed_again = 0; killed_again <= 8; ++killed_again) {
      SCOPED_TRACE(testing::Message() << "killed at " << killed << ", then at " << killed_again);
      Reset();
      {
        FaultyFileSystem files;
        files.DieAt(killed);
        CommitRelease(files, Journal(), items);
      }
      if (killed_again > 0) {
        FaultyFileSystem files;
        files.DieAt(killed_again);
        FinishCommit(files, Journal());
      }
      const Recovery done = FinishCommit(LocalFileSystem(), Journal());
      EXPECT_NE(done, Recovery::kFailed);
      // Stray old versions have the start-up clean-up's form; here they are simply gone, and so
      // are the staged copies an undone commit leaves for the next run.
      for (const CommitItem& item : items) {
        if (!item.backup.empty()) std::filesystem::remove(item.backup);
        if (!app.Exists("d/c")) std::filesystem::remove(item.staged);
      }
      ExpectOneRelease();
    }
}

TEST_F(Commit, AMissingNewVersionTakesTheFolderBack) {
  // Killed after the first file went in; then the third's staged copy vanished.
  LocalFileSystem().WriteNew(Journal(), JournalText(items), 0600, true);
  ASSERT_TRUE(LocalFileSystem().Link(items[0].target, items[0].backup));
  ASSERT_TRUE(LocalFileSystem().Replace(items[0].staged, items[0].target));
  std::filesystem::remove(app.Path("d/c.tmp"));
  EXPECT_EQ(FinishCommit(LocalFileSystem(), Journal()), Recovery::kBack);
  EXPECT_FALSE(ExpectOneRelease());
  EXPECT_EQ(app.Read("a.tmp"), "new a");  // kept for the next run
}

TEST_F(Commit, AJournalThatIsNotOursMovesNothing) {
  const std::string forged = "autoupdater commit 1\n" + app.Path("a") + "\t" +
                             app.Path("a.tmp") + "\t\nend\n";
  // A link in the journal's place, and a journal naming files that are not a commit's. (On
  // Windows only privileged users may make links.)
#ifndef _WIN32
  app.Write("elsewhere", forged);
  std::filesystem::create_symlink(app.Path("elsewhere"), Journal());
  EXPECT_EQ(FinishCommit(LocalFileSystem(), Journal()), Recovery::kNone);
  EXPECT_EQ(app.Read("a"), "old a");
  EXPECT_FALSE(std::filesystem::is_symlink(Journal()));
#else
  (void)forged;
#endif
  app.Write("journal", "autoupdater commit 1\n" + app.Path("a") + "\t" + app.Path("d/b") +
                           "\t\nend\n");
  EXPECT_EQ(FinishCommit(LocalFileSystem(), Journal()), Recovery::kNone);
  EXPECT_EQ(app.Read("a") + app.Read("d/b"), "old aold b");
  EXPECT_FALSE(app.Exists("journal"));
}

}  // namespace
