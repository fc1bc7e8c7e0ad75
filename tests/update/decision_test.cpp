// The update check's decision on its own: a project and what the installed side has, no files,
// no server, no view.
#include <gtest/gtest.h>

#include "update/check.h"

namespace {

using namespace update;

// Hash is what a local fingerprint gets compared with, and Size is what the whole file adds to a
// total. Without patches the entry can only come whole.
FileEntry Entry(const std::string& name, std::int64_t hash, std::int64_t size,
                std::vector<PatchEntry> patches = {}) {
  FileEntry e;
  e.SaveName = "{AppDir}\\" + name;
  e.UrlName = name;
  e.Hash = hash;
  e.Size = size;
  e.Info = "about " + name;
  e.patches = std::move(patches);
  return e;
}

// Equal fingerprint and Hash mean up to date: Here("a", 5) against Entry("a", 5, 10) gives no row,
// Here("a", 4) gives one.
LocalFile Here(const std::string& name, std::int32_t fingerprint, bool ticked = true) {
  LocalFile f;
  // The passed-over case uses a bare LocalFile{} instead of this helper, so it gets neither this
  // flag nor a path.
  f.listed = true;
  f.target.path = "/app/" + name;
  f.target.relative = name;
  f.tick_key = name;
  f.fingerprint = fingerprint;
  f.ticked = ticked;
  return f;
}

TEST(CheckDecision, RowsTotalsAndOutcome) {
  using O = CheckEnded::Outcome;
  const struct Case {
    const char* name;
    std::vector<FileEntry> files;
    // Paired with files by position, so both lists need the same length and order.
    std::vector<LocalFile> local;
    std::optional<std::string> news;
    std::string seen;
    bool deletions;
    // Counts unticked rows too, while total adds up only the ticked ones: sizes 100 and 50 with
    // the second unticked give 2 rows and 100.
    std::size_t rows;
    std::int64_t total;
    // The two part ways when unseen news is all there is: there is a result to show but nothing to
    // install. Neither may be derived from total, which is 0 for pending deletions and for a
    // ticked empty file.
    bool result, install;
    O outcome;
    // Expected true where the check has a result and the project carries news, even if seen
    // already held the same text. With "n1" already seen and no ticked row it stays false.
    bool news_seen;
  } cases[] = {
      {"up to date", {Entry("a", 5, 10)}, {Here("a", 5)}, {}, "", false, 0, 0, false, false,
       O::kUpToDate, false},
      {"outdated and ticked, no news", {Entry("a", 5, 10)}, {Here("a", 4)}, {}, "", false, 1, 10,
       true, true, O::kUpdates, false},
      {"outdated but unticked", {Entry("a", 5, 10)}, {Here("a", 4, false)}, {}, "", false, 1, 0,
       false, false, O::kNoneTicked, false},
      // An unticked row adds nothing to the total, wherever it stands.
      {"ticked then unticked", {Entry("a", 5, 100), Entry("b", 6, 50)},
       {Here("a", 1), Here("b", 1, false)}, {}, "", false, 2, 100, true, true, O::kUpdates,
       false},
      // Passed-over entries (refused, a link on the way, AutoDel) are never rows.
      {"passed over", {Entry("a", 5, 10)}, {LocalFile{}}, {}, "", false, 0, 0, false, false,
       O::kUpToDate, false},
      {"ticked rows and news", {Entry("a", 5, 10)}, {Here("a", 4)}, "n1", "n1", false, 1, 10,
       true, true, O::kUpdates, true},
      {"only news not seen", {Entry("a", 5, 10)}, {Here("a", 5)}, "n2", "n1", false, 0, 0, true,
       false, O::kNews, true},
      {"news seen, nothing new", {Entry("a", 5, 10)}, {Here("a", 5)}, "n1", "n1", false, 0, 0,
       false, false, O::kUpToDate, false},
      {"news seen, files skipped", {Entry("a", 5, 10)}, {Here("a", 4, false)}, "n1", "n1", false,
       1, 0, false, false, O::kNoneTicked, false},
      // Files the release deletes still in place: something to update without any row.
      {"deletions pending", {Entry("a", 5, 10)}, {Here("a", 5)}, {}, "", true, 0, 0, true, true,
       O::kUpdates, false},
      // An empty file is installed like any other: ticked, it is work for the Update button.
      {"ticked rows of size 0", {Entry("a", 5, 0)}, {Here("a", 4)}, {}, "", false, 1, 0, true,
       true, O::kUpdates, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project project;
    project.name = "V";
    project.files = c.files;
    project.news = c.news;
    const CheckDecision d = DecideCheck(project, c.local, c.deletions, c.seen, true);
    EXPECT_EQ(d.rows.size(), c.rows);
    EXPECT_EQ(d.ticked_bytes, c.total);
    EXPECT_EQ(d.result, c.result);
    EXPECT_EQ(d.install_pending, c.install);
    EXPECT_EQ(d.outcome, c.outcome);
    EXPECT_EQ(d.news_seen, c.news_seen);
  }
}

TEST(CheckDecision, ARowComesAsThePatchForItsLocalVersion) {
  const std::vector<PatchEntry> patches = {{7, "", "a.from7", 3, ""}, {8, "", "a.from8", 4, ""}};
  Project project;
  // The patch for "c" starts from 0, the fingerprint "c" has below, so a plain search for an equal
  // number would find it and wrongly offer 2 bytes instead of 1000.
  project.files = {Entry("a", 5, 1000, patches), Entry("b", 5, 1000, patches),
                   Entry("c", 5, 1000, {{0, "", "c.fromnothing", 2, ""}})};
  const std::vector<LocalFile> local = {Here("a", 8), Here("b", 9), Here("c", 0)};
  const CheckDecision d = DecideCheck(project, local, false, "", true);
  ASSERT_EQ(d.rows.size(), 3u);
  EXPECT_TRUE(d.rows[0].patch);
  EXPECT_EQ(d.rows[0].full_size, 4) << "the patch from the local version, not the first one";
  EXPECT_FALSE(d.rows[1].patch) << "no patch for this version: the whole file";
  EXPECT_EQ(d.rows[1].full_size, 1000);
  EXPECT_FALSE(d.rows[2].patch) << "a missing file has no version to patch";
  // 4 for the patch of "a", plus 1000 each for "b" and "c" whole.
  EXPECT_EQ(d.ticked_bytes, 2004);
  EXPECT_EQ(d.rows[0].description, "about a");
  // The SaveName is "{AppDir}\a", so the folder placeholder must not reach the caption.
  EXPECT_EQ(d.rows[0].caption, "a");

  // With the last argument false patches are left out, so "a" counts 1000 instead of 4.
  const CheckDecision whole = DecideCheck(project, local, false, "", false);
  EXPECT_FALSE(whole.rows[0].patch);
  EXPECT_EQ(whole.ticked_bytes, 3000);
}

TEST(RunPlan, EveryOutdatedFileInOrderWithThePatchForItsVersion) {
  const std::vector<PatchEntry> patches = {{7, "", "from7", 3, ""}};
  Project project;
  // The shared patch starts from 7, which is also the Hash of "c". Its local version is 4, so a
  // lookup by the wrong side would hand it a patch.
  project.files = {Entry("a", 5, 10, patches), Entry("b", 6, 10, patches),
                   Entry("c", 7, 10, patches), Entry("d", 1, 10)};
  // Its fingerprint 0 differs from Hash 1, so AutoDel alone keeps "d" out of the plan.
  project.files[3].AutoDel = true;
  const std::vector<LocalFile> local = {Here("a", 7), Here("b", 6), Here("c", 4, false),
                                        Here("d", 0)};
  const std::vector<RunStep> plan = PlanRun(project, local, true);
  ASSERT_EQ(plan.size(), 2u) << "up to date and AutoDel are not steps";
  EXPECT_EQ(plan[0].entry->UrlName, "a");
  ASSERT_NE(plan[0].patch, nullptr);
  EXPECT_EQ(plan[0].patch->UrlName, "from7");
  EXPECT_EQ(plan[1].entry->UrlName, "c") << "unticked files are steps: a tick may come later";
  EXPECT_EQ(plan[1].patch, nullptr);
  // The step points into the caller's vector and holds no copy, so that vector must outlive the
  // plan and not be resized meanwhile.
  EXPECT_EQ(plan[1].local, &local[2]);
  EXPECT_EQ(PlanRun(project, local, false)[0].patch, nullptr);
}

}  // namespace
