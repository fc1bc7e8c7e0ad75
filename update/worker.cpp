#include "update/worker.h"

#include <future>

namespace update {

// --- Worker ----------------------------------------------------------------------------------

Worker::Worker(Engine& engine, std::function<void(std::exception_ptr)> failed)
    : engine_(engine), failed_(std::move(failed)) {
  thread_ = std::jthread([this](std::stop_token stop) { Loop(std::move(stop)); });
}

Worker::~Worker() { Stop(); }

void Worker::Post(Job job) {
  {
    const std::lock_guard lock(mutex_);
    if (stopped_) return;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_all();
}

void Worker::Tick(RowId row, bool checked) {
  engine_.RequestTick(row, checked);
  // Taken at once when no job runs; a running job takes it at its next progress point first.
  // Taking it does not count as being busy: Update pressed right after a tick must not be lost.
  {
    const std::lock_guard lock(mutex_);
    if (stopped_) return;
    ++tick_jobs_;
    jobs_.push_back([this](Engine& engine) {
      struct Done {
        Worker& worker;
        ~Done() {
          const std::lock_guard lock(worker.mutex_);
          if (worker.tick_jobs_ > 0) --worker.tick_jobs_;
        }
      } done{*this};
      engine.ApplyRequests();
    });
  }
  wake_.notify_all();
}

void Worker::Call(const Job& job) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> result = done->get_future();
  // The job alone holds the promise: dropped unrun, it breaks it and wakes us.
  Post([job, done = std::move(done)](Engine& engine) {
    try {
      job(engine);
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  try {
    result.get();
  } catch (const std::future_error&) {
    // The job was dropped by Stop() before it ran (its promise went with it).
    throw Cancelled("The updater is closing");
  }
}

void Worker::Cancel() noexcept { engine_.Cancel(); }

bool Worker::Busy() const {
  const std::lock_guard lock(mutex_);
  return (running_ ? 1u : 0u) + jobs_.size() > tick_jobs_;
}

bool Worker::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit,
                        [this] { return !running_ && jobs_.empty(); });
}

void Worker::Stop() noexcept {
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    jobs_.clear();
    tick_jobs_ = 0;
  }
  engine_.RequestStop();
  thread_.request_stop();
  wake_.notify_all();
  if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) thread_.join();
  idle_.notify_all();
}

void Worker::Run(const Job& job) {
  try {
    job(engine_);
  } catch (const Cancelled&) {
    // A stop request cut the job short; the engine has already said so where it shows state.
  } catch (...) {
    if (failed_) failed_(std::current_exception());
  }
}

void Worker::Loop(std::stop_token stop) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, stop, [this] { return !jobs_.empty(); });
      if (stop.stop_requested()) {
        jobs_.clear();
        tick_jobs_ = 0;
        running_ = false;
        idle_.notify_all();
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
      running_ = true;
    }
    Run(job);
    {
      const std::lock_guard lock(mutex_);
      running_ = false;
      if (jobs_.empty()) idle_.notify_all();
    }
  }
}

// --- QueuedSink ------------------------------------------------------------------------------

QueuedSink::QueuedSink(EventSink& target, std::function<void(std::function<void()>)> post)
    : target_(target), post_(std::move(post)) {}

namespace {

// A progress event that only moves amounts on: the next one of the same row and phase makes it
// stale while both wait.
bool Mergeable(const Event& event) {
  const auto* progress = std::get_if<FileProgress>(&event);
  if (!progress) return false;
  using Phase = FileProgress::Phase;
  return progress->phase == Phase::kFetching || progress->phase == Phase::kUnpacking ||
         progress->phase == Phase::kPatching;
}

}  // namespace

void QueuedSink::Publish(const Event& event) {
  bool post = false;
  {
    const std::lock_guard lock(mutex_);
    bool merged = false;
    if (Mergeable(event) && !events_.empty() && Mergeable(events_.back())) {
      const auto& last = std::get<FileProgress>(events_.back());
      const auto& next = std::get<FileProgress>(event);
      if (last.row == next.row && last.phase == next.phase) {
        events_.back() = event;
        merged = true;
      }
    }
    if (!merged) events_.push_back(event);
    if (!posted_) post = posted_ = true;
  }
  if (post) post_([this] { Deliver(); });
}

void QueuedSink::Deliver() {
  std::vector<Event> events;
  {
    const std::lock_guard lock(mutex_);
    events.swap(events_);
    posted_ = false;
  }
  for (const Event& event : events) target_.Publish(event);
}

}  // namespace update
