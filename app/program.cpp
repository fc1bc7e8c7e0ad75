#include "app/program.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <string_view>
#include <QScreen>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "app/main_window.h"
#include "app/silent_check.h"

namespace app {
namespace {

std::mutex boxes_mutex;
Boxes boxes;
std::atomic<bool> check_only_mode{false};
// Set while a QApplication exists for the watch thread to hand activations to.
std::atomic<bool> gui_ready{false};
MainWindow* main_window = nullptr;
std::unique_ptr<ActivationWatch> watch_thread;

bool Offscreen() { return QGuiApplication::platformName() == QLatin1String("offscreen"); }

void CentreOnDesktop(QWidget& window) {
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame = window.frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window.move(frame.topLeft());
  }
}

update::EngineConfig ProgramConfig() {
  update::EngineConfig config;
  config.app_dir = AppDir();
  config.exe_path = platform::ExecutablePath();
  config.server = update::ReadServerSettings(config.app_dir);
  return config;
}

// The silent check needs no window and no display: a managed program may ask from a session
// without a desktop. It is the same check, without any toolkit, that the Windows program makes.
int RunCheckOnly() {
  SetCheckOnlyMode(true);
  update::EngineConfig config;
  try {
    config = ProgramConfig();
  } catch (...) {
    // The error's text still reaches the log of whatever started us, and the exit code tells
    // the caller that the answer is not "nothing new".
    ReportException(std::current_exception());
    return 1;
  }
  return SilentCheck(std::move(config)) & 0x7F;
}

}  // namespace

const std::string& AppDir() {
  static const std::string dir = [] {
    const std::string exe = platform::ExecutablePath();
    const std::size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string("./") : exe.substr(0, slash + 1);
  }();
  return dir;
}

bool RussianInterface(const QLocale& locale) {
  return locale.language() == QLocale::Russian && locale.territory() == QLocale::Russia;
}

// --- message boxes ---------------------------------------------------------------------------

AppTextId ErrorKind(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const manifest::ManifestError&) {
    return AppTextId::kErrorManifest;
  } catch (const platform::EFOpenError&) {
    return AppTextId::kErrorReadFile;
  } catch (const platform::EReadError&) {
    return AppTextId::kErrorReadFile;
  } catch (const platform::EFCreateError&) {
    return AppTextId::kErrorWriteFile;
  } catch (const platform::EWriteError&) {
    return AppTextId::kErrorWriteFile;
  } catch (...) {
    return AppTextId::kErrorLead;
  }
}

Boxes SetBoxes(Boxes replacement) {
  const std::lock_guard lock(boxes_mutex);
  Boxes previous = std::move(boxes);
  boxes = std::move(replacement);
  return previous;
}

void SetCheckOnlyMode(bool check_only) noexcept { check_only_mode = check_only; }
bool CheckOnlyMode() noexcept { return check_only_mode; }

void ShowErrorBox(const std::string& text) {
  std::function<void(const std::string&)> replacement;
  {
    const std::lock_guard lock(boxes_mutex);
    replacement = boxes.error;
  }
  if (replacement) return replacement(text);
  // Also on stderr when a box shows it: a refusal or an error is worth a line in the log of
  // whatever started the updater.
  std::fprintf(stderr, "%s\n", text.c_str());
  // A modal box on the offscreen platform would wait for a click that can never come, and one
  // in check-only mode would hold the managed program that waits for the exit code.
  if (!QApplication::instance() || Offscreen() || CheckOnlyMode()) return;
  QMessageBox::critical(main_window && main_window->isVisible() ? main_window : nullptr,
                        QStringLiteral("Autoupdater"), QString::fromStdString(text));
}

void ShowInformationBox(const std::string& title, const std::string& text) {
  std::function<void(const std::string&, const std::string&)> replacement;
  {
    const std::lock_guard lock(boxes_mutex);
    replacement = boxes.information;
  }
  if (replacement) return replacement(title, text);
  if (!QApplication::instance() || Offscreen()) return;
  QMessageBox::information(QApplication::activeWindow(), QString::fromStdString(title),
                           QString::fromStdString(text), QMessageBox::Ok);
}

bool AskQuestion(const std::string& title, const std::string& text, const std::string& yes,
                 const std::string& no) {
  std::function<bool(const std::string&)> replacement;
  {
    const std::lock_guard lock(boxes_mutex);
    replacement = boxes.question;
  }
  if (replacement) return replacement(text);
  if (!QApplication::instance() || Offscreen() || CheckOnlyMode()) return false;
  QMessageBox box(QMessageBox::Question, QString::fromStdString(title),
                  QString::fromStdString(text), QMessageBox::NoButton,
                  QApplication::activeWindow());
  QPushButton* go_on = box.addButton(QString::fromStdString(yes), QMessageBox::AcceptRole);
  box.addButton(QString::fromStdString(no), QMessageBox::RejectRole);
  box.setDefaultButton(go_on);
  box.exec();
  return box.clickedButton() == go_on;
}

