// tests/support/fake_fetcher.h: transfers from memory instead of the network, for tests and
// fuzz targets that need no sockets. Bodies are served by URL; the Nth call from now can fail,
// stall until its owner stops it, or serve other bytes than asked for. Progress events, Cancel,
// the size limit, unpacking through `stored` and the stream CRC-32 behave as in FetchUrl;
// validators, resuming and the served-bytes digest are not modelled. Bodies are stored through a
// FileSystem when given one, so that its faults reach downloads too.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>

#include "update/file_system.h"
#include "update/transfer.h"

namespace support {

class FakeFetcher final : public update::Fetcher {
 public:
  enum class Fault { kFail, kStall, kLie };

  void Serve(const std::string& url, std::string body) {
    const std::lock_guard lock(mutex_);
    bodies_[url] = std::move(body);
  }
  // What `url` serves ("" when nothing); Forget makes it answer 404.
  std::string Body(const std::string& url) const {
    const std::lock_guard lock(mutex_);
    const auto served = bodies_.find(url);
    return served == bodies_.end() ? std::string() : served->second;
  }
  void Forget(const std::string& url) {
    const std::lock_guard lock(mutex_);
    bodies_.erase(url);
  }
  // The `call`-th Fetch from now (1: the next one) meets `fault`; kLie serves `other`.
  void FaultOn(int call, Fault fault, std::string other = {}) {
    const std::lock_guard lock(mutex_);
    faults_[calls_ + call] = {fault, std::move(other)};
  }
  // Where file bodies are written (the machine's files unless set).
  void StoreThrough(std::shared_ptr<update::FileSystem> files) { files_ = std::move(files); }
  int Calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }
  // How often a stalled transfer has asked its owner whether to go on (every 5 ms or more).
  int StallPolls() const { return stall_polls_; }

  std::int64_t Fetch(const std::string& url, const std::string& file_name, std::string& text,
                     const update::TransferLimits& limits, const update::TransferEvents& events,
                     std::string* error_text, update::TransferResponse* response) override {
    text.clear();
    std::string body;
    std::optional<Fault> fault;
    {
      const std::lock_guard lock(mutex_);
      const int call = ++calls_;
      if (const auto f = faults_.find(call); f != faults_.end()) {
        fault = f->second.first;
        body = f->second.second;
      }
      if (fault != Fault::kLie) {
        const auto served = bodies_.find(url);
        if (served == bodies_.end()) return Failed(error_text, "HTTP 404");
        body = served->second;
      }
    }
    if (fault == Fault::kFail) return Failed(error_text, "connection reset");
    if (fault == Fault::kStall) {
      while (events.keep_going && events.keep_going()) {
        ++stall_polls_;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return Failed(error_text, "stalled");
    }
    const auto size = static_cast<std::int64_t>(body.size());
    if (file_name.empty()) {
      if (size > limits.max_text_bytes) return Failed(error_text, "too large");
      if (events.keep_text) text = body;
      return size;
    }
    if (events.size_limit > 0 && size > events.size_limit) return Failed(error_text, "too long");
    if (events.work_begin) events.work_begin(size);
    constexpr std::int64_t kChunk = 65536;
    for (std::int64_t done = 0; done < size;) {
      done = std::min(size, done + kChunk);
      if ((events.keep_going && !events.keep_going()) || (events.work && !events.work(done)))
        return Failed(error_text, "cancelled");
    }
    if (events.work_end) events.work_end();
    if (events.cancelled && events.cancelled()) return Failed(error_text, "cancelled");
    if (response)
      response->body_crc = static_cast<std::int32_t>(static_cast<std::uint32_t>(
          ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
    update::FileSystem& files = files_ ? *files_ : update::LocalFileSystem();
    // A private name like the network's, which the run's clean-up knows.
    std::string temporary;
    try {
      temporary = files.CreateUnique(file_name, ".tmp");
      {
        const std::unique_ptr<container::TStream> out = files.Create(temporary);
        for (std::size_t at = 0; at < body.size(); at += kChunk) {
          const std::size_t n = std::min<std::size_t>(kChunk, body.size() - at);
          out->WriteBuffer(body.data() + at, static_cast<std::int32_t>(n));
        }
      }
      if (events.stored) events.stored(temporary);
    } catch (const std::exception& e) {
      if (!temporary.empty()) files.Delete(temporary);
      return Failed(error_text, e.what());
    }
    if (!files.Replace(temporary, file_name)) {
      files.Delete(temporary);
      return Failed(error_text, "cannot rename the body");
    }
    return size;
  }

 private:
  static std::int64_t Failed(std::string* error_text, const std::string& why) {
    if (error_text) *error_text = why;
    return 0;
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::string> bodies_;
  std::map<int, std::pair<Fault, std::string>> faults_;
  int calls_ = 0;
  std::atomic<int> stall_polls_{0};
  std::shared_ptr<update::FileSystem> files_;
};

}  // namespace support
