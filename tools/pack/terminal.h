// tools/pack/terminal.h: the progress bar of autoupdater-pack, drawn on stderr only when
// stderr is a terminal, so that logs and pipes never get control characters.
#pragma once

#include <string>

namespace pack {

// True when stderr is an interactive terminal.
bool StderrIsTerminal() noexcept;

// Draws "label [#####.....]  42%" on one line of stderr, redrawn only when the whole percent
// changes. Disabled objects do nothing. Finish() ends the line if anything was drawn.
class ProgressBar {
 public:
  ProgressBar(std::string label, bool enabled) : label_(std::move(label)), enabled_(enabled) {}
  ~ProgressBar() { Finish(); }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void Update(double percent_done);
  void Finish();

 private:
  std::string label_;
  bool enabled_;
  bool drawn_ = false;
  int last_percent_ = -1;
};

}  // namespace pack
