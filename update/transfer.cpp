#include <curl/curl.h>
#include <curl/header.h>
#ifdef _WIN32
// libcurl's header brings <windows.h>, whose macros of these names would rename the platform
// layer's functions below.
#undef DeleteFile
#undef ReplaceFile
#endif
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/platform.h"
#include "text/text.h"
#include "update/transfer_part.h"
#include "update/update.h"

namespace update {

struct ConnectionCache::Impl {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->mutexes[static_cast<std::size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->mutexes[static_cast<std::size_t>(data)].unlock();
  }
};

namespace {

struct CurlEasyCleanup {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;

void InitCurlOnce() {
  // Never cleaned up: probe threads may still be inside a transfer while the process ends.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where a GET body goes while it arrives: a private file beside the target (renamed over it
// once complete), or memory for a text, which has an upper bound.
struct Sink {
  std::unique_ptr<platform::FileStream> file;
  std::string* text = nullptr;
  bool keep_text = true;
  std::int64_t max_text_bytes = 0;
  std::int64_t keep_text_bytes = 0;  // TransferEvents::keep_text_bytes
  std::int64_t max_file_bytes = 0;  // a file body stops here
  std::unique_ptr<Sha256Stream> digest;  // of a file body, when one is expected
  uLong crc = ::crc32(0, nullptr, 0);        // of a file body, so nobody reads it again for it
  std::int64_t received = 0;
  bool failed = false;  // a write failed or the text grew too large
  std::string why;      // what stopped the body, for the log
  // Resuming a kept part: the bytes already in the file, and the handle whose answer tells
  // whether the server sent the rest (206) or the whole file again (200).
  std::int64_t offset = 0;
  CURL* handle = nullptr;
  bool answer_seen = false;
};

std::size_t WriteBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  const std::size_t n = size * count;
  try {
    if (sink.file) {
      if (sink.offset > 0 && !sink.answer_seen) {
        sink.answer_seen = true;
        long status = 0;
        curl_easy_getinfo(sink.handle, CURLINFO_RESPONSE_CODE, &status);
        if (status != 206) {
          // The server sends the whole file (no ranges, or the file changed): start afresh.
          sink.file->SetSize(0);
          sink.file->Seek(0, platform::SeekOrigin::kBegin);
          sink.offset = 0;
          sink.crc = ::crc32(0, nullptr, 0);
          if (sink.digest) sink.digest = std::make_unique<Sha256Stream>();
        }
      }
      if (sink.offset + sink.received + static_cast<std::int64_t>(n) > sink.max_file_bytes) {
        sink.failed = true;
        sink.why = "body longer than announced (more than " +
                   std::to_string(sink.max_file_bytes) + " bytes)";
        return 0;
      }
      errno = 0;  // so that a failed write's cause can be told from an older one
      sink.file->WriteBuffer(data, static_cast<std::int64_t>(n));
      if (sink.digest) sink.digest->Update({reinterpret_cast<const std::uint8_t*>(data), n});
      sink.crc = ::crc32(sink.crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(n));
    } else {
      if (sink.received + static_cast<std::int64_t>(n) > sink.max_text_bytes) {
        sink.failed = true;
        sink.why = "body larger than the text limit";
        return 0;
      }
      if (sink.keep_text && sink.keep_text_bytes > 0 &&
          sink.received + static_cast<std::int64_t>(n) > sink.keep_text_bytes) {
        sink.keep_text = false;
        std::string().swap(*sink.text);
      }
      if (sink.keep_text) {
        // Growing by doubling would copy a body near the limit into a buffer of twice the
        // limit; past the announced length the buffer grows once, to the limit.
        if (sink.text->size() + n > sink.text->capacity())
          sink.text->reserve(static_cast<std::size_t>(
              sink.keep_text_bytes > 0 ? std::min(sink.keep_text_bytes, sink.max_text_bytes)
                                       : sink.max_text_bytes));
        sink.text->append(data, n);
      }
    }
  } catch (const std::exception& e) {
    // The disk's word (a full disk, say) rather than libcurl's "Failure writing output".
    const int cause = errno;
    sink.failed = true;
    sink.why = std::string("cannot store the body: ") + e.what();
    if (cause != 0) sink.why += std::string(" (") + std::strerror(cause) + ")";
    return 0;  // ends the transfer with a write error
  } catch (...) {
    sink.failed = true;
    return 0;
  }
  sink.received += static_cast<std::int64_t>(n);
  return n;
}

// Moves the body's file `file`, open under `temporary`, to the part's name of `file_name` with
// the note `note` beside it, private to this user; `temporary` then names the part. The note
// goes first: a part without its note is never continued, and a note without its part is
// dropped. False, with nothing of the part left and `file` still under `temporary`, when the
// names cannot be taken (the body then goes on as before and is kept only when torn down).
bool BodyIntoPart(platform::FileStream& file, std::string& temporary, const std::string& file_name,
                  const parts::PartNote& note) {
  if (parts::ParseNote(parts::NoteText(note)) != note) return false;
  try {
    file.SetMode(0600);
    platform::WriteNewFile(parts::NotePath(file_name), parts::NoteText(note), 0600, true);
  } catch (const std::exception&) {
    platform::DeleteFile(parts::NotePath(file_name));
    return false;
  }
  // Replaces nothing: whatever another process put under the part's name keeps it.
  if (!platform::RenameFile(temporary, parts::PartPath(file_name))) {
    platform::DeleteFile(parts::NotePath(file_name));
    return false;
  }
  temporary = parts::PartPath(file_name);
  return true;
}

struct Progress {
  const TransferEvents* events = nullptr;
  const Sink* sink = nullptr;  // a resumed body counts from the bytes already kept
  bool head = false;           // the HEAD: no body, only the question whether to go on
  // A text's GET whose first body byte has not come by then is given up (`late` tells).
  std::optional<std::chrono::steady_clock::time_point> first_byte_by = std::nullopt;
  bool late = false;
};

// How often a transfer whose owner can stop it asks whether to go on while nothing arrives.
constexpr int kStopPollMs = 50;

// Runs one request. With a stop flag, through a multi handle rather than curl_easy_perform:
// libcurl's progress callback comes only once a second while a server sends nothing (a stalled
// HEAD), and Cancel or closing the window must not wait that long.
CURLcode Perform(CURL* h, const TransferEvents& events) {
  if (!events.keep_going) return curl_easy_perform(h);
  CURLM* multi = curl_multi_init();
  if (!multi) return curl_easy_perform(h);
  if (curl_multi_add_handle(multi, h) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return curl_easy_perform(h);
  }
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  for (bool done = false; !done;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      result = message->data.result;
      done = true;
    }
    if (done) break;
    bool go_on = false;
    try {
      go_on = events.keep_going();
    } catch (...) {
    }
    if (!go_on) break;
    curl_multi_poll(multi, nullptr, 0, kStopPollMs, nullptr);
  }
  curl_multi_remove_handle(multi, h);
  curl_multi_cleanup(multi);
  return result;
}

int OnProgress(void* user, curl_off_t /*dltotal*/, curl_off_t dlnow, curl_off_t /*ultotal*/,
               curl_off_t /*ulnow*/) {
  auto& progress = *static_cast<Progress*>(user);
  try {
    if (progress.events->keep_going && !progress.events->keep_going()) return 1;
    if (progress.head) return 0;
    if (progress.first_byte_by && dlnow == 0 &&
        std::chrono::steady_clock::now() > *progress.first_byte_by) {
      progress.late = true;
      return 1;
    }
    const std::int64_t before = progress.sink ? progress.sink->offset : 0;
    if (progress.events->work &&
        !progress.events->work(before + static_cast<std::int64_t>(dlnow)))
      return 1;  // aborts the transfer
  } catch (...) {
    return 1;  // nothing may unwind through the HTTP library
  }
  return 0;
}

void Configure(CURL* handle, const std::string& url, const TransferLimits& limits,
               char* error_buffer) {
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);  // probe threads run transfers too
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(limits.connect_timeout).count()));
  // A server that stops sending would otherwise hold a check (and a program waiting for
  // check-only mode's exit code) for ever.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout.count()));
  // A firewall rule against empty agents must not block us, and a mirror's log can tell its
  // updaters' traffic apart.
  static const std::string agent = UserAgent();
  curl_easy_setopt(handle, CURLOPT_USERAGENT, agent.c_str());
  if (!limits.ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, limits.ca_file.c_str());
  if (!limits.ca_path.empty()) curl_easy_setopt(handle, CURLOPT_CAPATH, limits.ca_path.c_str());
  if (limits.connections)
    if (CURLSH* share = limits.connections->impl().share)
      curl_easy_setopt(handle, CURLOPT_SHARE, share);
}

