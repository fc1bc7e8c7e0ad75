// tests/support/caching_proxy.h: a cache in front of a mirror that never forgets, as a CDN with
// the usual rule ("cache everything, except updater.xml") behaves towards bodies: the first
// request for a path goes to the origin, and every later one is answered with what came back
// then, for ever, whatever the origin holds now. Caches chain: one's origin may be another.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "tests/support/test_server.h"

namespace support {

class CachingProxy {
 public:
  // Which paths go to the origin on every request (their validators passed along, a 304
  // passed back); every other path is kept for ever once the origin answered it with 200.
  using PassesThrough = std::function<bool(const std::string& path)>;
  // The usual rule: the manifest and its signature are asked for every time.
  static bool ManifestPassesThrough(const std::string& path) {
    return path.ends_with("/updater.xml") || path.ends_with("/updater.xml.sig");
  }
  // A cache that keeps the manifest too, as a CDN whose rule the publisher got wrong does.
  static bool NothingPassesThrough(const std::string&) { return false; }

  // `origin_port`: the server on 127.0.0.1 behind this cache.
  explicit CachingProxy(int origin_port, PassesThrough passes = ManifestPassesThrough)
      : origin_port_(origin_port), passes_(std::move(passes)) {
    server_.Intercept([this](const httplib::Request& request, httplib::Response& response) {
      Answer(request, response);
      return true;
    });
  }

  void Start() { server_.Start(); }
  std::string Url(const std::string& path = "/") const { return server_.Url(path); }
  int Port() const {
    const std::string url = server_.Url("");
    return std::stoi(url.substr(url.rfind(':') + 1));
  }
  // Requests for `path` that this cache sent on to its origin.
  int Forwarded(const std::string& path) {
    const std::lock_guard lock(mutex_);
    return forwarded_[path];
  }
  // Whether it keeps an answer for `path`.
  bool Holds(const std::string& path) {
    const std::lock_guard lock(mutex_);
    return kept_.count(path) > 0;
  }

 private:
  struct Kept {
    std::string body, etag, last_modified, cache_control, content_type;
  };

  // Always a GET at the origin, as caches turn a HEAD they cannot answer into one; the answer
  // to a HEAD keeps the body's Content-Length and drops the body.
  httplib::Result Fetch(const std::string& path, const httplib::Headers& headers) {
    {
      const std::lock_guard lock(mutex_);
      ++forwarded_[path];
    }
    httplib::Client origin("127.0.0.1", origin_port_);
    return origin.Get(path, headers);
  }

  static void Send(const Kept& kept, int status, httplib::Response& response) {
    response.status = status;
    if (!kept.etag.empty()) response.set_header("ETag", kept.etag);
    if (!kept.last_modified.empty()) response.set_header("Last-Modified", kept.last_modified);
    if (!kept.cache_control.empty()) response.set_header("Cache-Control", kept.cache_control);
    if (status == 200)
      response.set_content(
          kept.body, kept.content_type.empty() ? "application/octet-stream" : kept.content_type);
  }

  static Kept KeptOf(const httplib::Response& answer) {
    return {answer.body, answer.get_header_value("ETag"), answer.get_header_value("Last-Modified"),
            answer.get_header_value("Cache-Control"), answer.get_header_value("Content-Type")};
  }

  void Answer(const httplib::Request& request, httplib::Response& response) {
    if (request.method != "GET" && request.method != "HEAD") {
      response.status = 405;
      return;
    }
    const std::string& path = request.path;
    if (passes_(path)) {
      httplib::Headers headers;
      for (const char* name : {"If-None-Match", "If-Modified-Since"})
        if (request.has_header(name)) headers.emplace(name, request.get_header_value(name));
      const auto answer = Fetch(path, headers);
      if (!answer) {
        response.status = 502;
        return;
      }
      if (answer->status == 200 || answer->status == 304) {
        Send(KeptOf(*answer), answer->status, response);
      } else {
        response.status = answer->status;
      }
      return;
    }
    Kept kept;
    bool held = false;
    {
      const std::lock_guard lock(mutex_);
      if (const auto it = kept_.find(path); it != kept_.end()) {
        kept = it->second;
        held = true;
      }
    }
    if (!held) {
      const auto answer = Fetch(path, {});
      if (!answer) {
        response.status = 502;
        return;
      }
      if (answer->status != 200) {
        response.status = answer->status;
        return;
      }
      kept = KeptOf(*answer);
      const std::lock_guard lock(mutex_);
      kept_.emplace(path, kept);
    }
    const bool unchanged =
        !kept.etag.empty() && request.get_header_value("If-None-Match") == kept.etag;
    Send(kept, unchanged ? 304 : 200, response);
  }

  TestServer server_;
  int origin_port_;
  PassesThrough passes_;
  std::mutex mutex_;
  std::map<std::string, Kept> kept_;
  std::map<std::string, int> forwarded_;
};

}  // namespace support
