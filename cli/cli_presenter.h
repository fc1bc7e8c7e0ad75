// cli/cli_presenter.h: the engine's events on a terminal. The check prints nothing while it runs
// (its outcome is printed from the events afterwards); the update run shows its progress on
// stdout, as one redrawn line on a terminal or one plain line per file otherwise, and keeps each
// file's last status for the summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "update/events.h"

namespace cli {

class CliPresenter final : public update::EventSink {
 public:
  enum class Progress { kNone, kLines, kBar };

  explicit CliPresenter(Progress progress) : progress_(progress) {}

  void Publish(const update::Event& event) override;

  // One outdated file: as the check listed it, then as the run left it.
  struct File {
    update::FileRow row;
    std::string status;  // the run's last word for it ("" when the run never reached it)
    update::Failure failure;
  };
  // The projects the manifest offers, the mirror asked last, the last check and its files, and
  // the last run.
  const std::vector<std::string>& projects() const noexcept { return projects_; }
  const std::string& mirror() const noexcept { return mirror_; }
  const std::optional<update::CheckEnded>& check() const noexcept { return check_; }
  const std::vector<File>& files() const noexcept { return files_; }
  const std::optional<update::RunEnded>& run() const noexcept { return run_; }

 private:
  void OnProgress(const update::FileProgress& progress);
  void Draw();
  void EndBar();
  File* Find(update::RowId row);

  Progress progress_;
  std::vector<std::string> projects_;
  std::string mirror_;
  std::optional<update::CheckEnded> check_;
  std::vector<File> files_;
  std::optional<update::RunEnded> run_;
  std::vector<update::RowId> announced_;  // files whose "Downloading" line is out
  // The bar: the file under way and both percentages; redrawn only when they change.
  update::RowId current_ = 0;
  int file_percent_ = 0, total_percent_ = 0;
  update::RowId drawn_row_ = 0;
  int drawn_file_percent_ = -1, drawn_total_percent_ = -1;
  bool bar_drawn_ = false;
};

}  // namespace cli
