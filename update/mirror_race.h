// update/mirror_race.h: the start-up race of the mirrors: which one answers first with the
// manifest, so that checks and downloads start there.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "update/local_files.h"
#include "update/transfer.h"

namespace update {

class MirrorRace {
 public:
  // Starts one probe per mirror: a GET of its "updater.xml" whose body is not kept (whether it
  // arrives whole is all a probe asks). The probes use connections of their own.
  MirrorRace(std::shared_ptr<Fetcher> fetcher, TransferLimits limits,
             const std::array<std::string, 3>& mirrors);
  // Stops the probes still running and joins them (within about a second, whatever the
  // mirrors do: a probe asks to go on every 50 ms).
  ~MirrorRace();
  MirrorRace(const MirrorRace&) = delete;
  MirrorRace& operator=(const MirrorRace&) = delete;

  // Waits until a probe has the manifest, every probe has ended, `wait` has passed or `stop`
  // says so, and returns the lowest-numbered mirror whose manifest arrived by then (0 when none
  // did). A mirror that fails at once never wins: with mirror 0 down the updater would never
  // see an update although two mirrors work. The probes still running go on until the race is
  // destroyed.
  int Winner(std::chrono::milliseconds wait, const StopCheck& stop);

 private:
  struct Shared;  // what the probes report, shared with them
  std::shared_ptr<Shared> shared_;
  std::vector<std::jthread> probes_;
};

}  // namespace update
