// The start-up race of the mirrors (update/mirror_race.h).
#include "update/mirror_race.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace update {

struct MirrorRace::Shared {
  std::mutex mutex;
  std::condition_variable done;
  unsigned ended = 0;      // bit i: probe i has ended
  unsigned succeeded = 0;  // bit i: probe i received the manifest
};

MirrorRace::MirrorRace(std::shared_ptr<Fetcher> fetcher, TransferLimits limits,
                       const std::array<std::string, 3>& mirrors)
    : shared_(std::make_shared<Shared>()) {
  // Shared connections belong to the engine's transfers; a probe keeps to its own.
  limits.connections.reset();
  for (int i = 0; i < 3; ++i) {
    std::string url = mirrors[static_cast<std::size_t>(i)] + "updater.xml";
    probes_.emplace_back([shared = shared_, limits, fetcher, url = std::move(url),
                          i](std::stop_token stop) {
      // Three probes holding a body up to the text limit each would triple what an endless
      // answer costs.
      TransferEvents events;
      events.keep_text = false;
      events.keep_going = [&stop] { return !stop.stop_requested(); };
      std::string text;
      const bool ok = fetcher->Fetch(url, "", text, limits, events, nullptr, nullptr) > 0;
      const std::lock_guard lock(shared->mutex);
      shared->ended |= 1u << i;
      if (ok) shared->succeeded |= 1u << i;
      shared->done.notify_all();
    });
  }
}

MirrorRace::~MirrorRace() {
  for (auto& probe : probes_) probe.request_stop();
  // std::jthread joins as it goes.
}

int MirrorRace::Winner(std::chrono::milliseconds wait, const StopCheck& stop) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + wait;
  std::unique_lock lock(shared_->mutex);
  // Waited for in short steps, so that a Stop during the race does not wait for the mirrors.
  while (shared_->succeeded == 0 && shared_->ended != 7u && !(stop && stop()) &&
         Clock::now() < deadline)
    shared_->done.wait_for(lock, std::min<Clock::duration>(std::chrono::milliseconds(50),
                                                           deadline - Clock::now()));
  for (int i = 0; i < 3; ++i)
    if (shared_->succeeded & (1u << i)) return i;
  return 0;
}

}  // namespace update
