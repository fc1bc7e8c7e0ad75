// update/events.h: what the engine tells its front ends. The engine publishes what happened,
// with the item and its amounts; no display text crosses here. Each front end turns the events
// into what it shows (app/window_presenter.h for the windows, cli/cli_presenter.h for the
// terminal), in the interface's language, from the texts table (update/texts.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace update {

// A list row, the same for the whole life of the check that listed it: ids are never reused,
// so a tick or an event meant for the rows of an earlier check matches nothing.
using RowId = std::uint64_t;

// Why something failed or cannot be done. The code chooses the front end's words; the detail is
// the technical reason in the words of whatever reported it (a mirror's status, a path, a
// parser), shown under them for whoever looks closer.
struct Failure {
  enum class Code {
    kNone,
    kUnreachable,      // no mirror could be asked: refused, timed out, HTTP errors
    kNotAManifest,     // mirrors answered, but with something that is not a manifest
    kDamagedManifest,  // a manifest that cannot be read
    kUnsafeFolder,     // other users can change the application folder or its settings
    kAnotherRun,       // another process runs an update in this folder
    kCannotInstall,    // a target cannot be replaced (its folder, for instance)
    kFileInUse,        // the target is open in another program
    kTempFileInUse,    // only its temporary file is
    kDownload,         // the file could not be fetched
    kRefused,          // what arrived is not the file the manifest names
    kReplace,          // putting the new version in place failed
    kReadFile,         // a local file could not be read
    kWriteFile,        // a local file could not be made or written
    kOther,
  };
  Code code = Code::kNone;
  std::string detail;

  explicit operator bool() const noexcept { return code != Code::kNone; }
};

// One outdated file as a check found it.
struct FileRow {
  RowId id = 0;
  std::string caption;      // file name part of the target
  std::string folder;       // the target's folder below the application folder ("" at the top)
  std::string target;       // the target's full path
  std::string key;          // settings key of the tick: the path below the application folder
  std::string description;  // the entry's Info
  std::int64_t full_size = 0;  // bytes the run fetches: the entry's Size, or its patch's
  std::int64_t whole_size = 0;  // the entry's Size: what the file itself is
  bool patch = false;           // comes as a patch against the local version
  bool checked = false;
  // Why a run cannot replace this file (see LocalFile::blocked): "" when it can.
  std::string blocked;
};

// --- the events ------------------------------------------------------------------------------

// The mirror the engine asks first from now on (start-up race, or the one that served).
struct MirrorChosen {
  int number = 0;  // 0 to 2
  std::string url;
};

// The remembered or offered versions (projects) and which one the checks look for.
struct VersionsOffered {
  std::vector<std::string> projects;  // in the manifest's order; empty before the first check
  std::string selected;               // "" when none is chosen (or the manifest lacks it)
};

struct CheckBegan {
  bool automatic = false;  // the five-minute timer asked for it
};

struct CheckEnded {
  enum class Outcome {
    kUpdates,       // outdated files are ticked (or AutoDel files wait)
    kNews,          // nothing to install, news not shown before
    kNoneTicked,    // outdated files are listed, none ticked
    kUpToDate,
    kNoVersion,     // the selected version is not in the manifest
    kUnreachable,   // no manifest; `failure` says why
    kCancelled,
    kFailed,        // `failure` says why
  };
  Outcome outcome = Outcome::kUpToDate;
  bool automatic = false;
  std::vector<FileRow> rows;
  std::optional<std::string> news;  // the selected project's news, lines separated by tabs
  bool news_unseen = false;         // not shown to this user before
  std::int64_t ticked_bytes = 0;    // what the ticked rows fetch
  bool install_pending = false;     // Update has something to do (files or AutoDel deletions)
  std::string blocker;              // why Update cannot succeed now ("" when it can)
  std::string mirror;               // the base URL the manifest came from (or was last asked)
  std::uint64_t release = 0;        // the manifest's release serial (0: unsigned or none)
  Failure failure;
};

// A tick changed (the user's, applied by the engine) and what the ticked rows add up to now.
struct TickChanged {
  RowId row = 0;
  bool ticked = false;
  std::int64_t ticked_bytes = 0;
  bool install_pending = false;
  std::string blocker;
};

// Whether the five-minute timer's checks are paused until the user asks for one (after Cancel,
// a file in use, an unsafe folder).
struct AutoCheckPaused {
  bool paused = false;
};

struct RunBegan {
  std::int64_t total_bytes = 0;  // what the ticked rows fetch
};

// Where one file of a run is. Byte phases carry amounts; the run's own total comes along.
struct FileProgress {
  enum class Phase {
    kWaiting,     // asked the server, nothing has come yet (or nothing for a while)
    kFetching,    // done / total bytes of the body
    kVerifying,   // checking what arrived
    kUnpacking,   // done / total plain bytes written
    kPatching,    // done / total bytes of the result
    kStaged,      // fetched and checked, waiting for the others
    kInstalling,  // being put in place
    kInstalled,
    kFailed,      // `failure` says why
    kCancelled,
  };
  RowId row = 0;
  Phase phase = Phase::kWaiting;
  std::int64_t done = 0, total = 0;          // bytes of this phase (0/0 when it has none)
  std::int64_t run_done = 0, run_total = 0;  // bytes of the whole run
  Failure failure;
};

// The row's patch could not be used: the file comes whole, `full_size` bytes.
struct FileComesWhole {
  RowId row = 0;
  std::int64_t full_size = 0;
  std::int64_t run_total = 0;
};

struct RunEnded {
  enum class Outcome {
    kInstalled,       // every ticked file is in place
    kNothingChanged,  // something was not ready: no file changed
    kCancelled,
    kErrors,          // putting back after a failed rename failed too
    kFailed,          // the run could not begin or stopped on an error: `failure`
  };
  Outcome outcome = Outcome::kInstalled;
  // Files that were not ready (or in use), by the name a user knows them by, and why.
  struct NotReady {
    RowId row = 0;
    std::string name;
    Failure failure;
  };
  std::vector<NotReady> not_ready;
  std::vector<std::string> skipped;  // unticked files left as they were
  bool restart_pending = false;      // the updater's own copy waits for the restart script
  Failure failure;
};

using Event = std::variant<MirrorChosen, VersionsOffered, CheckBegan, CheckEnded, TickChanged,
                           AutoCheckPaused, RunBegan, FileProgress, FileComesWhole, RunEnded>;

// Where the engine publishes. Every call comes from the thread the engine runs on; a window on
// another thread puts a QueuedSink (update/worker.h) in between.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Publish(const Event& event) = 0;
};

}  // namespace update
