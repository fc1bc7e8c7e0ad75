// update/mirror_race.h: the start-up race of the mirrors: which one answers first with the
// manifest, so that checks and downloads start there.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "update/local_files.h"
#include "update/transfer.h"

namespace update {

class MirrorRace {
 public:
  // What a probe received: the manifest's text, or a 304 to its conditional request (the
  // caller's kept copy stands, `text` is empty).
  struct Answer {
    std::string text;
    TransferResponse response;
  };
  // A probe keeps a manifest up to this size for the check that follows.
  static constexpr std::int64_t kKeptTextBytes = std::int64_t{4} << 20;
  // Starts one probe per mirror: a GET of its "updater.xml", sent with `conditions[i]` (the
  // validators of a copy the caller keeps) and over `limits.connections` when set.
  MirrorRace(std::shared_ptr<Fetcher> fetcher, TransferLimits limits,
             const std::array<std::string, 3>& mirrors,
             const std::array<TransferEvents, 3>& conditions);
  // Stops the probes still running and joins them (within about a second, whatever the
  // mirrors do: a probe asks to go on every 50 ms).
  ~MirrorRace();
  MirrorRace(const MirrorRace&) = delete;
  MirrorRace& operator=(const MirrorRace&) = delete;

  // Waits until a probe has the manifest (or its 304), every probe has ended, `wait` has
  // passed or `stop` says so, and returns the lowest-numbered mirror whose manifest arrived by
  // then (0 when none did). A mirror that fails at once never wins: with mirror 0 down the
  // updater would never see an update although two mirrors work. The probes still running go
  // on until the race is destroyed.
  int Winner(std::chrono::milliseconds wait, const StopCheck& stop);
  // The answer of mirror `mirror`'s probe, when it has ended with one; given out once.
  std::optional<Answer> TakeAnswer(int mirror);

 private:
  struct Shared;  // what the probes report, shared with them
  std::shared_ptr<Shared> shared_;
  std::vector<std::jthread> probes_;
};

}  // namespace update
