#include "app/window_session.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "app/texts.h"
#include "platform/platform.h"
#include "update/settings.h"
#include "update/wording.h"

namespace app {

std::string ExceptionText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

WindowSession::WindowSession(update::EngineConfig config, bool interactive, WindowHooks hooks)
    : interactive_(interactive), hooks_(std::move(hooks)) {
  // Whatever is still queued for the window when the session goes is dropped: every posted
  // function first asks whether its session lives.
  auto alive = std::make_shared<bool>(true);
  alive_ = alive;
  auto post = [this, alive](std::function<void()> call) {
    hooks_.post([alive, call = std::move(call)] {
      if (*alive) call();
    });
  };
  queued_sink_ = std::make_unique<update::QueuedSink>(*this, post);
  engine_ = std::make_unique<update::Engine>(*queued_sink_, std::move(config));
  worker_ = std::make_unique<update::Worker>(*engine_, [this, post](std::exception_ptr error) {
    post([this, error] { EngineFailed(error); });
  });
}

WindowSession::~WindowSession() {
  worker_->Stop();
  *alive_ = false;
}

void WindowSession::OpenSettings(bool ru) {
  try {
    engine_->SetSettings(std::make_unique<update::Settings>(engine_->config().app_dir));
  } catch (const std::exception& error) {
    // The engine keeps the settings it was made with, in memory only; say so where the user
    // looks, then let the error box report the cause.
    presenter_.AddNote(std::string(error.what()) + "\n" + Text(AppTextId::kSettingsInMemory, ru));
    WarnIfFolderReadOnly(ru);
    worker_->Post([](update::Engine& engine) { engine.SelectMirror(); });
    throw;
  }
}

void WindowSession::StartWork() {
  // The mirror race waits up to ten seconds and the first check may take long: the window is
  // up and answering meanwhile.
  worker_->Post([interactive = interactive_](update::Engine& engine) {
    // A run killed while it replaced files is finished first, so that everything after sees
    // one release.
    if (interactive) engine.FinishInterruptedCommit();
    engine.SelectMirror();
    engine.RestoreVersion();
    // Only what the updater itself left; a silent check from the managed program deletes
    // nothing (a restart script may be waiting to install our new copy at that moment).
    if (interactive) engine.DeleteLeftovers();
    if (interactive) engine.CheckUpdate();
  });
}

void WindowSession::WarnIfFolderReadOnly(bool ru) {
  // Installed in a system folder (or copied somewhere read-only) the updater could check but
  // never install or remember anything: say so at once rather than fail at the first write.
  const std::string& folder = engine_->config().app_dir;
  if (platform::CanWriteIn(folder)) return;
  const std::string text = Fill(Text(AppTextId::kFolderNotWritable, ru), folder);
  std::fprintf(stderr, "%s\n", text.c_str());
  if (!interactive_) return;
  // The first check's text would replace it a moment later: it stays above the pane's text.
  presenter_.AddNote(text);
  hooks_.draw();
}

void WindowSession::EngineFailed(std::exception_ptr error) {
  // In the text pane, with its cause (the mirror, the parser's message): a modal box would pop
  // up over whatever the user is doing when an automatic check fails while the window sits in
  // the tray. Whoever started the program finds it on stderr too. A check or a run that failed
  // has told the presenter already; anything else is said here.
  const update::Failure failure = update::FailureOf(error);
  last_error_ = ExceptionText(error);
  std::fprintf(stderr, "%s\n", last_error_.c_str());
  if (!presenter_.Told(failure)) {
    presenter_.OperationFailed(failure);
    if (hooks_.engine_failed) hooks_.engine_failed(update::FailureText(failure, presenter_.Russian()));
  }
  hooks_.draw();
}

void WindowSession::CheckFromTray() {
  if (worker_->Busy()) return;
  // The answer comes as a tray message (or the window, when something waits), with its cause.
  presenter_.CheckAskedFromTray();
  worker_->Post([](update::Engine& engine) { engine.CheckUpdate(); });
}

void WindowSession::ChooseVersion(int index) {
  worker_->Post([project = presenter_.VersionAt(index)](update::Engine& engine) {
    engine.SelectVersion(project);
  });
}

void WindowSession::TimerFired(bool autocheck) {
  // A check or a run under way is not interrupted, and no check piles up behind it.
  if (worker_->Busy()) return;
  worker_->Post([autocheck](update::Engine& engine) { engine.AutoCheck(autocheck); });
}

void WindowSession::Refresh() {
  if (worker_->Busy()) return;
  worker_->Post([](update::Engine& engine) { engine.CheckUpdate(); });
}

bool WindowSession::Update() {
  if (!presenter_.InstallPending()) return false;
  if (!worker_->Busy()) worker_->Post([](update::Engine& engine) { engine.RunUpdate(); });
  return true;
}

void WindowSession::Tick(update::RowId row, bool ticked) {
  // During a run it takes effect for the files not reached yet.
  presenter_.UserTicked(row, ticked);
  worker_->Tick(row, ticked);
}

void WindowSession::SetAutocheck(bool on) { engine_->settings().WriteBool("AutoCheck", on); }

void WindowSession::Close(int outer_width, int outer_height) {
  worker_->Stop();
  engine_->settings().WriteInteger("FormW", outer_width);
  engine_->settings().WriteInteger("FormH", outer_height);
}

bool WindowSession::CheckUpdate() {
  bool result = false;
  worker_->Call([&result](update::Engine& engine) { result = engine.CheckUpdate(); });
  queued_sink_->Deliver();
  hooks_.draw();
  return result;
}

bool WindowSession::Settle(int limit_ms, const std::function<void()>& pump) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!worker_->WaitIdle(std::chrono::milliseconds(5))) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    pump();
  }
  queued_sink_->Deliver();
  pump();
  hooks_.draw();
  return true;
}

void WindowSession::Publish(const update::Event& event) {
  presenter_.Publish(event);
  // Drawn once per turn of the event loop, however many events came in it.
  if (draw_pending_) return;
  draw_pending_ = true;
  hooks_.post([this, alive = alive_] {
    if (!*alive) return;
    draw_pending_ = false;
    hooks_.draw();
  });
}

}  // namespace app
