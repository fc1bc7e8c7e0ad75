// Fixtures of the update engine's tests: a temporary application folder, a local HTTP server,
// a socket that accepts connections and never answers, a manifest builder and a view that
// records what the engine shows and can act like a user while a transfer pumps messages.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/silent_port.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_server.h"
#include "app/window_presenter.h"
#include "update/update.h"
#include "update/wording.h"

namespace update::testing_support {

namespace fs = std::filesystem;

using support::Crc;
using support::Data;
using support::RangeFile;
using support::TempFolder;
using support::TestServer;

#ifdef _WIN32
// A file held open elsewhere, as a running program holds its libraries. What the updater sees
// of that on Windows is the share mode: the file refuses to be opened without sharing. That
// does not depend on which process holds it, so this process holds it, refusing writers as a
// loaded program does.
class Holder {
 public:
  explicit Holder(const std::string& path) {
    EXPECT_NO_THROW(file_ = std::make_unique<platform::FileStream>(
                        path, platform::fmOpenRead | platform::fmShareDenyWrite));
  }

 private:
  std::unique_ptr<platform::FileStream> file_;
};
#else
// Another process holding a file open, as a running program holds its libraries.
class Holder {
 public:
  explicit Holder(const std::string& path) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(path.c_str(), O_RDONLY);
      const char ok = fd >= 0 ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    char ok = '0';
    (void)!::read(ready[0], &ok, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(ok, '1');
  }
  ~Holder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};
#endif

using support::SilentPort;

// A base URL nobody listens on: connections are refused at once.
inline std::string RefusingUrl() {
  [[maybe_unused]] const support::SocketsStarted started;
  const support::Socket socket = ::socket(AF_INET, SOCK_STREAM, 0);
  const int port = support::BindToFreeLoopbackPort(socket);
  support::CloseSocket(socket);
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

// One manifest file entry; the XML is written by ManifestXml.
struct EntrySpec {
  std::string save_name;
  std::string url_name;
  std::string hash;  // as written ("" leaves the attribute out)
  std::string size;
  std::string info;
  std::string auto_del;
  std::string element = "FILE";
  std::string children;  // XML inside the element (patch offers); "" writes an empty element
};

struct ProjectSpec {
  std::string name;
  std::vector<EntrySpec> files;
  std::optional<std::string> news;  // as written in the XML (use &#9; for tabs)
  std::string element = "Release";
};

inline std::string XmlAttribute(const char* name, const std::string& value) {
  return value.empty() ? std::string() : std::string(" ") + name + "=\"" + value + "\"";
}

inline std::string ManifestXml(const std::vector<ProjectSpec>& projects) {
  using namespace manifest;  // the names of updater.xml
  const std::string root = kElemProjects;
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root + ">\n";
  for (const ProjectSpec& p : projects) {
    xml += " <" + p.element + ">\n  <" + kElemName + XmlAttribute(kAttrValue, p.name) + "/>\n";
    for (const EntrySpec& f : p.files) {
      xml += "  <" + f.element + XmlAttribute(kAttrSaveName, f.save_name) +
             XmlAttribute(kAttrUrlName, f.url_name) + XmlAttribute(kAttrHash, f.hash) +
             XmlAttribute(kAttrSize, f.size) + XmlAttribute(kAttrInfo, f.info) +
             XmlAttribute(kAttrAutoDel, f.auto_del) +
             (f.children.empty() ? "/>\n" : ">" + f.children + "</" + f.element + ">\n");
    }
    if (p.news) xml += "  <" + std::string(kElemNews) + " Value=\"" + *p.news + "\"/>\n";
    xml += " </" + p.element + ">\n";
  }
  return xml + "</" + root + ">\n";
}

// A sink that keeps the engine's events and what the window would show for them (through the
// window's own presenter, in English); `on_pump` runs at every file progress event with its
// number (1, 2, ...), which is how tests act in the middle of a transfer.
class RecordingSink : public EventSink {
 public:
  // A row as the check listed it, with what the run did to it.
  struct Row : FileRow {
    std::string status;   // the run's last word ("" until a run reaches it)
    std::string problem;  // why it failed: the technical reason ("" unless it did)
  };
  std::vector<Row> rows;
  std::vector<Event> events;
  // Every status a row was given, repeats of the same text in a row left out.
  std::vector<std::string> status_log;
  std::vector<std::string> problem_log;  // every reason given
  std::vector<std::int64_t> whole_sizes;  // rows whose patch fell back: their whole size
  std::vector<CheckEnded> checks;         // every check's end
  std::vector<RunEnded> runs;             // every run's end
  // What the window would show now.
  std::string text;     // the pane
  std::string caption;  // the title's state part ("Autoupdater" when there is none)
  std::vector<std::string> captions;  // every caption, changes only
  std::string button;
  bool button_enabled = false;
  std::vector<std::string> version_items;
  int version_selected = -1;
  bool version_enabled = true;
  std::int64_t gauge[2][2] = {{0, 0}, {0, 0}};  // [file, total][position, maximum]
  int shown = 0, pumps = 0, terminated = 0;
  std::function<void(int pump)> on_pump;
  std::function<void(const Event&)> on_event;  // after each event is taken in
  app::WindowPresenter presenter;

  bool cancel_enabled() const { return presenter.State().cancel_enabled; }

  // The id of the row at `index`, or of the row of `target` (0 when none shows it).
  RowId Id(std::size_t index) const { return rows.at(index).id; }
  RowId IdOf(const std::string& target) const {
    for (const Row& row : rows)
      if (row.target == target) return row.id;
    return 0;
  }

  void Publish(const Event& event) override {
    events.push_back(event);
    presenter.Publish(event);
    if (const auto* e = std::get_if<CheckBegan>(&event)) {
      (void)e;
      rows.clear();
    } else if (const auto* ended = std::get_if<CheckEnded>(&event)) {
      checks.push_back(*ended);
      rows.clear();
      for (const FileRow& row : ended->rows) rows.push_back(Row{row, {}, {}});
    } else if (const auto* tick = std::get_if<TickChanged>(&event)) {
      for (Row& row : rows)
        if (row.id == tick->row) row.checked = tick->ticked;
    } else if (const auto* progress = std::get_if<FileProgress>(&event)) {
      for (Row& row : rows) {
        if (row.id != progress->row) continue;
        row.status = PhaseText(*progress, false);
        if (status_log.empty() || status_log.back() != row.status) status_log.push_back(row.status);
        row.problem = progress->failure.detail;
        if (progress->failure) problem_log.push_back(progress->failure.detail);
      }
    } else if (const auto* whole = std::get_if<FileComesWhole>(&event)) {
      for (Row& row : rows)
        if (row.id == whole->row) {
          row.patch = false;
          row.full_size = whole->full_size;
        }
      whole_sizes.push_back(whole->full_size);
    } else if (const auto* run = std::get_if<RunEnded>(&event)) {
      runs.push_back(*run);
      if (run->restart_pending) ++terminated;
    }
    const app::WindowState state = presenter.State();
    text = state.pane;
    const std::string suffix = " — Autoupdater";
    caption = state.title.size() > suffix.size() &&
                      state.title.compare(state.title.size() - suffix.size(), suffix.size(),
                                          suffix) == 0
                  ? state.title.substr(0, state.title.size() - suffix.size())
                  : state.title;
    if (captions.empty() || captions.back() != caption) captions.push_back(caption);
    button = state.update_caption;
    button_enabled = state.update_enabled;
    version_items = state.versions;
    version_selected = state.version_index;
    version_enabled = state.versions_enabled;
    gauge[0][0] = state.file.position;
    gauge[0][1] = state.file.maximum;
    gauge[1][0] = state.total.position;
    gauge[1][1] = state.total.maximum;
    if (presenter.TakeShowRequest()) ++shown;
    if (on_event) on_event(event);
    if (std::holds_alternative<FileProgress>(event)) {
      ++pumps;
      if (on_pump) on_pump(pumps);
    }
  }
};

// Short limits so that failing servers end tests quickly.
// The settings file's text with LF line ends: the file ends its lines as the system does (CR LF
// on Windows), and a CR anywhere else would be a forged line break.
inline std::string SettingsText(const TempFolder& app) {
  std::string text = app.Read("Settings/Settings.ini");
#ifdef _WIN32
  for (std::size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos;) text.erase(at, 1);
#endif
  return text;
}

inline TransferLimits TestLimits() {
  TransferLimits limits;
  limits.connect_timeout = std::chrono::seconds(5);
  limits.stall_timeout = std::chrono::seconds(2);
  return limits;
}

// An engine over `view` for an application folder, with its mirrors at `mirror` (all three)
// and its settings file opened.
// `adjust`, when given, changes the configuration before the engine is made.
inline std::unique_ptr<Engine> MakeEngine(
    RecordingSink& view, const TempFolder& app, const std::string& mirror,
    const std::string& exe_name = "autoupdater",
    const std::function<void(EngineConfig&)>& adjust = {}) {
  EngineConfig config;
  config.app_dir = app.Dir();
  config.exe_path = app.Dir() + exe_name;
  config.server.mirrors = {mirror, mirror, mirror};
  config.limits = TestLimits();
  config.mirror_wait = std::chrono::milliseconds(3000);
  // A manifest and a signature of two publications are asked for again at once.
  config.manifest_pair_wait = std::chrono::milliseconds(0);
  if (adjust) adjust(config);
  auto engine = std::make_unique<Engine>(view, std::move(config));
  engine->SetSettings(std::make_unique<Settings>(app.Dir()));
  return engine;
}

}  // namespace update::testing_support
