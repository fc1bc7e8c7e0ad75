// app/program.h: routines the window, the program entry and the tests share: the application
// folder, the machine tag and the single-instance watch, the message boxes and the one place
// where an error that leaves a handler is reported.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "app/machine_tag.h"
#include "app/texts.h"
#include "platform/platform.h"

class QLocale;

namespace app {

// The folder of the running executable, ending in "/". Fixed at the first call (the program
// makes it first thing), read-only afterwards.
const std::string& AppDir();

// True when the interface speaks Russian for this locale: Russian as spoken in Russia only.
bool RussianInterface(const QLocale& locale);

// --- message boxes ---------------------------------------------------------------------------

// The program's message boxes. Tests replace them, since a modal box would wait forever.
struct Boxes {
  std::function<void(const std::string& text)> error;
  std::function<void(const std::string& title, const std::string& text)> information;
  // A question with two answers: true for `yes`.
  std::function<bool(const std::string& text)> question;
};
// Installs `boxes` (an empty member keeps the program's own box); returns the previous set.
Boxes SetBoxes(Boxes boxes);
// In check-only mode errors go to stderr as well, and no box is shown where nobody can see it.
void SetCheckOnlyMode(bool check_only) noexcept;
bool CheckOnlyMode() noexcept;

// The error box with the error's own text (the program keeps running afterwards).
void ShowErrorBox(const std::string& text);
// A modal information box with one OK button; returns when it is dismissed.
void ShowInformationBox(const std::string& title, const std::string& text);

// Asks `text` with the answers `yes` and `no` (a box with two buttons); true for `yes`. Where no
// box can be shown (offscreen, check-only) the answer is `no`.
bool AskQuestion(const std::string& title, const std::string& text, const std::string& yes,
                 const std::string& no);

// What kind of failure `error` is, as the text pane names it (app/texts.h).
AppTextId ErrorKind(std::exception_ptr error);

// The one place where an exception that leaves a handler is turned into the error box.
void ReportException(std::exception_ptr error) noexcept;

// Runs an event handler; an exception leaving it reaches ReportException, so it never crosses
// Qt's event loop.
template <class Handler>
void Handle(Handler&& handler) noexcept {
  try {
    handler();
  } catch (...) {
    ReportException(std::current_exception());
  }
}

// --- single instance ---------------------------------------------------------------------------

// Hand-overs are dropped until the program says that its QApplication exists (and after it
// says that it is going away); the watch thread may wake before the GUI is up.
void SetGuiThreadReady(bool ready) noexcept;

// Runs `work` on the GUI thread and waits until it has run there. Called from other threads;
// the GUI thread serves it whenever it handles events.
void HandToGuiThread(const std::function<void()>& work);

// The activation-watch thread: waits on the instance signal and, per wake-up, hands one
// activation over (normally HandToGuiThread(ActivateMainWindow)). Signals that arrive while an
// activation is pending collapse into one more.
class ActivationWatch {
 public:
  struct Impl;
  // `signal` must be created (state kCreated).
  ActivationWatch(std::unique_ptr<platform::InstanceSignal> signal, std::function<void()> hand_over);
  // Destroy: marks the thread terminated, wakes it, closes the signal and waits for the thread,
  // serving hand-overs on the GUI thread meanwhile so that one in progress can finish.
  ~ActivationWatch();
  ActivationWatch(const ActivationWatch&) = delete;
  ActivationWatch& operator=(const ActivationWatch&) = delete;

 private:
  std::unique_ptr<Impl> impl_;
};

// True when another interactive instance of this user already runs: it has been signalled and
// the caller ends. False when this process is the first: the watch thread now runs and hands
// `hand_over` its wake-ups. Also false, with no watch thread, when the signal cannot be created
// at all or its name is held by another user (kSquatted): the program then runs without
// single-instance protection rather than let someone else stop or raise it. `name` defaults to
// the machine tag.
bool SignalRunningInstance(std::function<void()> hand_over, const std::string& name = {});
// Ends the watch thread of SignalRunningInstance (at process end), freeing the signal's name.
void ReleaseWatchThread();

// Brings the main window up from the tray and to the front. GUI thread only.
void ActivateMainWindow();

// --- program entry ---------------------------------------------------------------------------

// The whole program: check-only mode when there is any argument (exit code 1 or 0), otherwise
// the single-instance test and the interactive window. Returns the exit code.
// Test hook: a non-empty environment variable AUTOUPDATER_INSTANCE_NAME replaces the machine tag
// as the single-instance signal's name, so that tests starting the real program neither signal
// nor are stopped by an updater that runs on the same machine.
int Main(int argc, char** argv);

}  // namespace app
