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
  unsigned succeeded = 0;  // bit i: probe i received the manifest or its 304
  std::array<std::optional<Answer>, 3> answers;
};

MirrorRace::MirrorRace(std::shared_ptr<Fetcher> fetcher, TransferLimits limits,
                       const std::array<std::string, 3>& mirrors,
                       const std::array<TransferEvents, 3>& conditions)
    : shared_(std::make_shared<Shared>()) {
  for (int i = 0; i < 3; ++i) {
    std::string url = mirrors[static_cast<std::size_t>(i)] + "updater.xml";
    TransferEvents events;
    events.if_none_match = conditions[static_cast<std::size_t>(i)].if_none_match;
    events.if_modified_since = conditions[static_cast<std::size_t>(i)].if_modified_since;
    probes_.emplace_back([shared = shared_, limits, fetcher, url = std::move(url), events,
                          i](std::stop_token stop) mutable {
      // The winner's text is what the check that follows reads, so it is kept, up to a size
      // that three probes may hold at once (a mirror that sends without end costs that, not
      // three times the text limit); a larger manifest is asked for again by the check.
      events.keep_going = [&stop] { return !stop.stop_requested(); };
      events.keep_text_bytes = kKeptTextBytes;
      Answer answer;
      const std::int64_t received =
          fetcher->Fetch(url, "", answer.text, limits, events, nullptr, &answer.response);
      const bool kept = received > 0 && answer.text.size() == static_cast<std::size_t>(received);
      const std::lock_guard lock(shared->mutex);
      shared->ended |= 1u << i;
      if (received > 0 || answer.response.not_modified) shared->succeeded |= 1u << i;
      if (kept || answer.response.not_modified)
        shared->answers[static_cast<std::size_t>(i)] = std::move(answer);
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
    shared_->done.wait_for(
        lock, std::min<Clock::duration>(std::chrono::milliseconds(50), deadline - Clock::now()));
  for (int i = 0; i < 3; ++i)
    if (shared_->succeeded & (1u << i)) return i;
  return 0;
}

std::optional<MirrorRace::Answer> MirrorRace::TakeAnswer(int mirror) {
  const std::lock_guard lock(shared_->mutex);
  auto& answer = shared_->answers[static_cast<std::size_t>(mirror)];
  std::optional<Answer> taken = std::move(answer);
  answer.reset();
  return taken;
}

}  // namespace update
