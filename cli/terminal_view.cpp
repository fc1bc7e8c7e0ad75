#include "cli/terminal_view.h"

#include <algorithm>
#include <cstdio>

#include "tools/common/common.h"

namespace cli {
namespace {

constexpr int kBarWidth = 30;
// Longer names are cut so that the bar stays on one line of a narrow terminal; a line that
// wraps cannot be redrawn with a carriage return.
constexpr std::size_t kBarNameBytes = 32;

int Percent(std::int64_t position, std::int64_t maximum) {
  if (maximum <= 0) return 0;
  return static_cast<int>(std::clamp<std::int64_t>(position * 100 / maximum, 0, 100));
}

// `text` cut to at most `bytes` without splitting a UTF-8 sequence.
std::string CutUtf8(const std::string& text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0u) == 0x80u) --end;
  return text.substr(0, end) + "...";
}

}  // namespace

void TerminalView::BeginRun() {
  running_ = true;
  statuses_.assign(rows_.size(), std::string());
  lines_.clear();
  current_row_ = -1;
  file_percent_ = total_percent_ = 0;
  drawn_row_ = drawn_file_percent_ = drawn_total_percent_ = -1;
}

void TerminalView::EndRun() {
  running_ = false;
  if (bar_drawn_) {
    std::fputc('\n', stdout);
    std::fflush(stdout);
    bar_drawn_ = false;
  }
}

std::string TerminalView::Status(std::size_t row) const {
  return row < statuses_.size() ? statuses_[row] : std::string();
}

void TerminalView::SetRowStatus(int row, const std::string& text) {
  if (!running_ || row < 0) return;
  const auto index = static_cast<std::size_t>(row);
  if (index >= statuses_.size()) statuses_.resize(index + 1);
  const bool first = statuses_[index].empty();
  statuses_[index] = text;
  current_row_ = row;
  // A file refused before any transfer (in use, say) gets "Error" first: it never downloads.
  const bool refused = text == update::Text(update::TextId::kError, false);
  if (progress_ == Progress::kLines && first && !refused && index < rows_.size()) {
    const update::FileRow& file = rows_[index];
    std::printf("Downloading %s%s\n",
                tools::TerminalText(file.folder.empty() ? file.caption
                                                        : file.folder + "/" + file.caption)
                    .c_str(),
                file.patch ? " (patch)" : "");
    std::fflush(stdout);
  }
}

void TerminalView::AppendLine(const std::string& line) {
  if (running_) lines_.push_back(line);
}

void TerminalView::SetGauge(update::Gauge gauge, std::int64_t position, std::int64_t maximum) {
  if (!running_) return;
  (gauge == update::Gauge::kFile ? file_percent_ : total_percent_) = Percent(position, maximum);
}

void TerminalView::ProgressPoint() {
  // Read at every progress event of a transfer: Cancel stops it there, as a click would.
  if (interrupted_ && cancel_) cancel_();
  // Drawn here, once an event has set the row and both gauges, rather than at each of those
  // calls: the run's closing gauge resets come without a progress point and must not show as 0%.
  if (running_) Draw();
}

void TerminalView::Draw() {
  if (progress_ != Progress::kBar || current_row_ < 0) return;
  if (current_row_ == drawn_row_ && file_percent_ == drawn_file_percent_ &&
      total_percent_ == drawn_total_percent_)
    return;
  drawn_row_ = current_row_;
  drawn_file_percent_ = file_percent_;
  drawn_total_percent_ = total_percent_;
  const auto index = static_cast<std::size_t>(current_row_);
  const std::string name = index < rows_.size()
                               ? tools::TerminalText(CutUtf8(rows_[index].caption, kBarNameBytes))
                               : std::string();
  const int filled = total_percent_ * kBarWidth / 100;
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kBarWidth - filled), '.');
  // "\x1b[K" clears what a longer previous line left to the right.
  std::printf("\r[%s] %3d%%  %s %3d%%\x1b[K", bar.c_str(), total_percent_, name.c_str(),
              file_percent_);
  std::fflush(stdout);
  bar_drawn_ = true;
}

}  // namespace cli
