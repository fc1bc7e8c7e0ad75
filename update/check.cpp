// The update check's decision and the update run's plan (update/check.h).
#include "update/check.h"

namespace update {

CheckDecision DecideCheck(const Project& project, const std::vector<LocalFile>& local,
                          bool deletions_pending, const std::string& seen_news,
                          bool use_patches) {
  CheckDecision d;
  for (std::size_t i = 0; i < project.files.size() && i < local.size(); ++i) {
    const FileEntry& entry = project.files[i];
    const LocalFile& here = local[i];
    if (!here.listed || entry.AutoDel) continue;
    if (FingerprintMatches(here.fingerprint, entry.Hash)) continue;
    // What the run will fetch: the patch against this very version when one is offered.
    const PatchEntry* patch = use_patches ? PatchForVersion(entry, here.fingerprint) : nullptr;
    FileRow row;
    row.caption = FileNamePart(here.target.path);
    row.target = here.target.path;
    row.key = here.tick_key;
    row.folder = here.folder;
    row.full_size = patch ? patch->Size : entry.Size;
    row.whole_size = entry.Size;
    row.patch = patch != nullptr;
    row.description = entry.Info;
    row.checked = here.ticked;
    row.blocked = here.blocked;
    if (row.checked) {
      // Sizes come from the manifest and may be anything: the sum wraps rather than overflows.
      d.ticked_bytes = static_cast<std::int64_t>(static_cast<std::uint64_t>(d.ticked_bytes) +
                                                 static_cast<std::uint64_t>(row.full_size));
      d.result = true;
      // A ticked file is work for the Update button whatever its size, an empty one included.
      d.install_pending = true;
    }
    d.rows.push_back(std::move(row));
  }
  d.blocked = RunBlocker(d.rows);
  // Files the release deletes still in place (a run was cut short after installing the rest)
  // leave the install unfinished: that is something to update too, though no row shows it.
  if (deletions_pending) {
    d.result = true;
    d.install_pending = true;
  }
  using Outcome = CheckEnded::Outcome;
  const Outcome quiet = d.rows.empty() ? Outcome::kUpToDate : Outcome::kNoneTicked;
  if (d.result) {
    d.outcome = Outcome::kUpdates;
    // Shown with what the run installs.
    d.news_seen = project.news.has_value();
  } else if (project.news && *project.news != seen_news) {
    d.outcome = Outcome::kNews;
    d.news_seen = true;
    d.result = true;
  } else {
    // Outdated files the user chose to skip are still listed: the version is not the latest.
    d.outcome = quiet;
  }
  return d;
}

std::string RunBlocker(const std::vector<FileRow>& rows) {
  for (const FileRow& row : rows)
    if (row.checked && !row.blocked.empty()) return row.blocked;
  return {};
}

std::vector<RunStep> PlanRun(const Project& project, const std::vector<LocalFile>& local,
                             bool use_patches) {
  std::vector<RunStep> plan;
  for (std::size_t i = 0; i < project.files.size() && i < local.size(); ++i) {
    const FileEntry& entry = project.files[i];
    const LocalFile& here = local[i];
    if (!here.listed || entry.AutoDel || FingerprintMatches(here.fingerprint, entry.Hash))
      continue;
    plan.push_back({&entry, &here,
                    use_patches ? PatchForVersion(entry, here.fingerprint) : nullptr});
  }
  return plan;
}

}  // namespace update
