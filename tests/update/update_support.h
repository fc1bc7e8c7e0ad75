// Fixtures of the update engine's tests: a temporary application folder, a local HTTP server,
// a socket that accepts connections and never answers, a manifest builder and a view that
// records what the engine shows and can act like a user while a transfer pumps messages.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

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
#include "update/update.h"

namespace update::testing_support {

namespace fs = std::filesystem;

using support::Crc;
using support::Data;
using support::RangeFile;
using support::TempFolder;
using support::TestServer;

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

using support::SilentPort;

// A base URL nobody listens on: connections are refused at once.
inline std::string RefusingUrl() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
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

// A view that keeps what the engine shows and a log of calls; `on_pump` runs at every progress
// point with its number (1, 2, ...), which is how tests act in the middle of a transfer.
class RecordingView : public View {
 public:
  std::vector<FileRow> rows;
  // Every status a row was given, repeats of the same text in a row left out.
  std::vector<std::string> status_log;
  std::string text;
  std::string caption = "initial caption";
  std::string button = "initial button";
  bool button_enabled = false;
  std::vector<std::string> version_items;
  int version_selected = -1;
  bool version_enabled = true;
  std::int64_t gauge[2][2] = {{0, 0}, {0, 0}};  // [gauge][position, maximum]
  int shown = 0, hidden = 0, pumps = 0, terminated = 0;
  std::vector<std::string> captions;  // every caption set, in order
  std::function<void(int pump)> on_pump;

  void ClearRows() override { rows.clear(); }
  void AddRow(const FileRow& row) override { rows.push_back(row); }
  void SetRowChecked(int row, bool checked) override { rows.at(row).checked = checked; }
  void SetRowStatus(int row, const std::string& status) override {
    rows.at(row).status = status;
    if (status_log.empty() || status_log.back() != status) status_log.push_back(status);
  }
  void SetRowProblem(int row, const std::string& why) override {
    rows.at(row).problem = why;
    problem_log.push_back(why);
  }
  std::vector<std::string> problem_log;  // every reason given or cleared ("")
  void SetRowWhole(int row, std::int64_t full_size) override {
    rows.at(row).patch = false;
    rows.at(row).full_size = full_size;
    whole_sizes.push_back(full_size);
  }
  std::vector<std::int64_t> whole_sizes;  // rows whose patch fell back: their whole size
  void SetText(const std::string& value) override { text = value; }
  void AppendLine(const std::string& line) override {
    if (!text.empty()) text += "\n";
    text += line;
  }
  void SetCaption(const std::string& value) override {
    caption = value;
    captions.push_back(value);
  }
  void SetGauge(Gauge which, std::int64_t position, std::int64_t maximum) override {
    gauge[static_cast<int>(which)][0] = position;
    gauge[static_cast<int>(which)][1] = maximum;
  }
  void SetUpdateButton(const std::string& value) override { button = value; }
  void SetUpdateButtonEnabled(bool enabled) override { button_enabled = enabled; }
  void SetVersionItems(const std::vector<std::string>& items, int selected) override {
    version_items = items;
    version_selected = selected;
  }
  void AddVersionItem(const std::string& item) override { version_items.push_back(item); }
  void SetVersionEnabled(bool enabled) override { version_enabled = enabled; }
  void ShowFromTray() override { ++shown; }
  void HideToTray() override { ++hidden; }
  void ProgressPoint() override {
    ++pumps;
    if (on_pump) on_pump(pumps);
  }
  void Terminate() override { ++terminated; }
  void CheckEnded(const CheckSummary& summary) override { summaries.push_back(summary); }
  std::vector<CheckSummary> summaries;
};

// Short limits so that failing servers end tests quickly.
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
    RecordingView& view, const TempFolder& app, const std::string& mirror,
    const std::string& exe_name = "autoupdater",
    const std::function<void(EngineConfig&)>& adjust = {}) {
  EngineConfig config;
  config.app_dir = app.Dir();
  config.exe_path = app.Dir() + exe_name;
  config.server.mirrors = {mirror, mirror, mirror};
  config.limits = TestLimits();
  config.mirror_wait = std::chrono::milliseconds(3000);
  if (adjust) adjust(config);
  auto engine = std::make_unique<Engine>(view, std::move(config));
  engine->SetSettings(std::make_unique<Settings>(app.Dir()));
  return engine;
}

}  // namespace update::testing_support
