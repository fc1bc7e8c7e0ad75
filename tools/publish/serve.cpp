// autoupdater-publish serve: the mirror folder over HTTP on 127.0.0.1, for trying things out.
// Production mirrors are any static web server; this one only has to answer like one: HEAD
// with the Content-Length of the file, GET with its bytes, no redirects; and with the cache
// rules a mirror should give: bodies under a _files/ folder are named by their content and
// never change, so caches may keep them for ever; the manifest and its signature are asked
// for again every time, cheaply through their ETag. The publisher's own store (_history/,
// _files/.named) is not served.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <sys/stat.h>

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

// A strong ETag for the file: its size, its change time to the nanosecond and its inode, so
// that any new content (written in place or renamed over it) gets a new one. Empty when the
// file cannot be looked at.
std::string EtagOf(const fs::path& root, const std::string& url_path) {
  const fs::path file = root / fs::path(url_path).relative_path();
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  char text[80];
  std::snprintf(text, sizeof text, "\"%llx-%llx.%lx-%llx\"",
                static_cast<unsigned long long>(info.st_size),
                static_cast<unsigned long long>(info.st_mtim.tv_sec),
                static_cast<long>(info.st_mtim.tv_nsec),
                static_cast<unsigned long long>(info.st_ino));
  return text;
}

// What caches may do with the file at `url_path`: keep a content-named body for ever, and ask
// again about anything else (the manifest, its signature, a file of the earlier layout).
std::string CacheControlOf(const std::string& url_path) {
  const std::string name = fs::path(url_path).filename().string();
  if (name == "updater.xml" || name == "updater.xml.sig") return kManifestCacheControl;
  if (url_path.find("/_files/") != std::string::npos) return kBodyCacheControl;
  return kManifestCacheControl;
}

// True for what only the publisher's store uses and no client ever fetches: the earlier
// versions patches are made from, and the record of when each body was last named.
bool StoreOnly(const std::string& url_path) {
  return url_path.find("/_history/") != std::string::npos ||
         url_path.ends_with(std::string("/") + kFilesFolder + kNamedRecord);
}

// Whether an If-None-Match value names `etag` ("*" or a list of tags, weak ones compared by
// their opaque part as the weak comparison does).
bool NoneMatchNames(const std::string& header, const std::string& etag) {
  if (header.find('*') != std::string::npos && header.find_first_not_of(" *") == std::string::npos)
    return true;
  std::size_t at = 0;
  while ((at = header.find(etag, at)) != std::string::npos) {
    const std::size_t end = at + etag.size();
    const bool starts = at == 0 || header[at - 1] == ' ' || header[at - 1] == ',' ||
                        (at >= 2 && header.compare(at - 2, 2, "W/") == 0);
    const bool ends = end == header.size() || header[end] == ' ' || header[end] == ',';
    if (starts && ends) return true;
    at = end;
  }
  return false;
}

void AddCacheHeaders(const std::string& url_path, const std::string& etag,
                     httplib::Response& response) {
  if (!etag.empty()) response.set_header("ETag", etag);
  if (const std::string rule = CacheControlOf(url_path); !rule.empty())
    response.set_header("Cache-Control", rule);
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
        if (!ServesFromInside(root, request.path) || StoreOnly(request.path)) {
          response.status = 404;
          return httplib::Server::HandlerResponse::Handled;
        }
        // A cache or a client that holds this very file is told so, without the body.
        const std::string etag = EtagOf(root, request.path);
        if (!etag.empty() && request.has_header("If-None-Match") &&
            NoneMatchNames(request.get_header_value("If-None-Match"), etag)) {
          response.status = 304;
          AddCacheHeaders(request.path, etag, response);
          return httplib::Server::HandlerResponse::Handled;
        }
        // Kept on the answer the mount point gives, HEAD's included.
        if (!etag.empty()) AddCacheHeaders(request.path, etag, response);
        return httplib::Server::HandlerResponse::Unhandled;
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
