// tests/support/fake_fetcher.h: transfers from memory instead of the network, for tests and
// fuzz targets that need no sockets. Bodies are served by URL; the Nth call from now can fail,
// stall until its owner stops it, break off half-way, or serve other bytes than asked for.
// Progress events, Cancel, the size limit and the stream CRC-32 behave as in FetchUrl; the
// served-bytes digest is not modelled. A URL given validators (Describe) also answers
// conditional requests with 304 and continues kept parts of file bodies as FetchUrl does (with
// the transfer's own part handling); other URLs have neither, as before.
// Bodies are stored through a FileSystem when given one, so that its faults reach downloads too
// (a continued part is written directly, as FetchUrl writes it).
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

#include "platform/platform.h"
#include "update/file_system.h"
#include "update/manifest.h"
#include "update/transfer.h"
#include "update/transfer_part.h"

namespace support {

class FakeFetcher final : public update::Fetcher {
 public:
  // kBreak: half the body arrives, then the connection drops (a resumable body keeps its part).
  enum class Fault { kFail, kStall, kLie, kBreak };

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
  // The validators the server sends with `url` ("" for none): a request whose If-None-Match
  // names the ETag, or whose If-Modified-Since is the Last-Modified, gets 304 and no body. With
  // `ranges`, a kept part whose note still names this file is continued (206, the rest only);
  // without, the server sends the whole file again as a server that ignores Range does.
  void Describe(const std::string& url, std::string etag, std::string last_modified = {},
                bool ranges = true) {
    const std::lock_guard lock(mutex_);
    validators_[url] = {std::move(etag), std::move(last_modified), ranges};
  }
  // File body bytes sent so far, as a server counts them: a continued part counts the rest only.
  std::int64_t SentBytes() const { return sent_bytes_; }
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
    std::optional<Validators> described;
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
      if (const auto v = validators_.find(url); v != validators_.end()) described = v->second;
    }
    if (described) {
      const bool unchanged =
          (!events.if_none_match.empty() && events.if_none_match == described->etag) ||
          (!events.if_modified_since.empty() &&
           events.if_modified_since == described->last_modified);
      if (unchanged && fault != Fault::kFail && fault != Fault::kStall) {
        if (response) response->not_modified = true;
        return Failed(error_text, "not modified");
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
      if (fault == Fault::kBreak) return Failed(error_text, "connection reset");
      if (size > limits.max_text_bytes) return Failed(error_text, "too large");
      if (events.keep_text && (events.keep_text_bytes <= 0 || size <= events.keep_text_bytes))
        text = body;
      Validate(described, response);
      return size;
    }
    if (events.size_limit > 0 && size > events.size_limit) return Failed(error_text, "too long");
    if (described && !events.resume_key.empty())
      return Resume(*described, body, fault == Fault::kBreak, file_name, events, error_text,
                    response);
    if (events.work_begin) events.work_begin(size);
    for (std::int64_t done = 0; done < size;) {
      done = std::min(size, done + kChunk);
      if ((events.keep_going && !events.keep_going()) || (events.work && !events.work(done)))
        return Failed(error_text, "cancelled");
      if (fault == Fault::kBreak && done >= size / 2) return Failed(error_text, "connection reset");
    }
    if (events.work_end) events.work_end();
    sent_bytes_ += size;
    Validate(described, response);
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
        const std::unique_ptr<update::WritableFile> out = files.Create(temporary);
        for (std::size_t at = 0; at < body.size(); at += kChunk)
          out->Append(body.data() + at, std::min<std::size_t>(kChunk, body.size() - at));
        out->Sync();
        out->Close();
      }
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
  static constexpr std::int64_t kChunk = 65536;
  struct Validators {
    std::string etag, last_modified;
    bool ranges = true;
  };

  static std::int64_t Failed(std::string* error_text, const std::string& why) {
    if (error_text) *error_text = why;
    return 0;
  }
  static void Validate(const std::optional<Validators>& described,
                       update::TransferResponse* response) {
    if (!described || !response) return;
    response->etag = described->etag;
    response->last_modified = described->last_modified;
  }

