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
#include "update/update.h"

namespace update::testing_support {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards; Dir() ends with "/" like AppDir.
class TempFolder {
 public:
  TempFolder() {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() / ("autoupdater-engine-" + std::to_string(::getpid()) +
                                         "-" + std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
    // The updater refuses a folder others may write; a umask of 002 must not make every test
    // folder one.
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  std::string Dir() const { return path_.string() + "/"; }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }
  std::string Write(const std::string& name, const std::string& content) const {
    const fs::path file = path_ / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    return file.string();
  }
  std::string Read(const std::string& name) const { return ReadFile(Path(name)); }
  bool Exists(const std::string& name) const { return fs::exists(path_ / name); }
  // Every entry below the folder, relative, sorted.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(path_))
      names.push_back(fs::relative(entry.path(), path_).string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  fs::path path_;
};

inline std::int32_t Crc(const std::string& data) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()))));
}

// Data that differs from seed to seed.
inline std::string Data(std::size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

// A cpp-httplib server on 127.0.0.1 at a free port, serving files by path (HEAD answers with
// their Content-Length) plus any handler a test adds. Counts requests per method and path.
class TestServer {
 public:
  TestServer() = default;
  ~TestServer() { Stop(); }

  void Serve(const std::string& path, std::string body) {
    server_.Get(path, [this, path, body = std::move(body)](const httplib::Request& request,
                                                            httplib::Response& response) {
      Count(request);
      response.set_content(body, "application/octet-stream");
    });
  }
  // A handler of its own (it sees HEAD and GET; request.method tells which).
  void On(const std::string& path, httplib::Server::Handler handler) {
    server_.Get(path, [this, handler = std::move(handler)](const httplib::Request& request,
                                                           httplib::Response& response) {
      Count(request);
      handler(request, response);
    });
  }
  void Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop() before the accept loop runs would be lost, and the join would wait for ever.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Stop() {
    stopping_ = true;
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  std::string Url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Requests(const std::string& method, const std::string& path) {
    const std::lock_guard lock(mutex_);
    return counts_[method + " " + path];
  }
  // Connections the requests came over (told apart by the client's port).
  std::size_t Connections() {
    const std::lock_guard lock(mutex_);
    return ports_.size();
  }
  // A header of the last request that carried it ("" when none did).
  std::string LastHeader(const std::string& name) {
    const std::lock_guard lock(mutex_);
    return headers_[name];
  }
  // How many requests one connection may carry (the library's default closes it after 5).
  void KeepAlive(std::size_t requests) { server_.set_keep_alive_max_count(requests); }
  // True once Stop() began: slow handlers end early so the server can stop.
  bool Stopping() const { return stopping_; }

 private:
  void Count(const httplib::Request& request) {
    const std::lock_guard lock(mutex_);
    ++counts_[request.method + " " + request.path];
    ports_.insert(request.remote_port);
    for (const auto& [name, value] : request.headers) headers_[name] = value;
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::map<std::string, int> counts_;
  std::set<int> ports_;
  std::map<std::string, std::string> headers_;
};

// A file served slowly in chunks, with an ETag, that honours Range when If-Range still names
// it. Counts the body bytes it sends and remembers the ranges asked for.
struct RangeFile {
  std::string body;
  std::string etag = "\"f1\"";
  std::atomic<std::size_t> sent{0};
  std::atomic<std::size_t> sent_ranged{0};  // of answers to a range
  std::mutex mutex;
  std::vector<std::string> ranges;

  httplib::Server::Handler Handler(TestServer& server) {
    return [this, &server](const httplib::Request& request, httplib::Response& response) {
      response.set_header("ETag", etag);
      const std::string range = request.get_header_value("Range");
      {
        std::lock_guard lock(mutex);
        if (request.method == "GET") ranges.push_back(range);
      }
      // The library slices ranges itself but knows nothing of If-Range: a range for another
      // version of the file is dropped here, and the whole file goes out.
      if (!range.empty() && request.get_header_value("If-Range") != etag)
        const_cast<httplib::Request&>(request).ranges.clear();
      const bool ranged = !request.ranges.empty();
      response.set_content_provider(
          body.size(), "application/octet-stream",
          [this, ranged, &server, head = request.method == "HEAD"](
              std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (head) return true;
            if (server.Stopping()) return false;
            const std::size_t n = std::min<std::size_t>(16 * 1024, length);
            if (!ranged) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            sent += n;
            if (ranged) sent_ranged += n;
            return sink.write(body.data() + offset, n);
          });
    };
  }
};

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
