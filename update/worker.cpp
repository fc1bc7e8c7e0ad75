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

void Worker::PostUrgent(Job job) {
  {
    const std::lock_guard lock(mutex_);
    if (stopped_) return;
    urgent_.push_back(std::move(job));
  }
  wake_.notify_all();
}

void Worker::RunUrgentJobs() {
  for (;;) {
    Job job;
    {
      const std::lock_guard lock(mutex_);
      if (std::this_thread::get_id() != thread_id_ || urgent_.empty()) return;
      job = std::move(urgent_.front());
      urgent_.pop_front();
    }
    Run(job);
  }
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

void Worker::Cancel() noexcept { engine_.RequestCancel(); }

bool Worker::Busy() const {
  const std::lock_guard lock(mutex_);
  return running_ || !jobs_.empty() || !urgent_.empty();
}

bool Worker::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit,
                        [this] { return !running_ && jobs_.empty() && urgent_.empty(); });
}

void Worker::Stop() noexcept {
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    jobs_.clear();
    urgent_.clear();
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
  {
    const std::lock_guard lock(mutex_);
    thread_id_ = std::this_thread::get_id();
  }
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, stop, [this] { return !jobs_.empty() || !urgent_.empty(); });
      if (stop.stop_requested()) {
        jobs_.clear();
        urgent_.clear();
        running_ = false;
        idle_.notify_all();
        return;
      }
      std::deque<Job>& from = urgent_.empty() ? jobs_ : urgent_;
      job = std::move(from.front());
      from.pop_front();
      running_ = true;
    }
    Run(job);
    {
      const std::lock_guard lock(mutex_);
      running_ = false;
      if (jobs_.empty() && urgent_.empty()) idle_.notify_all();
    }
  }
}

// --- QueuedView ------------------------------------------------------------------------------

QueuedView::QueuedView(View& target, std::function<void(std::function<void()>)> post)
    : target_(target), post_(std::move(post)) {}

void QueuedView::SetProgressPointHandler(std::function<void()> handler) {
  at_progress_point_ = std::move(handler);
}

void QueuedView::Add(std::string merge_key, std::function<void(View&)> apply) {
  bool post = false;
  {
    const std::lock_guard lock(mutex_);
    bool merged = false;
    if (!merge_key.empty()) {
      for (std::size_t i = calls_.size(); i-- > merge_from_;) {
        if (calls_[i].merge_key != merge_key) continue;
        calls_[i].apply = std::move(apply);
        merged = true;
        break;
      }
    }
    if (!merged) {
      calls_.push_back({merge_key, std::move(apply)});
      // A call that keeps its place fences the merging: what comes after it is newer.
      if (merge_key.empty()) merge_from_ = calls_.size();
    }
    if (!posted_) post = posted_ = true;
  }
  if (post) post_([this] { Deliver(); });
}

void QueuedView::Deliver() {
  std::vector<Call> calls;
  {
    const std::lock_guard lock(mutex_);
    calls.swap(calls_);
    merge_from_ = 0;
    posted_ = false;
  }
  for (const Call& call : calls) call.apply(target_);
}

void QueuedView::ClearRows() {
  Add({}, [](View& v) { v.ClearRows(); });
}
void QueuedView::AddRow(const FileRow& row) {
  Add({}, [row](View& v) { v.AddRow(row); });
}
void QueuedView::SetRowChecked(int row, bool checked) {
  Add({}, [=](View& v) { v.SetRowChecked(row, checked); });
}
void QueuedView::SetRowStatus(int row, const std::string& text) {
  Add("status " + std::to_string(row), [=](View& v) { v.SetRowStatus(row, text); });
}
void QueuedView::SetRowWhole(int row, std::int64_t full_size) {
  Add({}, [=](View& v) { v.SetRowWhole(row, full_size); });
}

void QueuedView::SetRowProblem(int row, const std::string& why) {
  Add("problem " + std::to_string(row), [=](View& v) { v.SetRowProblem(row, why); });
}
void QueuedView::SetText(const std::string& text) {
  Add({}, [=](View& v) { v.SetText(text); });
}
void QueuedView::AppendLine(const std::string& line) {
  Add({}, [=](View& v) { v.AppendLine(line); });
}
void QueuedView::SetCaption(const std::string& caption) {
  Add("caption", [=](View& v) { v.SetCaption(caption); });
}
void QueuedView::SetGauge(Gauge gauge, std::int64_t position, std::int64_t maximum) {
  Add(gauge == Gauge::kFile ? "gauge file" : "gauge total",
      [=](View& v) { v.SetGauge(gauge, position, maximum); });
}
void QueuedView::SetUpdateButton(const std::string& caption) {
  Add({}, [=](View& v) { v.SetUpdateButton(caption); });
}
void QueuedView::SetUpdateButtonEnabled(bool enabled) {
  Add({}, [=](View& v) { v.SetUpdateButtonEnabled(enabled); });
}
void QueuedView::SetVersionItems(const std::vector<std::string>& items, int selected) {
  Add({}, [=](View& v) { v.SetVersionItems(items, selected); });
}
void QueuedView::AddVersionItem(const std::string& item) {
  Add({}, [=](View& v) { v.AddVersionItem(item); });
}
void QueuedView::SetVersionEnabled(bool enabled) {
  Add({}, [=](View& v) { v.SetVersionEnabled(enabled); });
}
void QueuedView::ShowFromTray() {
  Add({}, [](View& v) { v.ShowFromTray(); });
}
void QueuedView::HideToTray() {
  Add({}, [](View& v) { v.HideToTray(); });
}
void QueuedView::ProgressPoint() {
  if (at_progress_point_) at_progress_point_();
}
void QueuedView::CheckEnded(const CheckSummary& summary) {
  Add({}, [=](View& v) { v.CheckEnded(summary); });
}
void QueuedView::Terminate() {
  Add({}, [](View& v) { v.Terminate(); });
}

}  // namespace update
