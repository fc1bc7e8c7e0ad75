// update/view.h: what the engine shows: list rows, gauges, and the View a front end implements.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace update {

// One list row: a file that the check found outdated.
struct FileRow {
  std::string caption;      // file name part of the target
  std::string folder;       // the target's folder below the application folder ("" at the top)
  std::string target;       // the target's full path: what a transfer's status is matched by
  std::string key;          // settings key of the tick: the path below the application folder
  std::string description;  // the entry's Info
  std::int32_t size = 0;    // low 32 bits of full_size
  std::int64_t full_size = 0;  // bytes the run fetches: the entry's Size, or its patch's
  bool patch = false;          // comes as a patch against the local version
  bool checked = false;
  std::string status;       // second-column text while a run shows progress ("" until then)
  // Why the last run left the file as it was, in the words of whatever failed (the mirror,
  // the disk, the check of the bytes): "" unless the status is an error.
  std::string problem;
  // Why a run cannot replace this file (see LocalFile::blocked): "" when it can.
  std::string blocked;
};

enum class Gauge { kFile, kTotal };  // g1, g2

// How a check ended, for a summary beside the window (the tray icon's tooltip).
struct CheckSummary {
  enum class Outcome { kUpdates, kNews, kUpToDate, kUnreachable };
  Outcome outcome = Outcome::kUpToDate;
  int files = 0;            // outdated files listed
  std::int64_t bytes = 0;   // their size as the manifest gives it
  bool automatic = false;   // the five-minute timer asked for it
};

// A size as people read it: "512 B", "1.5 KB", "20 KB", "52 MB", "1.2 GB" (units of 1024; one
// decimal below 10); in Russian "1,5 КБ".
std::string HumanSize(std::int64_t bytes, bool ru);

// What the engine needs of the window. Every call comes from the thread the engine runs on; a
// window on another thread puts a QueuedView (update/worker.h) in between. The engine keeps the
// state (rows, check marks, gauges, version items); the view only shows it.
class View {
 public:
  virtual ~View() = default;

  // List rows. A check mark set through SetRowChecked must not come back as a user tick.
  virtual void ClearRows() = 0;
  virtual void AddRow(const FileRow& row) = 0;
  virtual void SetRowChecked(int row, bool checked) = 0;
  virtual void SetRowStatus(int row, const std::string& text) = 0;
  // Why the row's file ended in an error ("" clears it when the row goes on to other work).
  // Optional: a view that shows no reasons ignores it.
  virtual void SetRowProblem(int row, const std::string& why) {
    (void)row;
    (void)why;
  }

  // The row's file comes whole after all (its patch could not be used): `full_size` bytes.
  // Optional.
  virtual void SetRowWhole(int row, std::int64_t full_size) {
    (void)row;
    (void)full_size;
  }

  // Text pane.
  virtual void SetText(const std::string& text) = 0;
  virtual void AppendLine(const std::string& line) = 0;
  // Window caption.
  virtual void SetCaption(const std::string& caption) = 0;
  // Gauges: position within 0..maximum (both 64-bit, maximum >= 0).
  virtual void SetGauge(Gauge gauge, std::int64_t position, std::int64_t maximum) = 0;
  // The Update / OK button.
  virtual void SetUpdateButton(const std::string& caption) = 0;
  virtual void SetUpdateButtonEnabled(bool enabled) = 0;
  // The version drop-down: replace all items and select one, add one item, enable.
  virtual void SetVersionItems(const std::vector<std::string>& items, int selected) = 0;
  virtual void AddVersionItem(const std::string& item) = 0;
  virtual void SetVersionEnabled(bool enabled) = 0;

  // Bring the window up from the tray / send it to the tray.
  virtual void ShowFromTray() = 0;
  virtual void HideToTray() = 0;
  // A progress point of a transfer, after the row and the gauges have been set: a view may
  // draw there or take the user's requests. It must not run the window's event loop.
  virtual void ProgressPoint() = 0;
  // Ask the application to end once control is back in the message loop.
  virtual void Terminate() = 0;
  // A check has ended. An automatic check that found something does not bring the window up
  // (ShowFromTray); a view in the tray says so here instead. Optional.
  virtual void CheckEnded(const CheckSummary& summary) { (void)summary; }
};

}  // namespace update
