// cli/terminal_view.h: the engine's View on a terminal. The check shows nothing while it runs
// (its outcome is printed from the engine's rows afterwards); the update run shows its progress
// on stdout, as one redrawn line on a terminal or one plain line per file otherwise, and keeps
// each row's last status and the lines the engine appends for the summary.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "update/update.h"

namespace cli {

class TerminalView : public update::View {
 public:
  enum class Progress { kNone, kLines, kBar };

  // `interrupted` must outlive the view.
  TerminalView(Progress progress, const std::atomic<bool>& interrupted)
      : progress_(progress), interrupted_(interrupted) {}

  // What a progress point does once `interrupted` is true: the engine's Cancel.
  void SetCancel(std::function<void()> cancel) { cancel_ = std::move(cancel); }
  // Progress shows from BeginRun to EndRun; statuses and appended lines are collected afresh.
  void BeginRun();
  void EndRun();

  // Each listed row's last status in the run ("" when the run never reached it).
  std::string Status(std::size_t row) const;
  // The lines the engine appended during the run: files in use, then the final line.
  const std::vector<std::string>& Lines() const noexcept { return lines_; }
  // The engine asked to end because its own replacement waits for a restart script.
  bool TerminateRequested() const noexcept { return terminate_requested_; }

  void ClearRows() override { rows_.clear(); }
  void AddRow(const update::FileRow& row) override { rows_.push_back(row); }
  void SetRowChecked(int, bool) override {}
  void SetRowStatus(int row, const std::string& text) override;
  // A patch that could not be used: the row's file came whole.
  void SetRowWhole(int row, std::int64_t full_size) override {
    if (row < 0 || static_cast<std::size_t>(row) >= rows_.size()) return;
    update::FileRow& whole = rows_[static_cast<std::size_t>(row)];
    whole.patch = false;
    whole.full_size = full_size;
    whole.size = static_cast<std::int32_t>(static_cast<std::uint32_t>(full_size));
  }
  // The rows as the run left them (a patch that fell back shows its whole size).
  const std::vector<update::FileRow>& Rows() const noexcept { return rows_; }
  void SetText(const std::string&) override {}
  void AppendLine(const std::string& line) override;
  void SetCaption(const std::string&) override {}
  void SetGauge(update::Gauge gauge, std::int64_t position, std::int64_t maximum) override;
  void SetUpdateButton(const std::string&) override {}
  void SetUpdateButtonEnabled(bool) override {}
  void SetVersionItems(const std::vector<std::string>&, int) override {}
  void AddVersionItem(const std::string&) override {}
  void SetVersionEnabled(bool) override {}
  void ShowFromTray() override {}
  void HideToTray() override {}
  void ProgressPoint() override;
  void Terminate() override { terminate_requested_ = true; }

 private:
  void Draw();

  Progress progress_;
  const std::atomic<bool>& interrupted_;
  std::function<void()> cancel_;
  bool running_ = false;
  std::vector<update::FileRow> rows_;
  std::vector<std::string> statuses_;
  std::vector<std::string> lines_;
  bool terminate_requested_ = false;
  int current_row_ = -1;
  int file_percent_ = 0, total_percent_ = 0;
  // What the bar shows now, so that it is redrawn only when that changes.
  int drawn_row_ = -1, drawn_file_percent_ = -1, drawn_total_percent_ = -1;
  bool bar_drawn_ = false;
};

}  // namespace cli
