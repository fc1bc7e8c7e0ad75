/*
 * Draws the progress bar by rewriting one stderr line after a carriage return; Update records what
 * it drew, and Finish relies on that.
 */
#include "common.h"

#include "platform/platform.h"

#include <algorithm>
#include <cstdio>

namespace tools {

bool StderrIsTerminal() noexcept { return platform::StreamIsTerminal(2); }

void ProgressBar::Update(double percent_done) {
  if (!enabled_) return;
  const int percent = static_cast<int>(std::clamp(percent_done, 0.0, 100.0));
  if (percent == last_percent_) return;
  last_percent_ = percent;
  constexpr int kWidth = 40;
  // Rounds down: 42 percent fills 42 * 40 / 100 = 16 cells.
  const int filled = percent * kWidth / 100;
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kWidth - filled), '.');
  std::fprintf(stderr, "\r%s [%s] %3d%%", label_.c_str(), bar.c_str(), percent);
  std::fflush(stderr);
  drawn_ = true;
}

void ProgressBar::Finish() {
  if (drawn_) {
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }
  // Lets the destructor call Finish again without a second line break.
  drawn_ = false;
  last_percent_ = -1;
}

}  // namespace tools
