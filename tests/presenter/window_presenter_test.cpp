// The window presenter on its own: scripted events in, the window's state out. No engine, no
// toolkit, no server.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/window_presenter.h"

namespace {

using namespace update;
using app::WindowPresenter;
using app::WindowState;
using O = CheckEnded::Outcome;
using Phase = FileProgress::Phase;

// Every offered file in these tests starts ticked and lives under "/app/". `bytes` is what a
// download fetches; `whole` is the size of the complete file and matters only when a patch is
// offered.
FileRow Row(RowId id, const std::string& name, std::int64_t bytes, bool patch = false,
            std::int64_t whole = 0) {
  FileRow row;
  row.id = id;
  row.caption = name;
  row.target = "/app/" + name;
  row.full_size = bytes;
  // Zero for `whole` means the fetch is the complete file. Row(2, "b.dll", 2048, true, 10240)
  // keeps 10240 here, so its patch saves 8192 bytes; Row(1, "a.dll", 1536) gets 1536 and saves
  // nothing.
  row.whole_size = whole ? whole : bytes;
  row.patch = patch;
  row.checked = true;
  return row;
}

// `release` is what the tray test varies to tell one offer from the next; the other tests leave it
// at 1.
CheckEnded Found(std::vector<FileRow> rows, bool automatic = false, std::uint64_t release = 1) {
  CheckEnded e;
  e.outcome = O::kUpdates;
  e.automatic = automatic;
  e.install_pending = true;
  e.release = release;
  // Counts each row without looking at its tick, which holds because Row() ticks them all. The sum
  // has to come before the move below, which may leave `rows` empty.
  for (const FileRow& row : rows) e.ticked_bytes += row.full_size;
  e.rows = std::move(rows);
  return e;
}

// Carries no rows, so after it the window has nothing to offer. Outcome and code are set
// separately because two failures with the same outcome can need different texts.
CheckEnded Failed(O outcome, Failure::Code code, const std::string& detail,
                  bool automatic = false) {
  CheckEnded e;
  e.outcome = outcome;
  e.automatic = automatic;
  e.failure = {code, detail};
  return e;
}

// `done` and `total` measure the one file, `run_done` and `run_total` the whole run. Left at zero
// they stand for a phase that reports no measure.
FileProgress Progress(RowId row, Phase phase, std::int64_t done = 0, std::int64_t total = 0,
                      std::int64_t run_done = 0, std::int64_t run_total = 0) {
  FileProgress p;
  p.row = row;
  p.phase = phase;
  p.done = done;
  p.total = total;
  p.run_done = run_done;
  p.run_total = run_total;
  return p;
}

// Leans on RunEnded's default values meaning that everything was installed; a change of those
// defaults would break the row that expects "All updates have been installed".
RunEnded Installed() { return RunEnded{}; }

// One row of the table: the events go in order into a fresh presenter, and `expect` sees only the
// state after the last of them.
struct Case {
  const char* name;
  bool ru;
  std::vector<Event> events;
  std::function<void(const WindowState&, WindowPresenter&)> expect;
};

TEST(WindowPresenter, EventsInWindowStateOut) {
  const FileRow a = Row(1, "a.dll", 1536);
  // A patch of 2048 bytes for a file of 10240. With `a` ticked as well a run fetches 1536 + 2048 =
  // 3584 bytes, the figure the RunBegan events below carry.
  const FileRow b = Row(2, "b.dll", 2048, true, 10240);
  const Case cases[] = {
      // Cancel is live only while something runs; the menu says when the timer is paused.
      {"idle before any check", false, {},
       [](const WindowState& s, WindowPresenter&) {
         EXPECT_FALSE(s.cancel_enabled);
         EXPECT_TRUE(s.refresh_enabled);
         EXPECT_FALSE(s.update_enabled) << "nothing checked yet";
         EXPECT_EQ(s.title, "Autoupdater");
         EXPECT_EQ(s.autocheck_caption, "Autocheck");
       }},
      {"a check under way", false, {CheckBegan{}},
       [](const WindowState& s, WindowPresenter&) {
         EXPECT_TRUE(s.cancel_enabled);
         EXPECT_FALSE(s.refresh_enabled);
         EXPECT_FALSE(s.versions_enabled);
         EXPECT_FALSE(s.update_enabled);
         EXPECT_EQ(s.pane, "Checking for updates...");
       }},
      {"a cancelled check does not go on saying it checks", false,
       {CheckBegan{}, Failed(O::kCancelled, Failure::Code::kOther, ""), AutoCheckPaused{true}},
       [](const WindowState& s, WindowPresenter&) {
         // The cancelled check has an empty detail, so the pane must hold this one line and no
         // "Details:" after it.
         EXPECT_EQ(s.pane, "Check canceled");
         EXPECT_FALSE(s.cancel_enabled);
         EXPECT_EQ(s.autocheck_caption, "Autocheck (paused)");
       }},
      // Every surface says the same, latest thing.
      {"a run that installed everything", false,
       {CheckBegan{}, Found({a}), RunBegan{1536}, Progress(1, Phase::kFetching, 1536, 1536, 1536, 1536),
        Progress(1, Phase::kInstalled, 0, 0, 1536, 1536), Installed()},
       [](const WindowState& s, WindowPresenter&) {
         EXPECT_EQ(s.title, "Autoupdater");
         EXPECT_EQ(s.pane, "All updates have been installed");
         EXPECT_FALSE(s.tray_attention);
         EXPECT_EQ(s.tray_tooltip, "Autoupdater\nUp to date, checked 12:00");
         EXPECT_EQ(s.update_caption, "OK");
         // Stops this lambda before rows[0] is read from an empty list. It returns from the lambda
         // alone, so the later rows of the table still run.
         ASSERT_EQ(s.rows.size(), 1u) << "the list keeps what was installed";
         EXPECT_EQ(s.rows[0].status, "OK");
         EXPECT_EQ(s.total.position, s.total.maximum);
       }},
      {"a failed timer check over an earlier offer", false,
       {CheckBegan{true}, Found({a}, true), CheckBegan{true},
        Failed(O::kFailed, Failure::Code::kDamagedManifest, "line 3: bad", true)},
       [](const WindowState& s, WindowPresenter&) {
         EXPECT_EQ(s.title, "Autoupdater") << "no \"Available update\" over an empty list";
         EXPECT_TRUE(s.rows.empty());
         EXPECT_FALSE(s.tray_attention);
         // The failure's code picks the first line; its detail follows unchanged on a line of its
         // own.
         EXPECT_EQ(s.pane, "The update list on the server is damaged\nDetails: line 3: bad");
         EXPECT_FALSE(s.update_enabled);
       }},
      // Buttons that would do nothing are not live.
      {"during a run", false,
       {CheckBegan{}, Found({a, b}), RunBegan{3584}},
       [](const WindowState& s, WindowPresenter&) {
         EXPECT_FALSE(s.update_enabled);
         EXPECT_FALSE(s.refresh_enabled);
         EXPECT_TRUE(s.cancel_enabled);
       }},
      {"an unreachable mirror", false,
       {CheckBegan{}, Failed(O::kUnreachable, Failure::Code::kUnreachable, "refused")},
       [](const WindowState& s, WindowPresenter&) {
         EXPECT_FALSE(s.update_enabled) << "OK would only hide the window";
         EXPECT_EQ(s.pane,
                   "The update server cannot be reached. Check the network connection and try "
                   "again later.\nDetails: refused");
       }},
      {"a maintenance page is not an unreachable server", false,
       {CheckBegan{}, Failed(O::kUnreachable, Failure::Code::kNotAManifest, "<html>")},
       [](const WindowState& s, WindowPresenter&) {
         // rfind with position 0 matches at the very start or not at all, so this is a prefix
         // test. The outcome is the same as in the row before; the code alone makes the text
         // differ.
         EXPECT_EQ(s.pane.rfind("The update server answered with something that is not an "
                                "update list",
                                0),
                   0u)
             << s.pane;
       }},
      // Progress that tells the truth.
      {"the next file waits for its server", false,
       {CheckBegan{}, Found({a, b}), RunBegan{3584},
        Progress(1, Phase::kFetching, 1536, 1536, 1536, 3584), Progress(1, Phase::kStaged),
        Progress(2, Phase::kWaiting, 0, 0, 1536, 3584)},
       [](const WindowState& s, WindowPresenter&) {
         EXPECT_EQ(s.file.position, 0);
         EXPECT_EQ(s.file.maximum, 0);
         EXPECT_EQ(s.file.text, "") << "not the last file's sizes";
         EXPECT_EQ(s.file.short_text, "");
         // The file gauge starts again from nothing while the run's gauge keeps the 1536 bytes of
         // the first file, which the waiting event reports as `run_done`.
         EXPECT_EQ(s.total.position, 1536);
         EXPECT_EQ(s.rows[1].status, "Waiting for the server...");
       }},
      {"verifying and unpacking without a measure", false,
       {CheckBegan{}, Found({a}), RunBegan{1536}, Progress(1, Phase::kVerifying)},
       [](const WindowState& s, WindowPresenter&) { EXPECT_TRUE(s.file.busy); }},
      {"a patch that falls back counts the whole file too", false,
       {CheckBegan{}, Found({b}), RunBegan{2048}, FileComesWhole{2, 10240, 12288}},
       [](const WindowState& s, WindowPresenter&) {
         EXPECT_EQ(s.rows[0].bytes, 10240);
         EXPECT_FALSE(s.rows[0].patch);
         // The 2048 bytes of the patch stay in the total and the complete file is added: 2048 +
         // 10240 = 12288. The row itself shows the complete file's size alone.
         EXPECT_EQ(s.total.maximum, 12288);
       }},
      // Errors a person can act on, in the interface's language.
      {"a failed file in Russian", true,
       {CheckBegan{}, Found({a}), RunBegan{1536},
        Progress(1, Phase::kFailed, 0, 0, 0, 1536),
        RunEnded{RunEnded::Outcome::kNothingChanged,
                 {{1, "a.dll", {Failure::Code::kDownload, "HEAD status 404"}}},
                 {},
                 false,
                 {}}},
       [](const WindowState& s, WindowPresenter&) {
         EXPECT_EQ(s.rows[0].status, "Ошибка");
         // Skips the pane's first line and compares the rest. The detail stays as the engine
         // worded it, in English, inside the Russian sentence.
         EXPECT_EQ(s.pane.substr(s.pane.find('\n') + 1),
                   "Ничего не изменено; не готовы: a.dll (HEAD status 404)");
         // Nothing was installed, so the title goes on offering the update.
         EXPECT_EQ(s.title, "Доступно обновление — Autoupdater");
       }},
      {"files in use say what to do", false,
       {CheckBegan{}, Found({a}), RunBegan{1536},
        RunEnded{RunEnded::Outcome::kNothingChanged,
                 {{1, "a.dll", {Failure::Code::kFileInUse, "the file is in use"}}},
                 {},
                 false,
                 {}}},
       [](const WindowState& s, WindowPresenter&) {
         // The first line is worded from the failure code, the second quotes the detail in
         // brackets, and the third gives the advice.
         EXPECT_EQ(s.pane,
                   "a.dll: error, file(s) already in use\n"
                   "Nothing was changed; not ready: a.dll (the file is in use)\n"
                   "Close the programs that use these files and press Update again.");
       }},
      // When the last check was made and what the ticked files fetch.
      {"the line beside the buttons", false,
       {CheckBegan{}, Found({a, b})},
       [](const WindowState& s, WindowPresenter&) {
         // 1536 + 2048 = 3584 bytes make 3.5 KB to fetch; the patch saves 10240 - 2048 = 8192
         // bytes, 8.0 KB.
         EXPECT_EQ(s.status_line, "Checked 12:00  ·  To fetch: 3.5 KB (patches save 8.0 KB)");
         EXPECT_TRUE(s.update_enabled);
         EXPECT_EQ(s.update_caption, "Update");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new presenter for each row, so no offer or error of one row reaches the next.
    WindowPresenter presenter(c.ru);
    // Set before the first event, so that every time shown is the fixed "12:00" the expected texts
    // contain.
    presenter.SetClock([] { return std::int64_t{0}; }, [] { return std::string("12:00"); });
    for (const Event& event : c.events) presenter.Publish(event);
    c.expect(presenter.State(), presenter);
  }
}

// A gauge too narrow for "done / total" names a unit both share only once; sizes in different
// units keep theirs.
TEST(WindowPresenter, TheFileGaugesShortTextNamesASharedUnitOnce) {
  // Units change at 1024: 1536 bytes read 1.5 KB, while 1000 stay in bytes and so share a unit
  // with 100. Russian rows also expect a decimal comma.
  const struct {
    bool ru;
    std::int64_t done, total;
    std::string text, short_text;
  } cases[] = {
      {false, 1536, 4096, "1.5 KB / 4.0 KB", "1.5 / 4.0 KB"},
      {false, 512, 4096, "512 B / 4.0 KB", "512 B / 4.0 KB"},
      {false, 100, 1000, "100 B / 1000 B", "100 / 1000 B"},
      {true, 1536, 4096, "1,5 КБ / 4,0 КБ", "1,5 / 4,0 КБ"},
      {true, 512, 4096, "512 Б / 4,0 КБ", "512 Б / 4,0 КБ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WindowPresenter presenter(c.ru);
    // No check is published first, so the presenter has no row 1; the gauge must fill from the
    // event's figures alone.
    for (const Event& event : {Event{RunBegan{c.total}}, Event{Progress(1, Phase::kFetching, c.done,
                                                                        c.total, c.done, c.total)}})
      presenter.Publish(event);
    const WindowState s = presenter.State();
    EXPECT_EQ(s.file.text, c.text);
    EXPECT_EQ(s.file.short_text, c.short_text);
  }
}

// The tray tells of a release, or of an error, once; the timer's next checks stay quiet.
TEST(WindowPresenter, TheTrayTellsOncePerReleaseAndPerError) {
  // One presenter serves the whole test, since what it has already told is the state under test.
  // The order of the checks matters for the same reason.
  WindowPresenter presenter;
  presenter.SetClock([] { return std::int64_t{0}; }, [] { return std::string("12:00"); });
  // Publishes a whole check, with both events agreeing on whether the timer started it, and takes
  // the message at once, so that each result belongs to its own check.
  const auto check = [&](const CheckEnded& ended) {
    presenter.Publish(CheckBegan{ended.automatic});
    presenter.Publish(ended);
    return presenter.TakeTrayMessage();
  };
  const auto first = check(Found({Row(1, "a.dll", 100)}, true, 5));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->title, "Available update");
  EXPECT_EQ(first->text, "Updates: 1, 100 B");
  // The row id differs from the first offer's and the release number does not: the number decides
  // whether the tray speaks.
  EXPECT_FALSE(check(Found({Row(2, "a.dll", 100)}, true, 5))) << "the same release again";
  // Same name and size as before, yet release 6 is told.
  EXPECT_TRUE(check(Found({Row(3, "a.dll", 100)}, true, 6))) << "a new release";
  const auto error = check(Failed(O::kUnreachable, Failure::Code::kUnreachable, "refused", true));
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->warning);
  EXPECT_FALSE(check(Failed(O::kUnreachable, Failure::Code::kUnreachable, "refused", true)));
  // A check the user asked for brings the window up instead.
  presenter.Publish(CheckBegan{});
  presenter.Publish(Found({Row(4, "a.dll", 100)}, false, 6));
  EXPECT_FALSE(presenter.TakeTrayMessage());
  // The offer came with `automatic` false, which is what turns it into a request to show the
  // window.
  EXPECT_TRUE(presenter.TakeShowRequest());
  // Asked from the tray: the answer, with its cause, comes where the question was asked.
  presenter.CheckAskedFromTray();
  // The same error was kept quiet a moment ago; a question from the tray is answered even so. The
  // call above has to precede the check it applies to.
  const auto answer = check(Failed(O::kUnreachable, Failure::Code::kUnreachable, "refused"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text,
            "The update server cannot be reached. Check the network connection and try again "
            "later.\nDetails: refused");
}

// The window's own ticks show at once, before the engine confirms them.
TEST(WindowPresenter, ATickShowsAtOnceAndTheTotalFollowsTheEngine) {
  WindowPresenter presenter;
  presenter.Publish(CheckBegan{});
  presenter.Publish(Found({Row(1, "a.dll", 100), Row(2, "b.dll", 50)}));
  presenter.UserTicked(2, false);
  // Read before any TickChanged arrives, so the tick can only come from UserTicked. The call names
  // the row by id 2, which sits at index 1.
  EXPECT_FALSE(presenter.State().rows[1].ticked);
  // The third value is the engine's new sum of ticked bytes: 150 offered less the 50 of b.dll
  // leaves 100, and the next event brings it to 0.
  presenter.Publish(TickChanged{2, false, 100, true, ""});
  presenter.Publish(TickChanged{1, false, 0, false, ""});
  const WindowState s = presenter.State();
  EXPECT_EQ(s.update_caption, "OK") << "nothing ticked: the button sends the window away";
  EXPECT_EQ(s.total.maximum, 0);
}

}  // namespace
