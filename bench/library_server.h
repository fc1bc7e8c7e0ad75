// bench/library_server.h: a local HTTP server for the transfer benchmarks.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "corpus.h"

namespace bench {

// Serves /<n>m: n MiB of library bytes repeated, generated as they are sent.
class Server {
 public:
  Server() {
    static const codecs::Bytes sample = bench::ReadFile(bench::LargeLibrary(), 4u << 20);
    server_.Get(R"(/(\d+)m)", [](const httplib::Request& request, httplib::Response& response) {
      const std::size_t total = std::stoul(request.matches[1]) << 20;
      response.set_content_provider(
          total, "application/octet-stream",
          [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            const std::size_t at = offset % sample.size();
            const std::size_t n = std::min({length, sample.size() - at, std::size_t{1} << 18});
            return sink.write(reinterpret_cast<const char*>(sample.data()) + at, n);
          });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    server_.stop();
    thread_.join();
  }
  std::string Url(int mib) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(mib) + "m";
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace bench
