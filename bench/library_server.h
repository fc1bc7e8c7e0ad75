// bench/library_server.h: the transfer benchmarks' files on the tests' local HTTP server.
#pragma once

#include <algorithm>
#include <string>

#include "corpus.h"
#include "tests/support/test_server.h"

namespace bench {

// Serves /<n>m: n MiB of library bytes repeated, generated as they are sent.
class Server {
 public:
  Server() {
    static const codecs::Bytes sample = bench::ReadFile(bench::LargeLibrary(), 4u << 20);
    server_.On(R"(/(\d+)m)", [](const httplib::Request& request, httplib::Response& response) {
      const std::size_t total = std::stoul(request.matches[1]) << 20;
      response.set_content_provider(
          total, "application/octet-stream",
          [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            const std::size_t at = offset % sample.size();
            const std::size_t n = std::min({length, sample.size() - at, std::size_t{1} << 18});
            return sink.write(reinterpret_cast<const char*>(sample.data()) + at, n);
          });
    });
    server_.Start();
  }
  std::string Url(int mib) const { return server_.Url("/" + std::to_string(mib) + "m"); }

 private:
  support::TestServer server_;
};

}  // namespace bench
