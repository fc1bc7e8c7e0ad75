// Fixtures of the reliability tests: a mirror written on a bare socket (so a test decides every
// byte of an answer), the two releases the tests install, an application folder holding the old
// one, the checks that tell whether a run left every target wholly old or wholly new, and the
// window's start-up and Update press in one function, which the runner program shares.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "container/ECLStreams.h"
#include "update/update.h"
#include "update/update_support.h"

namespace reliability {

using update::testing_support::Crc;
using update::testing_support::Data;
using update::testing_support::RecordingSink;
using update::testing_support::TempFolder;
namespace fs = std::filesystem;

// --- a mirror that misbehaves on request -------------------------------------------------------

// An HTTP/1.1 server on 127.0.0.1 that answers every request on a connection of its own
// (Connection: close) from a table of replies, 404 for paths it does not know. Unlike a
// library server it sends exactly what a reply says, also when that is wrong.
class RawMirror {
 public:
  enum class Fault {
    kNone,
    kCloseAfter,   // the connection ends normally after `cut` body bytes
    kResetAfter,   // the connection is reset after `cut` body bytes
    kCrash,        // the request goes unanswered and the server stops listening for good
    kTrickleHead,  // the response head arrives one byte per trickle interval and never ends
    kTrickleBody,  // the head at once, then one body byte per trickle interval, for ever
    kEndless,      // the head announces 1 TiB, then the body comes as fast as it is taken
  };
  struct Reply {
    std::string body;
    Fault fault = Fault::kNone;
    std::int64_t declared = -1;  // Content-Length sent, also on HEAD; -1: the body's size
    std::size_t cut = 0;
  };

  RawMirror() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listen_fd_, 64);
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~RawMirror() { Stop(); }
  RawMirror(const RawMirror&) = delete;
  RawMirror& operator=(const RawMirror&) = delete;

  void Put(const std::string& path, Reply reply) {
    const std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }
  // Bodies go out in pieces of `chunk_bytes` with `pause` after each (0: all at once).
  void Pace(std::size_t chunk_bytes, std::chrono::microseconds pause) {
    chunk_bytes_ = chunk_bytes;
    pause_us_ = pause.count();
  }
  void TrickleEvery(std::chrono::milliseconds interval) { trickle_ms_ = interval.count(); }

  void Start() {
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  void Stop() {
    stopping_ = true;
    if (accept_thread_.joinable()) accept_thread_.join();
    std::vector<std::thread> threads;
    {
      const std::lock_guard lock(mutex_);
      for (auto& c : connections_) threads.push_back(std::move(c.thread));
      connections_.clear();
    }
    for (auto& t : threads)
      if (t.joinable()) t.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
  }

  std::string Url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Requests(const std::string& method, const std::string& path) {
    const std::lock_guard lock(mutex_);
    return counts_[method + " " + path];
  }
  // Connections being answered right now.
  int Open() const { return open_; }

 private:
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void AcceptLoop() {
    while (!stopping_) {
      if (crashed_ && listen_fd_ >= 0) {
        ::close(listen_fd_);  // from now on connections are refused
        listen_fd_ = -1;
      }
      if (listen_fd_ < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (crashed_) {
        ::close(fd);
        continue;
      }
      ++open_;
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::thread thread([this, fd, done] {
        Serve(fd);
        ::close(fd);
        --open_;
        *done = true;
      });
      const std::lock_guard lock(mutex_);
      for (auto it = connections_.begin(); it != connections_.end();) {
        if (*it->done) {
          it->thread.join();
          it = connections_.erase(it);
        } else {
          ++it;
        }
      }
      connections_.push_back({std::move(thread), done});
    }
  }

  // False once the client has gone or the server stops.
  bool Wait(int fd, std::chrono::microseconds how_long) {
    const auto end = std::chrono::steady_clock::now() + how_long;
    do {
      if (stopping_) return false;
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
      const auto left = end - std::chrono::steady_clock::now();
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(5)));
    } while (std::chrono::steady_clock::now() < end);
    return true;
  }