// Time left until `deadline` for CURLOPT_TIMEOUT_MS, at least 1 ms (0 would mean no limit).
long MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<long>(std::max<std::int64_t>(left.count(), 1));
}

std::mutex& LogMutex() {
  static auto* mutex = new std::mutex;  // outlives static destruction, for probe threads
  return *mutex;
}

struct LogLine {
  std::string url;
  long head_status = 0;
  std::int64_t content_length = -1;
  std::int64_t received = 0;
  std::int64_t result = 0;
  std::string error;
  double seconds = -1;  // how long the transfer took; < 0 for a note that is no transfer
};

// "1.5 MB/s": bytes per second in a unit a person reads.
std::string Rate(double bytes, double seconds) {
  const double rate = seconds > 0 ? bytes / seconds : 0;
  char text[32];
  if (rate >= 1e6)
    std::snprintf(text, sizeof text, "%.1f MB/s", rate / 1e6);
  else if (rate >= 1e3)
    std::snprintf(text, sizeof text, "%.1f kB/s", rate / 1e3);
  else
    std::snprintf(text, sizeof text, "%.0f B/s", rate);
  return text;
}

// The URL without any "user:password@" part: the log is a plain file others may read.
std::string WithoutCredentials(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const auto host = scheme + 3;
  const auto path = url.find('/', host);
  const auto at = url.rfind('@', path == std::string::npos ? url.size() : path);
  if (at == std::string::npos || at < host) return url;
  return url.substr(0, host) + url.substr(at + 1);
}

