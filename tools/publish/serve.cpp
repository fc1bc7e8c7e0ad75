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

namespace fs = std::filesystem;

// True when the file that the mount point would serve for `url_path` (already decoded) lies,
// after every link is resolved, inside `root`, the mirror's real path. A link in the mirror may
// point anywhere on the machine; only the mirror's own files are served.
bool ServesFromInside(const fs::path& root, const std::string& url_path) {
  std::string relative = url_path;
  // The mount point answers a folder's URL with its index.html.
  if (relative.empty() || relative.back() == '/') relative += "index.html";
  std::error_code ec;
  const fs::path real = fs::canonical(root / fs::path(relative).relative_path(), ec);
  if (ec) return false;  // missing: the mount point has nothing to serve either
  const fs::path inside = real.lexically_relative(root);
  return !inside.empty() && *inside.begin() != "..";
}

}  // namespace

void Serve(const ServeOptions& options) {
  if (!fs::is_directory(options.mirror))
    throw tools::UsageError("MIRROR_DIR is not a folder: " + options.mirror);
  const fs::path root = fs::canonical(options.mirror);
  httplib::Server server;
  if (!server.set_mount_point("/", root.string()))
    throw std::runtime_error("cannot serve " + options.mirror);
  // Runs before the mount point: a file it may not serve gets the answer of a missing one.
  server.set_pre_routing_handler(
      [root](const httplib::Request& request, httplib::Response& response) {
        if (request.method != "GET" && request.method != "HEAD")
          return httplib::Server::HandlerResponse::Unhandled;
        if (ServesFromInside(root, request.path))
          return httplib::Server::HandlerResponse::Unhandled;
        response.status = 404;
        return httplib::Server::HandlerResponse::Handled;
      });
  // The method and the path are the client's text, escaped before they reach the terminal.
  if (!options.quiet)
    server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
      std::fprintf(stderr, "%s %s %d\n", tools::TerminalText(request.method).c_str(),
                   tools::TerminalText(request.path).c_str(), response.status);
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