  bool Send(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n < 0) {
        if ((errno == EAGAIN || errno == EINTR) && !stopping_) continue;
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  bool Send(int fd, const std::string& text) { return Send(fd, text.data(), text.size()); }

  // Sends body[from, to) paced.
  bool SendBody(int fd, const std::string& body, std::size_t to) {
    const std::size_t chunk = chunk_bytes_ > 0 ? chunk_bytes_.load() : to;
    for (std::size_t at = 0; at < to;) {
      const std::size_t n = std::min(chunk, to - at);
      if (!Send(fd, body.data() + at, n)) return false;
      at += n;
      if (pause_us_ > 0 && !Wait(fd, std::chrono::microseconds(pause_us_))) return false;
    }
    return true;
  }

  static std::string Head(std::int64_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(length) + "\r\nConnection: close\r\n\r\n";
  }

  void Serve(int fd) {
    timeval timeout{0, 100'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
      char buffer[2048];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n == 0) return;
      if (n < 0) {
        if ((errno == EAGAIN || errno == EINTR) && !stopping_) continue;
        return;
      }
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const auto space = request.find(' ');
    const std::string method = request.substr(0, space);
    std::string path = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
    path = path.substr(0, path.find('?'));
    Reply reply;
    bool known = false;
    {
      const std::lock_guard lock(mutex_);
      ++counts_[method + " " + path];
      if (const auto it = replies_.find(path); it != replies_.end()) {
        reply = it->second;
        known = true;
      }
    }
    if (!known) {
      Send(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    const bool head_only = method == "HEAD";
    const std::int64_t declared =
        reply.declared >= 0 ? reply.declared : static_cast<std::int64_t>(reply.body.size());
    switch (reply.fault) {
      case Fault::kCrash:
        crashed_ = true;
        return;
      case Fault::kTrickleHead: {
        if (!Send(fd, "HTTP/1.1 200 OK\r\nX-Padding: ")) return;
        while (Wait(fd, std::chrono::milliseconds(trickle_ms_)))
          if (!Send(fd, "a")) return;
        return;
      }
      case Fault::kTrickleBody:
        if (!Send(fd, Head(declared)) || head_only) return;
        while (Wait(fd, std::chrono::milliseconds(trickle_ms_)))
          if (!Send(fd, "t")) return;
        return;
      case Fault::kEndless: {
        if (!Send(fd, Head(std::int64_t{1} << 40)) || head_only) return;
        const std::string block(1 << 16, 'e');
        while (!stopping_ && Send(fd, block)) {
        }
        return;
      }
      default:
        break;
    }
    if (!Send(fd, Head(declared)) || head_only) return;
    if (reply.fault == Fault::kNone) {
      SendBody(fd, reply.body, reply.body.size());
      // Let the client read everything before the close, so no reset can overtake the data.
      ::shutdown(fd, SHUT_WR);
      Wait(fd, std::chrono::milliseconds(200));
      return;
    }
    if (!SendBody(fd, reply.body, std::min(reply.cut, reply.body.size()))) return;
    if (reply.fault == Fault::kResetAfter) {
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> crashed_{false};
  std::atomic<int> open_{0};
  std::atomic<std::size_t> chunk_bytes_{0};
  std::atomic<std::int64_t> pause_us_{0};
  std::atomic<std::int64_t> trickle_ms_{1000};
  std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> counts_;
  std::vector<Connection> connections_;
};

// --- the releases ------------------------------------------------------------------------------

// Text a codec can compress: words from a small vocabulary.
inline std::string Words(std::size_t size, unsigned seed) {
  static const char* const kWords[] = {"update ", "mirror ", "block ",     "file ",
                                       "the ",    "and ",    "release ",   "viewer ",
                                       "of ",     "data\n",  "container ", "signal "};
  std::string out;
  std::uint32_t x = seed * 2654435761u + 7;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    out += kWords[(x >> 16) % (sizeof kWords / sizeof kWords[0])];
  }
  out.resize(size);
  return out;
}

// An encrypted container holding `plain`, as the publisher makes it.
inline std::string EncryptedContainer(const std::string& plain, const std::string& password,
                                      std::uint8_t level) {
  container::TMemoryStream memory;
  {
    container::TECLStream stream(&memory, true, password,
                                 static_cast<codecs::TECLCompressionLevel>(level), 0);
    stream.WriteBuffer(plain.data(), static_cast<std::int32_t>(plain.size()));
  }
  const auto& bytes = memory.Data();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

inline std::string ContainerPassword() {
  return update::BuiltInServerSettings().container_password;
}

// One file of the project: its installed (old) and published (new) content.
struct ReleaseFile {
  std::string path;         // below the application folder, "/" between folders
  std::string old_content;  // "" when the old release does not have it
  std::string new_content;  // "" when the new release deletes it (AutoDel)
  std::uint8_t level = 0;   // served as an encrypted container at this level; 0: plain
  std::string served;       // what the mirror sends
  std::string url;          // below the mirror's base URL
  std::string Caption() const { return path.substr(path.rfind('/') + 1); }
};

inline constexpr char kProject[] = "Viewer 1.x";
inline constexpr char kNews[] = "Viewer 1.1: faster start";

// The project both releases belong to: plain files and containers of three codecs, at three
// folder levels, two new files and one the new release deletes. Built once per process.
inline const std::vector<ReleaseFile>& Release() {
  static const std::vector<ReleaseFile> files = [] {
    std::vector<ReleaseFile> out = {
        {"viewer.bin", Data(200'000, 1), Data(300'000, 2)},
        {"readme.txt", Words(1'500, 3), Words(2'000, 4)},
        {"lib/core.so", Data(250'000, 5) + Words(250'000, 5), Data(300'000, 6) + Words(300'000, 6),
         codecs::zlibNormal},
        {"lib/plugins/words.dat", Words(300'000, 7), Words(400'000, 8), codecs::ppmNormal},
        {"data/table.dat", "", Words(250'000, 9), codecs::bzipNormal},
        {"data/new.dat", "", Data(100'000, 10)},
        {"old/obsolete.dll", Data(5'000, 11), ""},
    };
    for (ReleaseFile& f : out) {
      f.url = "Viewer/" + f.path;
      if (f.new_content.empty()) continue;
      f.served =
          f.level ? EncryptedContainer(f.new_content, ContainerPassword(), f.level) : f.new_content;
    }
    return out;
  }();
  return files;
}

inline const ReleaseFile& FileAt(const std::string& path) {
  for (const ReleaseFile& f : Release())
    if (f.path == path) return f;
  throw std::logic_error("no release file " + path);
}

// The manifest of the new release.
inline std::string ReleaseManifest() {
  update::testing_support::ProjectSpec project{kProject, {}, kNews};
  for (const ReleaseFile& f : Release()) {
    std::string save_name = "{AppDir}\\" + f.path;
    std::replace(save_name.begin(), save_name.end(), '/', '\\');
    if (f.new_content.empty()) {
      project.files.push_back({save_name, "", "", "", "", "True"});
      continue;
    }
    project.files.push_back({save_name, f.url, std::to_string(Crc(f.new_content)),
                             std::to_string(f.served.size()), "part of the viewer"});
  }
  return update::testing_support::ManifestXml({project});
}

// The mirror serving the new release as published.
inline void Publish(RawMirror& mirror) {
  mirror.Put("/updater.xml", {ReleaseManifest()});
  for (const ReleaseFile& f : Release())
    if (!f.new_content.empty()) mirror.Put("/" + f.url, {f.served});
}

// --- the application folder --------------------------------------------------------------------

struct Entry {
  bool folder = false;
  std::string content;
  fs::perms mode{};
};
using Tree = std::map<std::string, Entry>;  // every entry below the folder, by relative path

inline Tree Snapshot(const fs::path& root) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    Entry e;
    e.folder = entry.is_directory();
    e.mode = fs::status(entry.path()).permissions();
    if (!e.folder) e.content = TempFolder::ReadFile(entry.path().string());
    tree[fs::relative(entry.path(), root).string()] = std::move(e);
  }
  return tree;
}

inline bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// What became of one target.
enum class State { kOld, kNew, kTorn };

inline const char* Name(State s) {
  return s == State::kOld ? "old" : s == State::kNew ? "new" : "torn";
}

// The old release installed in a folder of its own, with a user's files beside it and the
// settings file the updater keeps there (mirrors in [SERVER], the remembered version, ticks and
// news as a check leaves them, so that a check rewrites it byte for byte).
class Installation {
 public:
  Installation() {
    for (const ReleaseFile& f : Release())
      if (!f.old_content.empty()) app.Write(f.path, f.old_content);
    fs::permissions(app.Path("viewer.bin"), fs::perms(0755));
    app.Write("user.cfg", "the user's own settings");
    app.Write("data/notes.txt", "the user's notes beside the program's data");
  }

  // Points the settings file at `mirrors`. The first call takes the picture that later states
  // are compared with; later calls only update the settings file in it.
  void PointAt(const std::array<std::string, 3>& mirrors) {
    app.Write("Settings/Settings.ini", "[SERVER]\nMirror0=" + mirrors[0] + "\nMirror1=" +
                                           mirrors[1] + "\nMirror2=" + mirrors[2] + "\n");
    {
      update::Settings settings(app.Dir());
      settings.WriteString("PName", kProject);
      for (const ReleaseFile& f : Release())
        if (!f.new_content.empty()) settings.WriteTick(f.path, true);
      settings.WriteString("PNews", kNews);
    }
    if (before.empty())
      before = Snapshot(app.Dir());
    else
      before["Settings/Settings.ini"] = Snapshot(app.Dir()).at("Settings/Settings.ini");
  }
  void PointAt(const std::string& mirror) { PointAt({mirror, mirror, mirror}); }

  std::string Dir() const { return app.Dir(); }

  // The settings file without the mirror remembered to start at next time: a check that failed
  // over to another mirror notes it, which changes nothing the run is judged by.
  static std::string ForgettingServingMirror(const std::string& path, const std::string& content) {
    if (path != "Settings/Settings.ini") return content;
    std::string kept;
    std::size_t at = 0;
    while (at < content.size()) {
      std::size_t end = content.find('\n', at);
      end = end == std::string::npos ? content.size() : end + 1;
      const std::string line = content.substr(at, end - at);
      if (line.rfind("ManifestMirror ", 0) != 0) kept += line;
      at = end;
    }
    return kept;
  }

  // What each target holds now; a failure for anything in the folder other than the targets
  // that changed, and for new entries other than temporary files and the targets' folders.
  // Temporary files found are added to `temporaries`.
  std::map<std::string, State> Look(std::vector<std::string>* temporaries = nullptr) const {
    const Tree now = Snapshot(app.Dir());
    std::map<std::string, State> states;
    std::set<std::string> target_paths, target_folders;
    for (const ReleaseFile& f : Release()) {
      target_paths.insert(f.path);
      for (fs::path p = fs::path(f.path).parent_path(); !p.empty(); p = p.parent_path())
        target_folders.insert(p.string());
      const auto it = now.find(f.path);
      const bool present = it != now.end() && !it->second.folder;
      const std::string content = present ? it->second.content : std::string();
      const bool is_old =
          present ? !f.old_content.empty() && content == f.old_content : f.old_content.empty();
      const bool is_new =
          present ? !f.new_content.empty() && content == f.new_content : f.new_content.empty();
      states[f.path] = is_new ? State::kNew : is_old ? State::kOld : State::kTorn;
      EXPECT_NE(states[f.path], State::kTorn)
          << f.path << " is neither the old nor the new file ("
          << (present ? std::to_string(content.size()) + " bytes" : "missing") << ")";
      if (present && !f.old_content.empty()) {
        EXPECT_EQ(it->second.mode, before.at(f.path).mode) << f.path << " keeps its permissions";
      }
    }
    for (const auto& [path, entry] : before) {
      if (target_paths.count(path)) continue;
      const auto it = now.find(path);
      if (it == now.end()) {
        ADD_FAILURE() << path << " was removed";
      } else if (ForgettingServingMirror(path, it->second.content) !=
                     ForgettingServingMirror(path, entry.content) ||
                 it->second.folder != entry.folder) {
        ADD_FAILURE() << path << " was changed (" << it->second.content.size() << " bytes, "
                      << entry.content.size() << " before)";
      }
    }
    for (const auto& [path, entry] : now) {
      if (before.count(path) || target_paths.count(path)) continue;
      if (entry.folder && target_folders.count(path)) continue;  // made for a target
      // The run's private files: downloads, staged copies, old versions kept while it commits,
      // and the commit's journal.
      if (!entry.folder && (EndsWith(path, ".tmp") || path == "Settings/commit.journal")) {
        if (temporaries) temporaries->push_back(path);
        continue;
      }
      ADD_FAILURE() << path << " is new in the application folder";
    }
    return states;
  }

  Tree before;
  TempFolder app;
};

// --- the window's start-up and one press of Update ---------------------------------------------

struct RunOutcome {
  bool found = false;                           // the check left something to install
  bool ran = false;                             // Update was pressed
  std::string pane;                             // text pane at the end
  std::string error;                            // what an exception said ("" when none came)
  std::map<std::string, std::string> statuses;  // row caption -> status at the end
  // The run's final line (what to do about files in use may follow it).
  std::string LastLine() const {
    std::string text = pane;
    const std::string advice = update::Text(update::TextId::kWhatToDoInUse, false);
    if (text.size() > advice.size() && text.compare(text.size() - advice.size(), advice.size(),
                                                    advice) == 0)
      text.resize(text.size() - advice.size() - 1);
    return text.substr(text.rfind('\n') + 1);
  }
};

// Limits of the runs: short enough that a dead server costs a test little.
inline update::TransferLimits RunLimits() {
  update::TransferLimits limits = update::testing_support::TestLimits();
  limits.text_timeout = std::chrono::seconds(10);
  return limits;
}

// An engine for the application folder as the program makes one: servers from the settings
// file, the restart script never started.
inline std::unique_ptr<update::Engine> WindowEngine(
    RecordingSink& view, const std::string& app_dir,
    const update::TransferLimits& limits = RunLimits(),
    std::chrono::milliseconds mirror_wait = std::chrono::milliseconds(3000)) {
  update::EngineConfig config;
  config.app_dir = app_dir;
  config.exe_path = app_dir + "autoupdater";
  config.server = update::ReadServerSettings(app_dir);
  config.limits = limits;
  config.mirror_wait = mirror_wait;
  config.start_script = [](const std::string&, const std::string&) {};
  return std::make_unique<update::Engine>(view, std::move(config));
}

// What the window does when it opens (mirror race, settings, remembered version, clean-up of
// temporary files, first check), then, when the check found files, one press of Update.
inline RunOutcome RunLikeTheWindow(update::Engine& engine, RecordingSink& view,
                                   bool press_update = true) {
  RunOutcome outcome;
  try {
    engine.SelectMirror();
    engine.SetSettings(std::make_unique<update::Settings>(engine.config().app_dir));
    engine.RestoreVersion();
    engine.FinishInterruptedCommit();
    // The top folder's ".tmp" files go before the check.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(engine.config().app_dir, error))
      if (entry.is_regular_file(error) && entry.path().extension() == ".tmp")
        fs::remove(entry.path(), error);
    outcome.found = engine.CheckUpdate();
    if (outcome.found && press_update) {
      outcome.ran = true;
      engine.RunUpdate();
    }
  } catch (const std::exception& e) {
    outcome.error = e.what();
  }
  outcome.pane = view.text;
  for (const auto& row : view.rows) outcome.statuses[row.caption] = row.status;
  return outcome;
}

// --- the runner program -----------------------------------------------------------------------

// A runner process started on an application folder, its output read through a pipe.
class RunnerProcess {
 public:
  RunnerProcess(const std::string& exe, const std::vector<std::string>& args) {
    std::vector<std::string> all{exe};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec: this process has other threads.
      ::dup2(out[1], 1);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_fd_ = out[0];
  }
  ~RunnerProcess() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (out_fd_ >= 0) ::close(out_fd_);
  }
  RunnerProcess(const RunnerProcess&) = delete;
  RunnerProcess& operator=(const RunnerProcess&) = delete;

  void Kill() { ::kill(pid_, SIGKILL); }

  // Waits for the end (killing the process after `limit`), keeping its output.
  void Wait(std::chrono::milliseconds limit = std::chrono::minutes(2)) {
    if (status_ >= 0) return;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ADD_FAILURE() << "the runner did not end within " << limit.count() << " ms";
        ::kill(pid_, SIGKILL);
        break;
      }
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100))) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      output_.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = status;
  }
  bool Killed() const { return WIFSIGNALED(status_) && WTERMSIG(status_) == SIGKILL; }
  int ExitCode() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  const std::string& Output() const { return output_; }
  // One "key=value" line of the output ("" when missing).
  std::string Value(const std::string& key) const {
    std::istringstream lines(output_);
    std::string line;
    while (std::getline(lines, line))
      if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return {};
  }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int status_ = -1;
  std::string output_;
};

}  // namespace reliability
