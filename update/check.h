// update/check.h: the update check's decision and the update run's plan, apart from fetching,
// files and the window.
//
// The engine first gathers what the installed side has (each entry's target, its local
// fingerprint and the remembered tick), then asks DecideCheck what that means, then shows the
// answer. The decision itself touches nothing, so every case of it is a table in a test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "update/manifest.h"
#include "update/events.h"

namespace update {

// What the installed side has for one file entry of the project.
struct LocalFile {
  // False for an entry the check passes over: AutoDel (the run's work), a target refused for
  // its place or name, or one with a link on the way.
  bool listed = false;
  ConfinedTarget target;  // where it goes (full path, and the part below the folder)
  std::string folder;     // the target's folder below the application folder ("" at the top)
  std::string tick_key;  // settings key of the row's tick
  std::int32_t fingerprint = 0;  // of the local file, 0 for a missing or empty one
  bool ticked = true;            // the remembered tick
  // Why the run could not put a new version in place, or could be led elsewhere (a folder on
  // the way it cannot write or that other users can change, a folder where the file goes): ""
  // when it can.
  std::string blocked;
};

struct CheckDecision {
  std::vector<FileRow> rows;  // outdated files in manifest order, ticked as remembered (no ids)
  std::int64_t ticked_bytes = 0;  // sum of the ticked rows' sizes: the run's total
  bool result = false;        // a ticked row, files to delete, or news not seen before
  bool install_pending = false;  // the Update button has work: ticked files or files to delete
  CheckEnded::Outcome outcome = CheckEnded::Outcome::kUpToDate;
  bool news_seen = false;         // the news are now shown: remember them as seen
  std::string blocked;            // RunBlocker of the rows: "" when a run can succeed
};

// Why a run of the ticked rows cannot succeed: the first ticked row's `blocked`, "" when none.
std::string RunBlocker(const std::vector<FileRow>& rows);

// The check's answer for `project`, given `local` (one per file entry, in the same order),
// whether files the release deletes are still in place, and the news seen before. With
// `use_patches`, a row's size is its patch's when one applies to the local version.
CheckDecision DecideCheck(const Project& project, const std::vector<LocalFile>& local,
                          bool deletions_pending, const std::string& seen_news,
                          bool use_patches);

// One file of an update run's plan: an outdated entry and what to fetch first.
struct RunStep {
  const FileEntry* entry = nullptr;  // points into the project planned for
  const LocalFile* local = nullptr;  // points into the local state planned from
  const PatchEntry* patch = nullptr;  // the patch to try before the whole file, or nullptr
};

// The run's plan for `project`: every outdated file it may write, in manifest order, ticked or
// not (a tick given while the run goes on counts for the files not reached yet, so the run asks
// at each step). Points into `project` and `local`, which must outlive it.
std::vector<RunStep> PlanRun(const Project& project, const std::vector<LocalFile>& local,
                             bool use_patches);

}  // namespace update
