// update/worker.h: the engine on a thread of its own, and a view that carries what the engine
// shows over to the thread that owns the window.
//
// A front end with an event loop (the window) never runs an engine operation itself: it posts
// jobs to a Worker and shows what the engine publishes through a QueuedView, so the loop goes on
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

#include "update/update.h"

namespace update {

// Runs jobs on an engine, one after another, on a thread the worker owns. The engine and the
// front end's callbacks are borrowed: both must outlive the worker. Between jobs nothing else may
// touch the engine; a front end that must read the engine's state posts a job for it or waits
// for WaitIdle.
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
  // Queues a job that runs at the running job's next progress point (a transfer's progress,
  // a block unpacked, a chunk hashed), or before the next job when none runs: a tick the user
  // gives during a run takes effect for the files not reached yet.
  void PostUrgent(Job job);
  // Runs the urgent jobs waiting. Called by the engine's view at its progress points, on the
  // worker's thread; does nothing on any other thread.
  void RunUrgentJobs();
  // Runs `job` on the worker after the jobs queued before it and waits for it; what the job
  // throws is thrown here. For a front end without a window (a silent check).
  void Call(const Job& job);

  // The running job stops at its next progress point (within one transfer event, one block or
  // one chunk); the jobs queued after it still run. Thread-safe, never blocks.
  void Cancel() noexcept;
  // True while a job runs or waits.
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
  std::deque<Job> urgent_;
  bool running_ = false;
  bool stopped_ = false;
  std::thread::id thread_id_;
  std::jthread thread_;  // last: started once everything above exists
};

// A View for an engine that runs on another thread than the window. Every call is recorded in
// order and handed to `target` on the window's thread through `post`, which must run the
// function it is given there, later, once (a queued call into the event loop). The frequent
// calls (gauges, the caption, a row's status) are merged while they wait, so a fast transfer
// sends the window one update per turn of its loop, not one per packet. ProgressPoint is not
// forwarded: it runs `at_progress_point` on the engine's thread. `target` must outlive every
// function handed to `post` (post them to an object that dies with the target).
class QueuedView final : public View {
 public:
  QueuedView(View& target, std::function<void(std::function<void()>)> post);
  // Called at every progress point of the engine, on its thread.
  void SetProgressPointHandler(std::function<void()> handler);
  // Hands every waiting call to the target now. On the window's thread only.
  void Deliver();

  void ClearRows() override;
  void AddRow(const FileRow& row) override;
  void SetRowChecked(int row, bool checked) override;
  void SetRowStatus(int row, const std::string& text) override;
  void SetRowProblem(int row, const std::string& why) override;
  void SetRowWhole(int row, std::int64_t full_size) override;
  void SetText(const std::string& text) override;
  void AppendLine(const std::string& line) override;
  void SetCaption(const std::string& caption) override;
  void SetGauge(Gauge gauge, std::int64_t position, std::int64_t maximum) override;
  void SetUpdateButton(const std::string& caption) override;
  void SetUpdateButtonEnabled(bool enabled) override;
  void SetVersionItems(const std::vector<std::string>& items, int selected) override;
  void AddVersionItem(const std::string& item) override;
  void SetVersionEnabled(bool enabled) override;
  void ShowFromTray() override;
  void HideToTray() override;
  void ProgressPoint() override;
  void Terminate() override;
  void CheckEnded(const CheckSummary& summary) override;

 private:
  // One waiting call. `merge_key` is empty for calls that keep their place and count; calls
  // with the same key replace the one waiting since the last call without a key.
  struct Call {
    std::string merge_key;
    std::function<void(View&)> apply;
  };
  void Add(std::string merge_key, std::function<void(View&)> apply);

  View& target_;
  std::function<void(std::function<void()>)> post_;
  std::function<void()> at_progress_point_;
  std::mutex mutex_;
  std::vector<Call> calls_;
  std::size_t merge_from_ = 0;  // first call that a keyed call may replace
  bool posted_ = false;         // a delivery is on its way to the window's thread
};

}  // namespace update