void ReportException(std::exception_ptr error) noexcept {
  try {
    ShowErrorBox(ExceptionText(error));
  } catch (...) {
    std::fprintf(stderr, "%s\n", ExceptionText(error).c_str());
  }
}

// --- single instance -------------------------------------------------------------------------

void SetGuiThreadReady(bool ready) noexcept { gui_ready = ready; }

void HandToGuiThread(const std::function<void()>& work) {
  QCoreApplication* application = gui_ready ? QCoreApplication::instance() : nullptr;
  if (!application) return;
  if (QThread::currentThread() == application->thread()) {
    Handle(work);
    return;
  }
  QMetaObject::invokeMethod(
      application, [&work] { Handle(work); }, Qt::BlockingQueuedConnection);
}

struct ActivationWatch::Impl {
  std::unique_ptr<platform::InstanceSignal> signal;
  std::function<void()> hand_over;
  std::atomic<bool> terminated{false};
  std::atomic<bool> finished{false};
  std::thread thread;

  void Execute() {
    while (!terminated) {
      const auto result = signal->Wait(-1);
      if (result == platform::InstanceSignal::WaitResult::kClosed) break;
      if (result != platform::InstanceSignal::WaitResult::kSignalled || terminated) continue;
      hand_over();
    }
    finished = true;
    // Wake the GUI thread if it waits for this thread in the destructor.
    if (gui_ready)
      if (QCoreApplication* application = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            application, [] {}, Qt::QueuedConnection);
  }
};

ActivationWatch::ActivationWatch(std::unique_ptr<platform::InstanceSignal> signal,
                   std::function<void()> hand_over)
    : impl_(std::make_unique<Impl>()) {
  impl_->signal = std::move(signal);
  impl_->hand_over = std::move(hand_over);
  impl_->thread = std::thread([impl = impl_.get()] { impl->Execute(); });
}

ActivationWatch::~ActivationWatch() {
  impl_->terminated = true;
  impl_->signal->Close();
  // A hand-over in progress waits for the GUI thread, so keep serving it until the thread ends.
  QCoreApplication* application = gui_ready ? QCoreApplication::instance() : nullptr;
  if (application && QThread::currentThread() == application->thread())
    while (!impl_->finished) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  impl_->thread.join();
}

bool SignalRunningInstance(std::function<void()> hand_over, const std::string& name) {
  const std::string tag = name.empty() ? GetMachineTag() : name;
  auto signal = std::make_unique<platform::InstanceSignal>(tag);
  switch (signal->state()) {
    case platform::InstanceSignal::State::kExists:
      platform::InstanceSignal::Send(tag);
      return true;
    case platform::InstanceSignal::State::kSquatted:
      // Another user holds our name: obeying it would let them keep us from ever checking for
      // updates, so run as the first instance, like when there is no signal at all.
    case platform::InstanceSignal::State::kFailed:
      // No signal, no watch thread: this instance runs without single-instance protection.
      return false;
    case platform::InstanceSignal::State::kCreated:
      break;
  }
  watch_thread = std::make_unique<ActivationWatch>(std::move(signal), std::move(hand_over));
  return false;
}

void ReleaseWatchThread() { watch_thread.reset(); }

void ActivateMainWindow() {
  if (!main_window) return;
  main_window->ShowFromTray();
  // Restore a minimised window and ask for the foreground; X11 window managers decide.
  if (main_window->isMinimized()) main_window->showNormal();
  if (!main_window->isActiveWindow()) {
    main_window->raise();
    main_window->activateWindow();
  }
}

// --- program entry ---------------------------------------------------------------------------

int Main(int argc, char** argv) {
  AppDir();
  // Usage and the version are answered as every program answers them; any other argument is
  // the silent check that managed programs ask for.
  if (const std::optional<int> code = AnswerUsage(argc, argv)) return *code;
  if (argc > 1) return RunCheckOnly();
  // Tests run the real program under a name of their own, so that they never meet an updater
  // that happens to run on the same machine.
  const char* instance_name = std::getenv("AUTOUPDATER_INSTANCE_NAME");
  if (SignalRunningInstance([] { HandToGuiThread(ActivateMainWindow); },
                            instance_name ? instance_name : ""))
    return 0;

  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  QApplication application(qt_argc, qt_argv);
  // Closing the window ends the program; message boxes shown while the window sits in the tray
  // must not.
  application.setQuitOnLastWindowClosed(false);
  SetGuiThreadReady(true);
  {
    MainWindow window(Mode::kInteractive, ProgramConfig());
    main_window = &window;
    CentreOnDesktop(window);
    window.show();
    application.exec();
    main_window = nullptr;
  }
  ReleaseWatchThread();
  SetGuiThreadReady(false);
  return 0;
}

}  // namespace app