// Longest line of the transfer log, its line end included.
constexpr std::size_t kMaxLogLineBytes = 4096;

void AppendLog(const std::string& log_file, std::int64_t max_bytes, const LogLine& line) {
  if (log_file.empty()) return;
  try {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    utc = text::UtcCalendar(now).value_or(std::tm{});
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string text = std::string(stamp) + " " + WithoutCredentials(line.url);
    if (line.seconds >= 0) {
      char timing[64];
      std::snprintf(timing, sizeof timing, " time %.3f s", line.seconds);
      text += " HEAD " + std::to_string(line.head_status) + " Content-Length " +
              std::to_string(line.content_length) + " received " +
              std::to_string(line.received) + " result " + std::to_string(line.result) + timing +
              " rate " + Rate(static_cast<double>(line.received), line.seconds);
      if (!line.error.empty()) text += " error: " + line.error;
    } else {
      text += " " + line.error;
    }
    // The size bound is checked before a line goes in, so a line must be short itself: a
    // mirror's URL or error text of megabytes would otherwise go in whole.
    if (text.size() >= kMaxLogLineBytes) {
      const std::string mark = " [line cut from " + std::to_string(text.size()) + " bytes]";
      std::size_t keep = kMaxLogLineBytes - 1 - mark.size();
      // Never half a UTF-8 character: back to the start of the one the cut would split.
      while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
      text.resize(keep);
      text += mark;
    }
    // The log is plain text others may read in a terminal: nothing from outside may forge a
    // line or send escape sequences.
    for (char& c : text)
      if (IsControlCharacter(c)) c = '?';
    text += '\n';
    const std::lock_guard lock(LogMutex());
    // One previous file is kept, so a diagnosis sees the last transfers without the log
    // growing for ever. The name comes from a settings file and may lie in a folder others can
    // write: a link or another user's file under it gets nothing.
    platform::AppendToOwnFile(log_file, text,
                              max_bytes > 0 ? static_cast<std::uint64_t>(max_bytes) : 0);
  } catch (...) {
    // The log is a diagnosis aid; it never decides a transfer.
  }
}

