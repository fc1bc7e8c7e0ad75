#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#endif

#include "container/ECLStreams.h"
#include "update/update.h"
#include "update_support.h"

namespace {

using namespace update;
using namespace update::testing_support;

// A response that announces `length` on HEAD and sends `body` on GET.
httplib::Server::Handler Announce(std::string length, std::string body, int get_status = 200) {
  return [length, body, get_status](const httplib::Request& request, httplib::Response& response) {
    if (request.method == "HEAD") {
      response.set_content(std::string(static_cast<std::size_t>(std::stoll(length)), 'h'),
                           "application/octet-stream");
    } else {
      response.status = get_status;
      response.set_content(body, "application/octet-stream");
    }
  };
}

// Sends `total` bytes in chunks of `chunk`, pausing `pause` between them, until the client goes.
httplib::Server::Handler Slow(std::size_t total, std::size_t chunk,
                              std::chrono::milliseconds pause, TestServer& server) {
  return [=, &server](const httplib::Request& request, httplib::Response& response) {
    if (request.method == "HEAD") {
      response.set_content(std::string(total, 's'), "application/octet-stream");
      return;
    }
    response.set_content_provider(
        total, "application/octet-stream",
        [=, &server](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          if (server.Stopping()) return false;
          std::this_thread::sleep_for(pause);
          const std::string data(std::min(length, chunk), 'd');
          (void)offset;
          return sink.write(data.data(), data.size());
        });
  };
}

class Transfers : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Serve("/ok.bin", Data(100'000));
    server.On("/missing", [](const httplib::Request&, httplib::Response& r) { r.status = 404; });
    server.On("/chunked", [](const httplib::Request&, httplib::Response& r) {
      r.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
        if (offset == 0) sink.write("hello", 5); else sink.done();
        return true;
      });
    });
    server.Serve("/zero", "");
    server.On("/short", Announce("5000", Data(4000, 3)));
    server.On("/empty-get", Announce("10", ""));
    server.On("/get-500", Announce("10", "0123456789", 500));
    server.On("/moved", [](const httplib::Request&, httplib::Response& r) {
      r.status = 302;
      r.set_header("Location", "/ok.bin");
    });
    server.Start();
  }

  TestServer server;
  TempFolder dir;
  RecordingSink view;
};

TEST_F(Transfers, RefusedAnswersGiveZeroAndLeaveNothing) {
  struct Case {
    std::string url;
    bool get_sent;
  };
  const Case cases[] = {
      {server.Url("/missing"), false},  {server.Url("/chunked"), false},
      {server.Url("/zero"), false},     {server.Url("/moved"), false},
      {server.Url("/empty-get"), true}, {server.Url("/get-500"), true},
      {RefusingUrl() + "x", false},
  };
  auto engine = MakeEngine(view, dir, server.Url("/"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string path = c.url.substr(c.url.rfind('/'));
    const int gets_before = server.Requests("GET", path);
    std::string text = "stale";
    EXPECT_EQ(engine->DownloadFile(c.url, "", text).bytes, 0);
    EXPECT_EQ(text, "");
    EXPECT_EQ(engine->DownloadFile(c.url, dir.Path("new.dat.tmp"), text).bytes, 0);
    EXPECT_FALSE(dir.Exists("new.dat.tmp"));
    dir.Write("old.dat.tmp", "old content");
    EXPECT_EQ(engine->DownloadFile(c.url, dir.Path("old.dat.tmp"), text).bytes, 0);
    EXPECT_EQ(dir.Read("old.dat.tmp"), "old content") << "a failure never touches the file";
    EXPECT_EQ(server.Requests("GET", path) > gets_before, c.get_sent);
  }
  EXPECT_EQ(server.Requests("GET", "/ok.bin"), 0) << "a redirect is not followed";
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"Settings", "old.dat.tmp"}))
      << "no private file is left behind";
}

