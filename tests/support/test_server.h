// tests/support/test_server.h: the one local HTTP server of the tests and benchmarks, with the
// hooks their faults need (a handler of one's own, request counts, the last headers, keep-alive limits),
// and a slow file that honours Range.
#pragma once

#include <httplib.h>
#ifdef _WIN32
// The library brings <windows.h>, whose macros of these names would rename the platform
// layer's functions in whatever code follows.
#undef DeleteFile
#undef ReplaceFile
#endif

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace support {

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
  // Serves the files below `folder` as a static web server would (GET and HEAD), where no
  // other handler takes the path.
  void ServeFolder(const std::string& folder) { server_.set_mount_point("/", folder); }
  // Sees every request first: returns true when it answered it itself (a fault), false to let
  // the server go on as usual.
  void Intercept(std::function<bool(const httplib::Request&, httplib::Response&)> answer) {
    server_.set_pre_routing_handler(
        [this, answer = std::move(answer)](const httplib::Request& request,
                                           httplib::Response& response) {
          Count(request);
          return answer(request, response) ? httplib::Server::HandlerResponse::Handled
                                            : httplib::Server::HandlerResponse::Unhandled;
        });
  }
  void Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the test server found no free port");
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
  // False: a server that knows nothing of ranges and always sends the whole file with 200.
  bool honour_ranges = true;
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
      if (!honour_ranges || (!range.empty() && request.get_header_value("If-Range") != etag))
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

}  // namespace support