struct CurlSlistFree {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistFree>;

// The value of header `name` of the last answer, "" when it had none.
std::string Header(CURL* handle, const char* name) {
  curl_header* header = nullptr;
  if (curl_easy_header(handle, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || !header)
    return {};
  return header->value ? header->value : "";
}

std::int64_t Fetch(const std::string& url, const std::string& file_name, std::string& text,
                   const TransferLimits& limits, const TransferEvents& events, LogLine& log,
                   TransferResponse& response) {
  InitCurlOnce();
  char error_buffer[CURL_ERROR_SIZE] = {};
  CurlEasy handle(curl_easy_init());
  if (!handle) {
    log.error = "cannot create a transfer";
    return 0;
  }
  CURL* h = handle.get();
  Configure(h, url, limits, error_buffer);
  // A text's HEAD and GET share one time limit.
  const bool into_text = file_name.empty();
  const auto text_deadline = std::chrono::steady_clock::now() + limits.text_timeout;
  if (into_text) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, MillisecondsUntil(text_deadline));

  CurlSlist conditions;
  const auto add = [&](const std::string& line) {
    if (curl_slist* more = curl_slist_append(conditions.get(), line.c_str())) {
      conditions.release();
      conditions.reset(more);
    }
  };
  if (!events.if_none_match.empty()) add("If-None-Match: " + events.if_none_match);
  if (!events.if_modified_since.empty()) add("If-Modified-Since: " + events.if_modified_since);
  const bool conditional = static_cast<bool>(conditions);
  // A cache on the way answers from the server, not from what it holds.
  if (events.revalidate) {
    add("Cache-Control: no-cache");
    add("Pragma: no-cache");
  }
  if (conditions) curl_easy_setopt(h, CURLOPT_HTTPHEADER, conditions.get());

  // A HEAD that stalls must still end when its owner stops.
  Progress head_progress{&events, nullptr, true};
  if (events.keep_going) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &head_progress);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  // A mirror that accepts and never answers is given up after the first-byte limit rather than
  // the stall limit: for the manifest the next mirror is worth more than a minute's patience.
  // A HEAD carries nothing but the answer's head, so its whole time is the wait for that.
  const auto first_byte_deadline = std::chrono::steady_clock::now() + limits.first_byte_timeout;
  const bool first_byte_limited = into_text && first_byte_deadline < text_deadline;
  if (first_byte_limited)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, MillisecondsUntil(first_byte_deadline));
  curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  CURLcode code = Perform(h, events);
  if (code != CURLE_OK) {
    log.error = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    if (first_byte_limited && code == CURLE_OPERATION_TIMEDOUT)
      log.error = "no answer within " + std::to_string(limits.first_byte_timeout.count()) +
                  " s (" + log.error + ")";
    return 0;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &log.head_status);
  if (log.head_status == 304 && conditional) {
    response.not_modified = true;
    log.error = "not modified";
    return 0;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  log.content_length = static_cast<std::int64_t>(length);
  if (log.head_status != 200) {
    log.error = "HEAD status " + std::to_string(log.head_status);
    return 0;
  }
  if (length <= 0) {
    log.error = length < 0 ? "HEAD without Content-Length" : "HEAD with Content-Length 0";
    return 0;
  }

  Sink sink;
  sink.handle = h;
  std::string temporary;
  bool in_part = false;  // `temporary` is the part's own name, its note in place
  int final_mode = -1;   // what the finished file gets, kept while the part is private
  const std::string validator =
      parts::RangeValidator(Header(h, "ETag"), Header(h, "Last-Modified"));
  const bool resumable = !file_name.empty() && !events.resume_key.empty() &&
                         !validator.empty() && !HasControlCharacters(validator);
  const parts::PartNote part_note{events.resume_key, static_cast<std::int64_t>(length),
                                  validator};
  if (!file_name.empty()) {
    try {
      temporary = platform::CreateUniqueFile(file_name, ".tmp");
      sink.max_file_bytes = static_cast<std::int64_t>(length);
      if (events.size_limit > 0 && events.size_limit < sink.max_file_bytes)
        sink.max_file_bytes = events.size_limit;
      if (!events.body_sha256.empty()) sink.digest = std::make_unique<Sha256Stream>();
      // A part of this very file, as this server last described it, is continued; a part of
      // anything else, or anything but a file of ours under a part's name, goes.
      if (resumable)
        sink.file = parts::TakePart(file_name, part_note, temporary);
      else
        parts::DropPart(file_name);
      if (sink.file) {
        sink.offset = sink.file->Size();
        std::array<char, 65536> buffer;
        for (;;) {
          const std::int64_t n =
              sink.file->Read(buffer.data(), static_cast<std::int64_t>(buffer.size()));
          if (n <= 0) break;
          if (sink.digest)
            sink.digest->Update({reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                 static_cast<std::size_t>(n)});
          sink.crc = ::crc32(sink.crc, reinterpret_cast<const Bytef*>(buffer.data()),
                             static_cast<uInt>(n));
        }
        sink.file->Seek(0, platform::SeekOrigin::kEnd);
        const std::string range = std::to_string(sink.offset) + "-";
        curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
        add("If-Range: " + validator);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, conditions.get());
      } else {
        sink.file = std::make_unique<platform::FileStream>(temporary, platform::fmOpenReadWrite);
      }
      if (resumable) {
        // The body goes straight into the part, its note written before the first byte: a
        // kill, a crash or a power cut keeps what arrived as well as a cancel does.
        final_mode = platform::FileMode(temporary);
        in_part = BodyIntoPart(*sink.file, temporary, file_name, part_note);
      }
    } catch (const std::exception& e) {
      sink.file.reset();
      if (in_part) parts::DropPart(file_name);
      if (!temporary.empty()) platform::DeleteFile(temporary);
      log.error = e.what();
      return 0;
    }
  } else {
    sink.text = &text;
    sink.keep_text = events.keep_text;
    sink.keep_text_bytes = events.keep_text_bytes;
    sink.max_text_bytes = limits.max_text_bytes;
    const std::int64_t kept_at_most =
        events.keep_text_bytes > 0 ? std::min(events.keep_text_bytes, limits.max_text_bytes)
                                   : limits.max_text_bytes;
    if (sink.keep_text)
      text.reserve(static_cast<std::size_t>(std::min<std::int64_t>(length, kept_at_most)));
  }
  // Whatever happens from here on, a body that is not put in place leaves no file, except a
  // part worth continuing (see keep_part).
  struct Discard {
    std::string& path;
    Sink& sink;
    const std::string& file_name;
    const parts::PartNote& note;
    const bool& in_part;
    bool keep = false;  // keep the body as the part of file_name
    ~Discard() {
      if (keep && sink.file) {
        if (in_part) {
          sink.file.reset();  // already the part, with its note
          return;
        }
        parts::KeepPart(std::move(sink.file), file_name, note);
        return;
      }
      sink.file.reset();
      if (in_part && !path.empty()) platform::DeleteFile(parts::NotePath(file_name));
      if (!path.empty()) platform::DeleteFile(path);
    }
  } discard{temporary, sink, file_name, part_note, in_part};
  // A transfer that broke off or was cancelled keeps what arrived, bounded by the announced
  // length, when the server described the file well enough to ask for the rest of it.
  const auto keep_part = [&] {
    discard.keep = resumable && sink.file && sink.offset + sink.received > 0 && !sink.failed;
  };

  Progress progress{&events, &sink};
  if (into_text) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, MillisecondsUntil(text_deadline));
  // A mirror that answered the HEAD and then sends nothing for the GET is given up like one
  // that never answered: the next mirror is worth more than the stall limit's patience.
  if (into_text)
    progress.first_byte_by = std::chrono::steady_clock::now() + limits.first_byte_timeout;
  curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &progress);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (events.work_begin) events.work_begin(static_cast<std::int64_t>(length));
  code = Perform(h, events);
  if (events.work_end) events.work_end();
  log.received = sink.received;
  long get_status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &get_status);

  if (events.cancelled && events.cancelled()) {
    log.error = "cancelled";
    keep_part();
    return 0;
  }
  if (code != CURLE_OK) {
    log.error = sink.failed && !sink.why.empty() ? sink.why
                : error_buffer[0]                   ? error_buffer
                                                    : curl_easy_strerror(code);
    if (progress.late)
      log.error = "no body within " + std::to_string(limits.first_byte_timeout.count()) +
                  " s of the GET";
    keep_part();
    return 0;
  }
  if (get_status == 304 && conditional) {
    response.not_modified = true;
    log.error = "not modified";
    return 0;
  }
  if (get_status != 200 && !(get_status == 206 && sink.offset > 0)) {
    log.error = "GET status " + std::to_string(get_status);
    return 0;
  }
  if (sink.offset > 0) log.error = "resumed at byte " + std::to_string(sink.offset);
  response.etag = Header(h, "ETag");
  response.last_modified = Header(h, "Last-Modified");
  if (sink.received == 0) {
    log.error = "empty body";
    return 0;
  }
  if (sink.file) {
    // A body cut short is not the file either, whatever the server says of its end.
    if (sink.offset + sink.received != static_cast<std::int64_t>(length)) {
      log.error = "body shorter than announced (" + std::to_string(sink.offset + sink.received) +
                  " of " + std::to_string(length) + " bytes)";
      return 0;
    }
    if (sink.digest && !EqualsNoCase(sink.digest->HexDigest(), events.body_sha256)) {
      log.error = "refused: the body's SHA-256 differs from UrlSHA256";
      return 0;
    }
    // Whole and checked: no longer a part to continue. Without its note, what a kill leaves
    // from here on (an unpacking cut short, say) is never taken for a beginning.
    if (in_part) platform::DeleteFile(parts::NotePath(file_name));
    try {
      if (final_mode >= 0) sink.file->SetMode(static_cast<unsigned>(final_mode));
    } catch (const std::exception& e) {
      log.error = e.what();
      return 0;
    }
    sink.file.reset();
    response.body_crc = static_cast<std::int32_t>(static_cast<std::uint32_t>(sink.crc));
    if (!platform::RenameOver(temporary, file_name)) {
      log.error = "cannot rename the download to " + file_name;
      return 0;
    }
    temporary.clear();
  }
  return static_cast<std::int64_t>(length);
}

}  // namespace