TEST_F(Transfers, BodiesAreStoredOrReturnedAndTheResultIsTheHeadLength) {
  auto engine = MakeEngine(view, dir, server.Url("/"));
  std::string text;
  EXPECT_EQ(engine->DownloadFile(server.Url("/ok.bin"), "", text).bytes, 100'000);
  EXPECT_EQ(text, Data(100'000));
  dir.Write("ok.bin.tmp", "old");
  EXPECT_EQ(engine->DownloadFile(server.Url("/ok.bin"), dir.Path("ok.bin.tmp"), text).bytes, 100'000);
  EXPECT_EQ(text, "");
  EXPECT_EQ(dir.Read("ok.bin.tmp"), Data(100'000));
  // A body shorter than HEAD announced is not the file: nothing is stored.
  EXPECT_EQ(engine->DownloadFile(server.Url("/short"), dir.Path("short.tmp"), text).bytes, 0);
  EXPECT_FALSE(dir.Exists("short.tmp"));
}

TEST_F(Transfers, TextAboveItsLimitIsRefused) {
  TransferLimits limits = TestLimits();
  limits.max_text_bytes = 99'999;
  std::string text;
  EXPECT_EQ(FetchUrl(server.Url("/ok.bin"), "", text, limits, {}), 0);
  EXPECT_EQ(text, "");
  limits.max_text_bytes = 100'000;
  EXPECT_EQ(FetchUrl(server.Url("/ok.bin"), "", text, limits, {}), 100'000);

  // A body that is only counted keeps the same limit and leaves the text empty.
  TransferEvents counted;
  counted.keep_text = false;
  text = "stale";
  EXPECT_EQ(FetchUrl(server.Url("/ok.bin"), "", text, limits, counted), 100'000);
  EXPECT_EQ(text, "");
  limits.max_text_bytes = 99'999;
  EXPECT_EQ(FetchUrl(server.Url("/ok.bin"), "", text, limits, counted), 0);
}

TEST_F(Transfers, ProgressMovesGaugesCaptionAndTheFilesRow) {
  // One outdated file of 200,000 bytes listed by a check, so the total gauge runs to 200,000.
  server.Serve("/updater.xml",
               ManifestXml({{"V", {{"{AppDir}\\ok.bin", "ok.bin", "1", "200000"}}}}));
  auto engine = MakeEngine(view, dir, server.Url("/"));
  engine->SetSelectedVersion("V");
  ASSERT_TRUE(engine->CheckUpdate());
  ASSERT_EQ(view.rows.size(), 1u);
  std::vector<std::string> statuses;
  view.on_pump = [&](int) { statuses.push_back(view.rows[0].status); };
  std::string text;
  ASSERT_EQ(engine->DownloadFile(server.Url("/ok.bin"), dir.Path("ok.bin.tmp"), text, 0, {}, {},
                                 view.Id(0)).bytes,
            100'000);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front(), "Waiting for the server...");
  EXPECT_EQ(statuses.back(), "98 KB / 98 KB") << "OK only once the file is checked and in place";
  const auto& last = std::get<FileProgress>(view.events.back());
  EXPECT_EQ(last.done, 100'000) << "the file's progress ends full";
  EXPECT_EQ(last.total, 100'000);

  // A transfer that belongs to no row (the manifest's) tells nothing.
  const std::size_t events = view.events.size();
  ASSERT_GT(engine->DownloadFile(server.Url("/ok.bin"), "", text).bytes, 0);
  EXPECT_EQ(view.events.size(), events);
}

TEST(Wording, AFilePhaseAsItsStatusCellSaysIt) {
  using Phase = FileProgress::Phase;
  const struct {
    Phase phase;
    std::int64_t done, total;
    const char* en;
    const char* ru;
  } cases[] = {
      {Phase::kFetching, 1536, 4096, "1.5 KB / 4.0 KB", "1,5 КБ / 4,0 КБ"},
      {Phase::kFetching, 5120, 20480, "5.0 KB / 20 KB", "5,0 КБ / 20 КБ"},
      {Phase::kFetching, 7, 0, "7 B", "7 Б"},  // a server that gives no length
      {Phase::kWaiting, 0, 0, "Waiting for the server...", "Ожидание сервера..."},
      {Phase::kStaged, 0, 0, "Ready", "Готов"},
      {Phase::kInstalled, 0, 0, "OK", "OK"},
      // The Russian interface says its own word for an error.
      {Phase::kFailed, 0, 0, "Error", "Ошибка"},
  };
  for (const auto& c : cases) {
    FileProgress progress;
    progress.phase = c.phase;
    progress.done = c.done;
    progress.total = c.total;
    EXPECT_EQ(PhaseText(progress, false), c.en);
    EXPECT_EQ(PhaseText(progress, true), c.ru);
  }
}

TEST(TransferCancel, CancelDuringAGetLeavesNoFile) {
  TestServer server;
  server.On("/slow.bin", Slow(2'000'000, 16'384, std::chrono::milliseconds(5), server));
  server.Start();
  TempFolder dir;
  RecordingSink view;
  auto engine = MakeEngine(view, dir, server.Url("/"));
  view.on_pump = [&](int pump) {
    if (pump == 5) engine->Cancel();
  };
  std::string text;
  EXPECT_EQ(engine->DownloadFile(server.Url("/slow.bin"), dir.Path("slow.bin.tmp"), text, 0, {},
                                 {}, 1).bytes,
            0);
  EXPECT_TRUE(engine->CancelRequested());
  EXPECT_LT(view.pumps, 50) << "the transfer stopped at the progress event after Cancel";
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"Settings"}));
}

TEST(TransferLimitsTest, AStalledServerEndsTheTransfer) {
  TestServer server;
  // Announces a megabyte, sends a little, then nothing.
  server.On("/stall", [&server](const httplib::Request& request, httplib::Response& response) {
    response.set_content_provider(
        1'000'000, "application/octet-stream",
        [&server, head = request.method == "HEAD"](std::size_t offset, std::size_t,
                                                    httplib::DataSink& sink) {
          if (head) return true;
          if (offset == 0) return sink.write("0123456789", 10);
          for (int i = 0; i < 200 && !server.Stopping() && sink.is_writable(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          return false;
        });
  });
  server.Start();
  SilentPort silent;
  TransferLimits limits = TestLimits();
  limits.stall_timeout = std::chrono::seconds(1);
  std::string text, error;
  EXPECT_EQ(FetchUrl(server.Url("/stall"), "", text, limits, {}, &error), 0);
  EXPECT_NE(error, "");
  EXPECT_EQ(FetchUrl(silent.Url("/updater.xml"), "", text, limits, {}, &error), 0)
      << "a server that never answers the HEAD";
}

// A replayed manifest entry pointing at an endless body, or a body longer than announced, must
// stop at the bound instead of filling the disk, and leave nothing behind.
TEST(TransferLimitsTest, FileBodiesStopAtTheAnnouncedLengthOrTheEntrySize) {
  TestServer server;
  std::atomic<std::size_t> endless_sent{0};
  server.On("/endless", [&](const httplib::Request& request, httplib::Response& response) {
    if (request.method == "HEAD") {
      response.set_content(std::string(200'000, 'h'), "application/octet-stream");
      return;
    }
    response.set_chunked_content_provider(
        "application/octet-stream", [&](std::size_t, httplib::DataSink& sink) {
          const std::string chunk(64 * 1024, 'e');
          if (server.Stopping() || endless_sent > (std::size_t{64} << 20)) return false;
          endless_sent += chunk.size();
          return sink.write(chunk.data(), chunk.size());
        });
  });
  server.On("/longer", Announce("1000", Data(2000)));
  server.On("/exact", Announce("1000", Data(1000)));
  server.Start();
  TempFolder dir;
  const struct {
    const char* path;
    std::int64_t size_limit;
    std::int64_t result;
    const char* logged;
  } cases[] = {
      {"/endless", 0, 0, "body longer than announced (more than 200000 bytes)"},
      {"/longer", 0, 0, "body longer than announced (more than 1000 bytes)"},
      {"/exact", 0, 1000, ""},
      {"/exact", 1000, 1000, ""},
      {"/exact", 5000, 1000, ""},
      // The entry's Size is below what HEAD announced: the body stops there.
      {"/exact", 600, 0, "body longer than announced (more than 600 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.size_limit));
    TransferEvents events;
    events.size_limit = c.size_limit;
    std::string text, error;
    EXPECT_EQ(FetchUrl(server.Url(c.path), dir.Path("f.tmp"), text, TestLimits(), events, &error),
              c.result);
    EXPECT_EQ(error, c.logged);
    EXPECT_EQ(dir.Entries(), c.result > 0 ? std::vector<std::string>{"f.tmp"}
                                          : std::vector<std::string>{})
        << "nothing is left of a refused body";
    std::filesystem::remove(dir.Path("f.tmp"));
  }
  EXPECT_LT(endless_sent.load(), std::size_t{16} << 20) << "the endless body was cut off early";
}

// The refusing disk is a file size limit, which only POSIX has.
#ifndef _WIN32
// A disk that refuses the body: the log names the disk's reason, not libcurl's "Failure
// writing output", and nothing is left.
TEST(TransferLimitsTest, ABodyTheDiskRefusesIsReportedWithTheDisksReason) {
  TestServer server;
  server.Serve("/f", Data(1 << 20));
  server.Start();
  TempFolder dir;
  std::string text, error;
  {
    // Files of this process may grow to 64 KiB (the server's thread writes none) while the
    // transfer runs; past that a write fails with EFBIG instead of ending the process.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    const rlimit limit{64 << 10, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    EXPECT_EQ(FetchUrl(server.Url("/f"), dir.Path("f.tmp"), text, TestLimits(), {}, &error), 0);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);
  }
  EXPECT_EQ(error, "cannot store the body: Stream write error (File too large)");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{});
}
#endif

TEST(TransferLimitsTest, AFileBodyMustHaveItsDigestBeforeItTakesItsName) {
  TestServer server;
  server.Serve("/f", "served bytes");
  server.Start();
  TempFolder dir;
  const std::string good = FileSha256(dir.Write("probe", "served bytes"));
  std::filesystem::remove(dir.Path("probe"));
  for (const std::string& digest : {good, std::string(64, '0')}) {
    TransferEvents events;
    events.body_sha256 = digest;
    std::string text, error;
    const std::int64_t result =
        FetchUrl(server.Url("/f"), dir.Path("f.tmp"), text, TestLimits(), events, &error);
    if (digest == good) {
      EXPECT_EQ(result, 12);
      EXPECT_EQ(dir.Read("f.tmp"), "served bytes");
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(error, "refused: the body's SHA-256 differs from UrlSHA256");
      EXPECT_EQ(dir.Entries(), std::vector<std::string>{}) << "nothing to unpack is left";
    }
    std::filesystem::remove(dir.Path("f.tmp"));
  }
}

// The peak memory is measured in a child made by fork, which Windows does not have.
#ifndef _WIN32
TEST(TransferLimitsTest, ALargeBodyIsStreamedToDiskInBoundedMemory) {
  constexpr std::size_t kTotal = std::size_t{160} << 20;
  TempFolder dir;
  const std::string target = dir.Path("large.tmp");
  // In a child, whose peak resident size tells what the transfer itself needed. It is forked
  // before the server starts its threads: a child forked while they run could inherit a lock
  // one of them held and wait on it for ever. The server's URL reaches it through a pipe.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[1]);
    char url[256] = {};
    ssize_t got = 0;
    for (ssize_t n; got < static_cast<ssize_t>(sizeof url) - 1 &&
                    (n = ::read(pipe_ends[0], url + got, sizeof url - 1 - got)) > 0;)
      got += n;
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    std::string text;
    const std::int64_t result = FetchUrl(url, target, text, TestLimits(), {});
    ::getrusage(RUSAGE_SELF, &after);
    const long grown_kb = after.ru_maxrss - before.ru_maxrss;
    ::_exit(result == static_cast<std::int64_t>(kTotal) ? (grown_kb < 48 * 1024 ? 0 : 2) : 1);
  }
  ::close(pipe_ends[0]);
  TestServer server;
  server.On("/large", [](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(
        kTotal, "application/octet-stream",
        [](std::size_t, std::size_t length, httplib::DataSink& sink) {
          static const std::string chunk(1 << 16, 'L');
          return sink.write(chunk.data(), std::min(length, chunk.size()));
        });
  });
  server.Start();
  const std::string url = server.Url("/large");
  EXPECT_EQ(::write(pipe_ends[1], url.data(), url.size()), static_cast<ssize_t>(url.size()));
  ::close(pipe_ends[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: transfer failed, 2: memory grew with the body";
  EXPECT_EQ(fs::file_size(target), kTotal);
}
#endif

TEST(TransferLog, OneLinePerTransferOnlyWhenAsked) {
  TestServer server;
  server.Serve("/ok.bin", Data(10));
  server.On("/missing", [](const httplib::Request&, httplib::Response& r) { r.status = 404; });
  server.Start();
  TempFolder dir;
  TransferLimits limits = TestLimits();
  std::string text;
  FetchUrl(server.Url("/ok.bin"), "", text, limits, {});
  EXPECT_TRUE(dir.Entries().empty()) << "no log without a log file";
  limits.log_file = dir.Path("transfers.log");
  FetchUrl(server.Url("/ok.bin"), "", text, limits, {});
  FetchUrl(server.Url("/missing"), "", text, limits, {});
  const std::string log = dir.Read("transfers.log");
  const auto newline = log.find('\n');
  ASSERT_NE(newline, std::string::npos);
  const std::string first = log.substr(0, newline), second = log.substr(newline + 1);
  EXPECT_NE(first.find(server.Url("/ok.bin") + " HEAD 200 Content-Length 10 received 10 result 10"),
            std::string::npos) << first;
  EXPECT_NE(second.find(server.Url("/missing") + " HEAD 404"), std::string::npos) << second;
  EXPECT_NE(second.find("result 0"), std::string::npos) << second;
  EXPECT_EQ(first.find_first_of("0123456789"), 0u) << "starts with the time";
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);

  // Credentials in a mirror's URL never reach the log.
  const std::string with_login =
      "http://mirror-user:s3cret@127.0.0.1:" + server.Url("/ok.bin").substr(17);
  FetchUrl(with_login, "", text, limits, {});
  const std::string third = dir.Read("transfers.log").substr(log.size());
  EXPECT_EQ(third.find("s3cret"), std::string::npos) << third;
  EXPECT_NE(third.find(server.Url("/ok.bin")), std::string::npos) << third;
}

// What is planted (links, pipes, other users' files) and what is compared (lstat, mode bits)
// is POSIX's.
#ifndef _WIN32
// The log's name comes from a settings file, and its folder may be one others can write: what
// is found under the name is written only when it is a regular file of ours. A line names a
// mirror's URL, which a hostile manifest chooses, so what reaches a planted file could be run.
TEST(TransferLog, OnlyARegularFileOfOursIsWritten) {
  TempFolder dir;
  const std::string victim = dir.Write("victim/.bashrc", "the user's shell\n");
  const std::string hostile_url = "http://mirror/x;touch pwned";
  struct Row {
    const char* name;
    std::function<bool(const std::string& log)> plant;  // false: cannot be made here, skipped
  };
  const Row rows[] = {
      {"a link to another file",
       [&](const std::string& log) { return ::symlink(victim.c_str(), log.c_str()) == 0; }},
      {"a link to a file that is not there yet",
       [&](const std::string& log) {
         return ::symlink(dir.Path("victim/.profile").c_str(), log.c_str()) == 0;
       }},
      {"a folder", [](const std::string& log) { return ::mkdir(log.c_str(), 0700) == 0; }},
      {"a pipe, which nobody reads",
       [](const std::string& log) { return ::mkfifo(log.c_str(), 0600) == 0; }},
      {"another user's file, writable by us",
       [](const std::string& log) {
         // Only root can give a file away; another user runs this row as a skip.
         if (::geteuid() != 0) return false;
         std::ofstream(log) << "another user's log\n";
         return ::chown(log.c_str(), 65534, 65534) == 0 && ::chmod(log.c_str(), 0666) == 0;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string log = dir.Path(std::string("log ") + row.name);
    if (!row.plant(log)) {
      std::cout << "[ SKIPPED  ] " << row.name << ": cannot be planted by this user\n";
      continue;
    }
    struct stat before {};
    ASSERT_EQ(::lstat(log.c_str(), &before), 0);
    AppendTransferLog(log, hostile_url, "refused: the file's CRC-32 differs from Hash");
    struct stat after {};
    ASSERT_EQ(::lstat(log.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode) << "still what was planted";
    EXPECT_EQ(after.st_size, before.st_size) << "nothing appended";
    EXPECT_FALSE(fs::exists(log + ".1")) << "nothing moved aside";
  }
  EXPECT_EQ(TempFolder::ReadFile(victim), "the user's shell\n");
  EXPECT_FALSE(fs::exists(dir.Path("victim/.profile")));

  // A log of our own is made for us alone and appended to.
  const std::string own = dir.Path("own.log");
  AppendTransferLog(own, "http://mirror/a", "first");
  AppendTransferLog(own, "http://mirror/b", "second");
  EXPECT_EQ(fs::status(own).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string text = TempFolder::ReadFile(own);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_NE(text.find("http://mirror/b second"), std::string::npos) << text;
}
#endif

// The size bound is checked before a line goes in, so each line is bounded itself: a URL of
// megabytes leaves one line of at most 4 KiB that says it was cut.
TEST(TransferLog, AHugeLineIsCutToOneLineOf4KiB) {
  TempFolder dir;
  const std::string log = dir.Path("transfers.log");
  // A line break to forge a line, then two-byte characters all the way, so that a cut through
  // one would show.
  std::string url = "http://mirror/\nforged line ";
  while (url.size() < 6'000'000) url += "\xD0\xB6";
  AppendTransferLog(log, url, "refused: the file's CRC-32 differs from Hash");
  const std::string text = TempFolder::ReadFile(log);
  EXPECT_LE(text.size(), 4096u);
  EXPECT_GT(text.size(), 4000u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find(" [line cut from "), std::string::npos) << text.substr(text.size() - 60);
  const std::size_t cut = text.find(" [line cut from ");
  EXPECT_EQ(text.substr(cut - 2, 2), "\xD0\xB6") << "ends on a whole character";
}

// An encrypted container as the mirror would serve it.
std::string EncryptedContainer(const std::string& plain, const std::string& password) {
  container::TMemoryStream memory;
  {
    container::TECLStream stream(&memory, true, password, codecs::zlibNormal, 0);
    stream.WriteBuffer(plain.data(), static_cast<std::int32_t>(plain.size()));
  }
  const auto& bytes = memory.Data();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(TransferUnpacking, ContainersAreUnpackedInPlaceAndDamageLeavesNothing) {
  const std::string plain = Data(300'000, 9);
  std::string packed = EncryptedContainer(plain, "847QmhtR");
  std::string damaged = packed;
  damaged[damaged.size() - 100] ^= 0x55;
  TestServer server;
  server.Serve("/packed", packed);
  server.Serve("/damaged", damaged);
  server.Serve("/other-password", EncryptedContainer(plain, "another"));
  server.Serve("/aacs-short", "AACS" + std::string(96, '\1'));
  server.Start();
  TempFolder dir;
  RecordingSink view;
  auto engine = MakeEngine(view, dir, server.Url("/"));
  std::string text;
  EXPECT_EQ(engine->DownloadFile(server.Url("/packed"), dir.Path("a.dll.tmp"), text).bytes,
            static_cast<std::int64_t>(packed.size()));
  EXPECT_EQ(dir.Read("a.dll.tmp"), plain);
  EXPECT_GT(engine->DownloadFile(server.Url("/aacs-short"), dir.Path("c.tmp"), text).bytes, 0);
  EXPECT_EQ(dir.Read("c.tmp"), "AACS" + std::string(96, '\1')) << "too short to be a container";
  for (const char* bad : {"/damaged", "/other-password"}) {
    dir.Write("b.dll.tmp", "old");
    const auto got = engine->DownloadFile(server.Url(bad), dir.Path("b.dll.tmp"), text);
    EXPECT_EQ(got.bytes, 0) << bad;
    EXPECT_NE(got.error.find("cannot unpack"), std::string::npos) << got.error;
    // A container that cannot be unpacked is not kept under any name: it is no staged copy.
    EXPECT_FALSE(dir.Exists("b.dll.tmp")) << bad;
  }
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"Settings", "a.dll.tmp", "c.tmp"}));
}

TEST(TransferUnpacking, UnpackFileReplacesTheContainerOrLeavesIt) {
  TempFolder dir;
  const std::string plain = Data(70'000, 4);
  const std::string packed = EncryptedContainer(plain, "pw");
  dir.Write("Data.dll.tmp", packed);
  UnpackFile(dir.Path("Data.dll.tmp"), "pw");
  EXPECT_EQ(dir.Read("Data.dll.tmp"), plain);
  dir.Write("x.tmp", packed);
  EXPECT_THROW(UnpackFile(dir.Path("x.tmp"), "wrong"), container::Error);
  EXPECT_EQ(dir.Read("x.tmp"), packed);
  EXPECT_FALSE(dir.Exists("x.tmp.tmp"));
  EXPECT_FALSE(dir.Exists("Data.dll.tmp.tmp"));
}

}  // namespace

TEST(HumanSizeTest, UnitsOf1024WithOneDecimalBelowTen) {
  const struct {
    std::int64_t bytes;
    const char* en;
    const char* ru;
  } cases[] = {{0, "0 B", "0 Б"},
               {1023, "1023 B", "1023 Б"},
               {1024, "1.0 KB", "1,0 КБ"},
               {1536, "1.5 KB", "1,5 КБ"},
               {10 * 1024 - 1, "10 KB", "10 КБ"},  // 9.999 rounds to 10, not "10.0"
               {54'525'952, "52 MB", "52 МБ"},
               {std::int64_t{5} << 30, "5.0 GB", "5,0 ГБ"},
               {-5, "0 B", "0 Б"}};
  for (const auto& c : cases) {
    EXPECT_EQ(HumanSize(c.bytes, false), c.en);
    EXPECT_EQ(HumanSize(c.bytes, true), c.ru);
  }
}
