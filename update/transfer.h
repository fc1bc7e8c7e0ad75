// update/transfer.h: the one network operation (HEAD then GET), its limits, events and log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace update {

// Open connections (and name lookups, TLS sessions) that transfers may share, so that the HEAD
// and GET of each file and the files one after another travel over the connection already open
// to a mirror. The connections close when the last owner lets go. Safe to share between
// threads.
class ConnectionCache {
 public:
  ConnectionCache();
  ~ConnectionCache();
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;
  struct Impl;
  Impl& impl() noexcept { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Limits of one transfer. The defaults are the program's; tests shorten them.
struct TransferLimits {
  std::chrono::seconds connect_timeout{30};
  // A transfer that receives nothing for this long fails.
  std::chrono::seconds stall_timeout{60};
  // A transfer into text (the manifest, its signature) whose server has not answered this long
  // after the request began (the connection included) fails, so that the next mirror is
  // asked; the stall limit stays for bodies under way.
  std::chrono::seconds first_byte_timeout{10};
  // After this long without a byte the file's row says that the server is awaited.
  std::chrono::milliseconds stall_notice{5000};
  // Bodies returned as text (the manifest) above this size fail.
  std::int64_t max_text_bytes = std::int64_t{64} << 20;
  // A transfer into text (the manifest, its signature) that has not ended after this long
  // fails, however steadily the server sends: a few bytes a second never trip the stall limit.
  // File downloads have no such limit, as a large file on a slow line may take long; Cancel
  // stops them.
  std::chrono::seconds text_timeout{120};
  // Transfer log ("" = none): one line per transfer appended. Past `log_max_bytes` the log
  // becomes log_file + ".1" (replacing the older one) and a new one starts.
  std::string log_file;
  std::int64_t log_max_bytes = std::int64_t{1} << 20;
  // HTTPS trust, as in ServerSettings.
  std::string ca_file;
  std::string ca_path;
  // Connections to reuse; none: every transfer opens its own.
  std::shared_ptr<ConnectionCache> connections;
};

// The User-Agent every request sends: "Autoupdater/<version>".
std::string UserAgent();

// Callbacks of one transfer; each may be empty. `work` returns false to abort the transfer.
struct TransferEvents {
  std::function<void(std::int64_t count_max)> work_begin;
  std::function<bool(std::int64_t count)> work;
  std::function<void()> work_end;
  // Asked at every progress point, the HEAD's included (at least once a second while a server
  // stalls): false aborts the transfer.
  std::function<bool()> keep_going;
  // Asked once the GET has returned, before anything is stored: true drops the body.
  std::function<bool()> cancelled;
  // False: a body for text is received, counted and held to the text limit, but not kept
  // (`text` stays empty), for callers that only need to know it arrived whole.
  bool keep_text = true;
  // Above 0: a text longer than this is received, counted and held to the text limit like any
  // other, but not kept (`text` ends empty), for callers that would ask again for a large one.
  std::int64_t keep_text_bytes = 0;
  // A file body must be exactly as long as the HEAD's Content-Length; the transfer stops and
  // fails as soon as it passes that, or `size_limit` when that is above 0 and smaller (the
  // manifest's Size), so an endless body cannot fill the disk.
  std::int64_t size_limit = 0;
  // Hex SHA-256 the file body must have (a signed manifest's UrlSHA256), checked on the bytes
  // as they arrive, before the file takes its name; "" for none.
  std::string body_sha256;
  // Not empty: a file body that breaks off or is cancelled is kept beside `file_name` as
  // file_name + ".part" (with a note of this key, the announced length and the server's
  // validator), and the next transfer with the same key, length and validator asks only for
  // the rest (Range with If-Range); a part of anything else is deleted. The whole file is still
  // checked as before. A server without validators gets no part kept.
  std::string resume_key;
  // Validators of a copy the caller keeps: sent as If-None-Match / If-Modified-Since, so that a
  // server whose resource has not changed answers 304 without a body. "" sends nothing.
  std::string if_none_match;
  std::string if_modified_since;
  // Asks caches on the way to pass the request to the server (Cache-Control: no-cache), for a
  // text that a cache may hold stale.
  bool revalidate = false;
};

// What a transfer learnt of the server's answer besides the body.
struct TransferResponse {
  bool not_modified = false;  // 304 to the conditional request: the caller's copy stands
  std::string etag;           // validators of what was received ("" when the server sent none)
  std::string last_modified;
  // Fingerprint (CRC-32, signed) of a file body as it arrived: taken on the stream, so a plain
  // file need not be read again for it.
  std::optional<std::int32_t> body_crc;
};

// HEAD then GET of `url` with no window behind it. Returns the HEAD's Content-Length when the
// body was received and stored (into `file_name`, put in place only when complete) or returned
// in `text` (when `file_name` is empty), else 0; `text` is empty unless the result is > 0.
// Never throws. When `limits.log_file` names a file, one line per call is appended to it.
std::int64_t FetchUrl(const std::string& url, const std::string& file_name, std::string& text,
                      const TransferLimits& limits, const TransferEvents& events,
                      std::string* error_text = nullptr, TransferResponse* response = nullptr);

// Where the engine's transfers go: the network through libcurl in the program, a fake in tests
// and the fuzz targets. A fetcher is shared by the engine and its mirror probes, so its Fetch
// must be safe to call from several threads at once.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // Does what FetchUrl does, with the same arguments, results and guarantees. Never throws.
  virtual std::int64_t Fetch(const std::string& url, const std::string& file_name,
                             std::string& text, const TransferLimits& limits,
                             const TransferEvents& events, std::string* error_text,
                             TransferResponse* response) = 0;
};
// The network: FetchUrl.
std::shared_ptr<Fetcher> NetworkFetcher();

// Appends one line about `url` to the transfer log (nothing when `log_file` is empty).
void AppendTransferLog(const std::string& log_file, const std::string& url,
                       const std::string& note);

}  // namespace update
