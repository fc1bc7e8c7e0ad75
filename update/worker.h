// update/worker.h: the engine on a thread of its own, and a sink that carries the engine's
// events over to the thread that owns the window.
//
// A front end with an event loop (the window) never runs an engine operation itself: it posts
// jobs to a Worker and shows what the engine publishes through a QueuedSink, so the loop goes on
// painting and taking clicks while a mirror stalls, a container unpacks or files are hashed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "update/engine.h"
#include "update/events.h"

namespace update {

// Runs jobs on an engine, one after another, on a thread the worker owns. The engine and the
// front end's callbacks are borrowed: both must outlive the worker. Between jobs nothing else may
// touch the engine; a front end that must read the engine's state posts a job for it or waits
// for WaitIdle. What a front end may ask while a job runs is a closed set: a tick and Cancel.
class Worker {
 public:
  using Job = std::function<void(Engine&)>;
  // `failed` is called on the worker's thread with whatever a job lets out, except a Cancelled
  // that a stop request caused; the worker goes on with the next job.
  Worker(Engine& engine, std::function<void(std::exception_ptr)> failed);
  // Stop(), then the thread is joined.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Queues a job behind the others. Dropped once Stop() has been called.
  void Post(Job job);
  // The user ticked or unticked a row: taken at the running job's next progress point (a
  // transfer's progress, a block unpacked, a chunk hashed), or before the next job when none
  // runs, so a tick given during a run counts for the files not reached yet.
  void Tick(RowId row, bool checked);
  // Runs `job` on the worker after the jobs queued before it and waits for it; what the job
  // throws is thrown here. For a front end without a window (a silent check).
  void Call(const Job& job);

  // The user's Cancel: the running job stops at its next progress point (within one transfer
  // event, one block or one chunk), and the timer's checks pause (Engine::Cancel); the jobs
  // queued after it still run. Thread-safe, never blocks.
  void Cancel() noexcept;
  // True while a job runs or waits, other than taking a tick.
  bool Busy() const;
  // Waits until no job runs or waits; false when `limit` passed first.
  bool WaitIdle(std::chrono::milliseconds limit);
  // Cancels the running job for good, drops the waiting ones and joins the thread; later posts
  // are dropped. The engine is the caller's alone afterwards. Safe to call more than once.
  void Stop() noexcept;

 private:
  void Loop(std::stop_token stop);
  void Run(const Job& job);

  Engine& engine_;
  std::function<void(std::exception_ptr)> failed_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  bool running_ = false;
  bool stopped_ = false;
  std::size_t tick_jobs_ = 0;  // of the jobs waiting or running, those that take a tick
  std::jthread thread_;  // last: started once everything above exists
};

// An event sink for an engine that runs on another thread than the window. Every event is
// recorded in order and handed to `target` on the window's thread through `post`, which must run
// the function it is given there, later, once (a queued call into the event loop). Progress
// events of one row are merged while they wait, so a fast transfer sends the window one update
// per turn of its loop, not one per packet; every other event keeps its place. `target` must
// outlive every function handed to `post` (post them to an object that dies with the target).
class QueuedSink final : public EventSink {
 public:
  QueuedSink(EventSink& target, std::function<void(std::function<void()>)> post);
  // Hands every waiting event to the target now. On the window's thread only.
  void Deliver();

  void Publish(const Event& event) override;

 private:
  EventSink& target_;
  std::function<void(std::function<void()>)> post_;
  std::mutex mutex_;
  std::vector<Event> events_;
  bool posted_ = false;  // a delivery is on its way to the window's thread
};

}  // namespace update
