// autoupdater-publish serve: the mirror folder over HTTP on 127.0.0.1, for trying things out.
// Production mirrors are any static web server; this one only has to answer like one: HEAD
// with the Content-Length of the file, GET with its bytes, no redirects.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "commands.h"

namespace publish {
namespace {

std::atomic<bool> g_stop{false};

extern "C" void OnStopSignal(int) { g_stop = true; }

}  // namespace

void Serve(const ServeOptions& options) {
  namespace fs = std::filesystem;
  if (!fs::is_directory(options.mirror))
    throw tools::UsageError("MIRROR_DIR is not a folder: " + options.mirror);
  httplib::Server server;
  if (!server.set_mount_point("/", fs::absolute(options.mirror).string()))
    throw std::runtime_error("cannot serve " + options.mirror);
  if (!options.quiet)
    server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
      std::fprintf(stderr, "%s %s %d\n", request.method.c_str(), request.path.c_str(),
                   response.status);
    });
  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port < 0)
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options.port));

  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  std::printf("http://127.0.0.1:%d/\n", port);
  std::fflush(stdout);
  std::jthread stopper([&server](std::stop_token token) {
    while (!g_stop && !token.stop_requested())
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.stop();
  });
  server.listen_after_bind();
}

}  // namespace publish
