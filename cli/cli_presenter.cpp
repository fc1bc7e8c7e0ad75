/*
 * Keeps the engine's events as state that the summary reads afterwards, and shows a run's progress
 * as it goes. Publish dispatches on the event's type: a finished check fills files_, and later
 * events amend those entries by row id. Progress events go through OnProgress, which updates the
 * file's status and both percentages before Draw repaints the bar. A run's end closes the bar
 * before its result is stored, so that whatever is printed next starts on a line of its own.
 */
#include "cli/cli_presenter.h"

#include <algorithm>
#include <cstdio>
#include <type_traits>

#include "tools/common/common.h"
#include "update/wording.h"

namespace cli {
namespace {

constexpr int kBarWidth = 30;
// Longer names are cut so that the bar stays on one line of a narrow terminal; a line that
// wraps cannot be redrawn with a carriage return.
constexpr std::size_t kBarNameBytes = 32;

// Rounds down, so 199 of 200 gives 99 and 100 means the maximum is reached. An unknown or zero
// total gives 0 instead of a division by zero.
int Percent(std::int64_t position, std::int64_t maximum) {
  if (maximum <= 0) return 0;
  return static_cast<int>(std::clamp<std::int64_t>(position * 100 / maximum, 0, 100));
}

// `text` cut to at most `bytes` without splitting a UTF-8 sequence.
std::string CutUtf8(const std::string& text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  // Steps back from the cut while it would land on a continuation byte: with a limit of 32 inside
  // a two-byte character, end drops to 31 and the whole character goes. The dots come on top of
  // the limit.
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0u) == 0x80u) --end;
  return text.substr(0, end) + "...";
}

}  // namespace

// The pointer leads into files_ and dies when the next finished check refills it; null means the
// row was not listed.
CliPresenter::File* CliPresenter::Find(update::RowId row) {
  for (File& file : files_)
    if (file.row.id == row) return &file;
  return nullptr;
}

void CliPresenter::Publish(const update::Event& event) {
  std::visit(
      [this](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, update::VersionsOffered>) {
          if (!e.projects.empty()) projects_ = e.projects;
        } else if constexpr (std::is_same_v<E, update::MirrorChosen>) {
          mirror_ = e.url;
        } else if constexpr (std::is_same_v<E, update::CheckEnded>) {
          check_ = e;
          mirror_ = e.mirror;
          files_.clear();
          for (const update::FileRow& row : e.rows) files_.push_back({row, {}, {}});
        } else if constexpr (std::is_same_v<E, update::TickChanged>) {
          if (File* file = Find(e.row)) file->row.checked = e.ticked;
        } else if constexpr (std::is_same_v<E, update::RunBegan>) {
          // Emptied so that run() holds a value only once this run has ended, which Run checks
          // after the engine returns.
          run_.reset();
          announced_.clear();
          for (File& file : files_) {
            file.status.clear();
            file.failure = {};
          }
        } else if constexpr (std::is_same_v<E, update::FileProgress>) {
          OnProgress(e);
        } else if constexpr (std::is_same_v<E, update::FileComesWhole>) {
          if (File* file = Find(e.row)) {
            file->row.patch = false;
            file->row.full_size = e.full_size;
          }
        } else if constexpr (std::is_same_v<E, update::RunEnded>) {
          EndBar();
          run_ = e;
        }
      },
      event);
}

void CliPresenter::OnProgress(const update::FileProgress& progress) {
  using Phase = update::FileProgress::Phase;
  File* file = Find(progress.row);
  if (!file) return;
  file->status = update::PhaseText(progress, false);
  if (progress.phase == Phase::kFailed) file->failure = progress.failure;
  // A file refused before any transfer (in use, say) never downloads.
  const bool fetching = progress.phase == Phase::kWaiting || progress.phase == Phase::kFetching;
  // Progress arrives many times per file; announced_ limits this to one line per file and run.
  if (progress_ == Progress::kLines && fetching &&
      std::find(announced_.begin(), announced_.end(), progress.row) == announced_.end()) {
    announced_.push_back(progress.row);
    const update::FileRow& row = file->row;
    std::printf("Downloading %s%s\n",
                tools::TerminalText(row.folder.empty() ? row.caption
                                                       : row.folder + "/" + row.caption)
                    .c_str(),
                row.patch ? " (patch)" : "");
    std::fflush(stdout);
  }
  current_ = progress.row;
  file_percent_ = Percent(progress.done, progress.total);
  total_percent_ = Percent(progress.run_done, progress.run_total);
  Draw();
}

void CliPresenter::Draw() {
  if (progress_ != Progress::kBar || current_ == 0) return;
  if (current_ == drawn_row_ && file_percent_ == drawn_file_percent_ &&
      total_percent_ == drawn_total_percent_)
    return;
  drawn_row_ = current_;
  drawn_file_percent_ = file_percent_;
  drawn_total_percent_ = total_percent_;
  const File* file = Find(current_);
  const std::string name =
      file ? tools::TerminalText(CutUtf8(file->row.caption, kBarNameBytes)) : std::string();
  // At 50% this is 15 of 30 cells. Percent's clamp keeps it within 0 to 30, so the subtraction
  // below cannot go negative and wrap to a huge size.
  const int filled = total_percent_ * kBarWidth / 100;
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kBarWidth - filled), '.');
  // "\x1b[K" clears what a longer previous line left to the right.
  std::printf("\r[%s] %3d%%  %s %3d%%\x1b[K", bar.c_str(), total_percent_, name.c_str(),
              file_percent_);
  // The line has no newline, so buffered output would otherwise not appear yet.
  std::fflush(stdout);
  bar_drawn_ = true;
}

void CliPresenter::EndBar() {
  if (!bar_drawn_) return;
  std::fputc('\n', stdout);
  std::fflush(stdout);
  bar_drawn_ = false;
}

}  // namespace cli