  // A file body of a described URL with a resume key: the part FetchUrl would continue is
  // taken by the transfer's own code and the "server" sends the rest (206) or, without ranges,
  // the whole body again; a break keeps what arrived as the part, as FetchUrl does.
  std::int64_t Resume(const Validators& described, const std::string& body, bool breaks,
                      const std::string& file_name, const update::TransferEvents& events,
                      std::string* error_text, update::TransferResponse* response) {
    namespace parts = update::parts;
    const auto size = static_cast<std::int64_t>(body.size());
    const std::string validator = parts::RangeValidator(described.etag, described.last_modified);
    const bool resumable = !validator.empty() && !update::HasControlCharacters(validator);
    const parts::PartNote note{events.resume_key, size, validator};
    std::string temporary;
    std::unique_ptr<platform::FileStream> file;
    std::int64_t offset = 0;
    try {
      temporary = platform::CreateUniqueFile(file_name, ".tmp");
      if (resumable)
        file = parts::TakePart(file_name, note, temporary);
      else
        parts::DropPart(file_name);
      if (file && described.ranges) {
        offset = file->Size();
      } else if (file) {
        file->SetSize(0);  // 200 with the whole file: what was kept goes
      } else {
        file = std::make_unique<platform::FileStream>(temporary, platform::fmOpenReadWrite);
      }
      file->Seek(offset, platform::SeekOrigin::kBegin);
    } catch (const std::exception& e) {
      file.reset();
      if (!temporary.empty()) platform::DeleteFile(temporary);
      return Failed(error_text, e.what());
    }
    const auto give_up = [&](const std::string& why) {
      if (resumable && file->Size() > 0)
        parts::KeepPart(std::move(file), file_name, note);
      else {
        file.reset();
        platform::DeleteFile(temporary);
      }
      return Failed(error_text, why);
    };
    if (events.work_begin) events.work_begin(size);
    try {
      for (std::int64_t done = offset; done < size;) {
        std::int64_t n = std::min(size - done, kChunk);
        if (breaks && done < size / 2) n = std::min(n, size / 2 - done);
        file->WriteBuffer(body.data() + done, n);
        done += n;
        sent_bytes_ += n;
        if ((events.keep_going && !events.keep_going()) || (events.work && !events.work(done)))
          return give_up("cancelled");
        if (breaks && done >= size / 2) return give_up("connection reset");
      }
    } catch (const std::exception& e) {
      file.reset();
      platform::DeleteFile(temporary);
      return Failed(error_text, e.what());
    }
    if (events.work_end) events.work_end();
    if (events.cancelled && events.cancelled()) return give_up("cancelled");
    // The fingerprint of what the file now holds, kept part and all, as FetchUrl takes it.
    uLong crc = ::crc32(0, nullptr, 0);
    try {
      std::string held(static_cast<std::size_t>(file->Size()), '\0');
      file->Seek(0, platform::SeekOrigin::kBegin);
      file->ReadBuffer(held.data(), static_cast<std::int64_t>(held.size()));
      crc = ::crc32(crc, reinterpret_cast<const Bytef*>(held.data()),
                    static_cast<uInt>(held.size()));
      file.reset();
      if (response) {
        response->body_crc = static_cast<std::int32_t>(static_cast<std::uint32_t>(crc));
        Validate(described, response);
      }
    } catch (const std::exception& e) {
      file.reset();
      platform::DeleteFile(temporary);
      return Failed(error_text, e.what());
    }
    if (!platform::ReplaceFile(temporary, file_name)) {
      platform::DeleteFile(temporary);
      return Failed(error_text, "cannot rename the body");
    }
    return size;
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::string> bodies_;
  std::map<int, std::pair<Fault, std::string>> faults_;
  std::map<std::string, Validators> validators_;
  std::atomic<std::int64_t> sent_bytes_{0};
  int calls_ = 0;
  std::atomic<int> stall_polls_{0};
  std::shared_ptr<update::FileSystem> files_;
};

}  // namespace support