ConnectionCache::ConnectionCache() : impl_(std::make_unique<Impl>()) {
  InitCurlOnce();
  impl_->share = curl_share_init();
  if (!impl_->share) return;  // transfers then open connections of their own
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, Impl::Lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, Impl::Unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

ConnectionCache::~ConnectionCache() {
  // Closes the cached connections; every transfer that used them has ended by now.
  if (impl_->share) curl_share_cleanup(impl_->share);
}

std::string UserAgent() { return std::string("Autoupdater/") + AUTOUPDATER_VERSION; }

void AppendTransferLog(const std::string& log_file, const std::string& url,
                       const std::string& note) {
  LogLine line;
  line.url = url;
  line.error = note;
  AppendLog(log_file, TransferLimits{}.log_max_bytes, line);
}

std::int64_t FetchUrl(const std::string& url, const std::string& file_name, std::string& text,
                      const TransferLimits& limits, const TransferEvents& events,
                      std::string* error_text, TransferResponse* response) {
  TransferResponse ignored;
  TransferResponse& answer = response ? *response : ignored;
  answer = TransferResponse{};
  text.clear();
  LogLine log;
  log.url = url;
  const auto start = std::chrono::steady_clock::now();
  try {
    log.result = Fetch(url, file_name, text, limits, events, log, answer);
  } catch (const std::exception& e) {
    log.result = 0;
    log.error = e.what();
  } catch (...) {
    log.result = 0;
    log.error = "unknown error";
  }
  if (log.result <= 0) text.clear();
  log.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  AppendLog(limits.log_file, limits.log_max_bytes, log);
  if (error_text) *error_text = log.error;
  return log.result;
}

namespace {

class CurlFetcher final : public Fetcher {
 public:
  std::int64_t Fetch(const std::string& url, const std::string& file_name, std::string& text,
                     const TransferLimits& limits, const TransferEvents& events,
                     std::string* error_text, TransferResponse* response) override {
    return FetchUrl(url, file_name, text, limits, events, error_text, response);
  }
};

}  // namespace

std::shared_ptr<Fetcher> NetworkFetcher() {
  static const std::shared_ptr<Fetcher> network = std::make_shared<CurlFetcher>();
  return network;
}

}  // namespace update
