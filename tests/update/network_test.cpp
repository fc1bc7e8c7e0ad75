// How the engine behaves towards mirrors: what counts as a mirror that could not serve the
// manifest, what it sends, how many connections it opens and what its log says.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/platform.h"
#include "update/update.h"
#include "update_support.h"

namespace {

using namespace update;
using namespace update::testing_support;
namespace fs = std::filesystem;

// `text` compressed as gzip, as a server sends a body nobody asked to have compressed.
std::string Gzip(const std::string& text) {
  // Compresses in a single call, which works only because the output buffer is sized for the worst
  // case beforehand. The window argument 31 is 15 for the largest window plus 16, which makes zlib
  // write a gzip header and trailer instead of its own.
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // deflateBound depends on the settings given to deflateInit2, so it has to come after it.
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())) + 32, '\0');
  // The cast only satisfies zlib's pointer type; deflate reads the input and does not write to it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  // Cuts the worst-case buffer down to the bytes deflate really wrote, since trailing zeros would
  // otherwise travel as part of the body.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Builds an engine for project V, the name the manifests in these tests use. Settings and log live
// in the app folder, so a second engine made over the same folder finds what the first one left
// there. The view is used by the engine during checks and runs and has to outlive it.
std::unique_ptr<Engine> Updater(RecordingSink& view, const TempFolder& app,
                                const std::array<std::string, 3>& mirrors,
                                const TransferLimits& limits = TestLimits()) {
  EngineConfig config;
  config.app_dir = app.Dir();
  config.exe_path = app.Dir() + "autoupdater";
  config.server.mirrors = mirrors;
  config.server.log_file = app.Dir() + "transfers.log";
  config.limits = limits;
  auto engine = std::make_unique<Engine>(view, std::move(config));
  engine->SetSettings(std::make_unique<Settings>(app.Dir()));
  engine->SetSelectedVersion("V");
  return engine;
}

TEST(MirrorAnswers, AnythingButAManifestFailsOverToTheNextMirror) {
  const std::string manifest =
      ManifestXml({{"V", {{"{AppDir}\\a.dat", "a.dat", std::to_string(Crc("new a")), "5"}}}});
  // Each handler answers both HEAD and GET. The first three get past the HEAD and are refused for
  // their body; the last three are given up on the HEAD alone, as the expected log texts show.
  const struct {
    const char* name;
    httplib::Server::Handler answer;
    const char* logged;
  } cases[] = {
      {"a maintenance page with status 200",
       [](const httplib::Request&, httplib::Response& r) {
         // The br element is never closed, so the page fails as XML before its root is looked at.
         // The page in the next row does parse and fails only for its root element.
         r.set_content("<!DOCTYPE html>\n<html><body><p>Back soon<br></p></body></html>",
                       "text/html");
       },
       "refused: not well-formed XML"},
      {"a well-formed page that is no manifest",
       [](const httplib::Request&, httplib::Response& r) {
         r.set_content("<html><body>Back soon</body></html>", "text/html");
       },
       "refused: not a manifest (no top-level PROJECTS element)"},
      {"the manifest gzip-compressed unasked",
       [manifest](const httplib::Request&, httplib::Response& r) {
         r.set_header("Content-Encoding", "gzip");
         r.set_content(Gzip(manifest), "application/xml");
       },
       "refused: not a manifest"},
      {"a redirect",
       [](const httplib::Request&, httplib::Response& r) {
         r.status = 301;
         r.set_header("Location", "https://elsewhere.example/updater.xml");
       },
       "HEAD status 301"},
      {"not found", [](const httplib::Request&, httplib::Response& r) { r.status = 404; },
       "HEAD status 404"},
      {"no Content-Length",
       [manifest](const httplib::Request&, httplib::Response& r) {
         // A chunked answer carries no Content-Length. The provider runs after the handler has
         // returned, so it holds its own copy of the manifest.
         r.set_chunked_content_provider("application/xml",
                                        [manifest](std::size_t offset, httplib::DataSink& sink) {
                                          // The first call, at offset 0, sends everything; the
                                          // next one comes with a later offset and ends the body.
                                          if (offset == 0)
                                            sink.write(manifest.data(), manifest.size());
                                          else
                                            sink.done();
                                          return true;
                                        });
       },
       "HEAD without Content-Length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder app;
    // The old content differs from the Hash in the manifest, so the check has something to offer
    // and returns true once a mirror has served the list.
    app.Write("a.dat", "old a");
    TestServer bad, good;
    bad.On("/updater.xml", c.answer);
    good.Serve("/updater.xml", manifest);
    good.Serve("/a.dat", "new a");
    bad.Start();
    good.Start();
    RecordingSink view;
    // The good server stands at positions 1 and 2. Mirrors are counted from 0, so a MirrorNumber
    // of 1 below shows that the engine stopped at the first one that served.
    auto engine = Updater(view, app, {bad.Url("/"), good.Url("/"), good.Url("/")});
    ASSERT_TRUE(engine->CheckUpdate());
    EXPECT_EQ(engine->BaseUrl(), good.Url("/"));
    EXPECT_EQ(engine->MirrorNumber(), 1);
    engine->RunUpdate();
    EXPECT_EQ(app.Read("a.dat"), "new a");
    const std::string log = app.Read("transfers.log");
    // The run must also take its files from the mirror that served the manifest, as the bad server
    // has no a.dat.
    EXPECT_NE(log.find(bad.Url("/updater.xml")), std::string::npos) << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
}

TEST(MirrorAnswers, WhenNoMirrorServesAManifestTheCheckSaysSoWithTheCause) {
  TempFolder app;
  TestServer page;
  page.On("/updater.xml", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("<html><body>Back soon</body></html>", "text/html");
  });
  page.Start();
  RecordingSink view;
  auto engine = Updater(view, app, {page.Url("/"), page.Url("/"), page.Url("/")});
  EXPECT_FALSE(engine->CheckUpdate());
  // Needed beside the false above, because CheckUpdate also returns false when the manifest was
  // read and nothing is due.
  EXPECT_FALSE(engine->ManifestReached());
  // Not "cannot be reached": the mirror answered, with a page of its own.
  EXPECT_EQ(view.checks.back().failure.code, Failure::Code::kNotAManifest);
  EXPECT_EQ(view.checks.back().failure.detail,
            page.Url("/updater.xml") + ": refused: not a manifest (no top-level PROJECTS element)");
  EXPECT_NE(view.text.find("\nDetails: " + view.checks.back().failure.detail), std::string::npos)
      << view.text;
  EXPECT_EQ(view.caption, "Autoupdater");

  // A damaged manifest everywhere is still an error of the check, with the mirror named.
  TestServer damaged;
  // PName is left open here, so the text has the PROJECTS root and is still malformed. That raises
  // ManifestError, whereas a page with another root only makes the check return false.
  damaged.Serve("/updater.xml", "<PROJECTS><R><PName Value=\"V\"></R></PROJECTS>");
  damaged.Start();
  engine = Updater(view, app, {damaged.Url("/"), damaged.Url("/"), damaged.Url("/")});
  try {
    engine->CheckUpdate();
    ADD_FAILURE() << "no error";
  } catch (const ManifestError& e) {
    // A search backwards from position 0 can match only at the start, so this tests that the
    // message begins with the mirror's address.
    EXPECT_EQ(std::string(e.what()).rfind(damaged.Url("/updater.xml") + ": ", 0), 0u)
        << e.what();
  }
  // The engine must not stay busy after an exception, or later checks could not start.
  EXPECT_FALSE(engine->Busy());
}

// A mirror that accepts and never answers costs the manifest's first-byte limit, not the stall
// limit, and the check goes on to the next mirror; a file's body keeps the stall limit.
TEST(MirrorAnswers, AMirrorThatNeverAnswersIsGivenUpAtTheFirstByteLimit) {
  SilentPort silent;
  TransferLimits limits = TestLimits();
  // The two limits differ, and so do their messages, which lets the checks below tell which of
  // them ended the wait.
  limits.stall_timeout = std::chrono::seconds(3);
  limits.first_byte_timeout = std::chrono::seconds(1);
  std::string text, why;
  // An empty target path makes FetchUrl collect the body in text, as for a manifest. A result of 0
  // means failure and why then holds the cause.
  EXPECT_EQ(FetchUrl(silent.Url("/updater.xml"), "", text, limits, {}, &why), 0);
  EXPECT_EQ(why.rfind("no answer within 1 s (", 0), 0u) << why;

  TempFolder dir;
  why.clear();
  // The same silence with a target path is a file download, so the first-byte limit must not be
  // the one that is reported.
  EXPECT_EQ(FetchUrl(silent.Url("/f"), dir.Path("f"), text, limits, {}, &why), 0);
  EXPECT_EQ(why.find("no answer within"), std::string::npos) << why;

  TempFolder app;
  TestServer server;
  server.Serve("/updater.xml", ManifestXml({{"V", {}}}));
  server.Start();
  RecordingSink view;
  auto engine = Updater(view, app, {silent.Url(), server.Url("/"), silent.Url()}, limits);
  // The result is not looked at: project V lists no files, so there is nothing to update. That the
  // list was read at all is what ManifestReached tells.
  engine->CheckUpdate();
  EXPECT_TRUE(engine->ManifestReached());
  EXPECT_EQ(engine->BaseUrl(), server.Url("/"));
}

// A mirror that answers the manifest's HEAD and then sends nothing for its GET is given up at
// the same limit, counted from the GET; a file's body keeps the stall limit for its GET too.
TEST(MirrorAnswers, AMirrorThatStallsAfterItsHeadIsGivenUpAtTheFirstByteLimit) {
  TestServer server;
  server.On("/stalls", [&](const httplib::Request& request, httplib::Response& response) {
    if (request.method == "GET") {
      // Four seconds lie between the 1 s first-byte limit and the 30 s stall limit. A manifest
      // fetch therefore gives up, while a file fetch waits and receives the body. The loop also
      // watches Stopping, so the server can shut down without sitting out the full delay.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
      while (!server.Stopping() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    response.set_content("<PROJECTS/>", "text/xml");
  });
  server.Start();
  TransferLimits limits = TestLimits();
  limits.stall_timeout = std::chrono::seconds(30);
  limits.first_byte_timeout = std::chrono::seconds(1);
  std::string text, why;
  EXPECT_EQ(FetchUrl(server.Url("/stalls"), "", text, limits, {}, &why), 0);
  EXPECT_EQ(why, "no body within 1 s of the GET");
  TempFolder dir;
  why.clear();
  // The body <PROJECTS/> is 11 bytes long, and the result of a successful fetch is that length.
  EXPECT_EQ(FetchUrl(server.Url("/stalls"), dir.Path("f"), text, limits, {}, &why), 11)
      << "a file waits for its body: " << why;
}

// Paths are put straight behind a mirror's address, so each address has to end in a slash. One
// that has it already must not get a second, and the built-in list has to follow the same rule.
TEST(MirrorAnswers, MirrorUrlsGetTheirFinalSlash) {
  TempFolder app;
  app.Write("Settings/Settings.ini",
            "[SERVER]\nMirror0=http://updates.example.com/plain\nMirror1=http://b.example/x/\n");
  const ServerSettings server = ReadServerSettings(app.Dir());
  EXPECT_EQ(server.mirrors[0], "http://updates.example.com/plain/");
  EXPECT_EQ(server.mirrors[1], "http://b.example/x/");
  for (const std::string& mirror : BuiltInServerSettings().mirrors) EXPECT_EQ(mirror.back(), '/');
}

// A relative CAFile is resolved against the app folder and not the working directory; an absolute
// one is taken as it stands. The second write shows that the settings are read from disk at each
// call.
TEST(MirrorAnswers, CaFileIsTakenFromTheSettingsRelativeToTheFolder) {
  TempFolder app;
  app.Write("Settings/Settings.ini", "[SERVER]\nCAFile=certs/private-ca.pem\n");
  EXPECT_EQ(ReadServerSettings(app.Dir()).ca_file, app.Dir() + "certs/private-ca.pem");
  app.Write("Settings/Settings.ini", "[SERVER]\nCAFile=/etc/company/ca.pem\n");
  EXPECT_EQ(ReadServerSettings(app.Dir()).ca_file, "/etc/company/ca.pem");
}

// A check and a whole run against a keep-alive server: one connection, and every request says
// who is asking.
TEST(MirrorTraffic, OneConnectionPerMirrorAndAUserAgent) {
  TempFolder app;
  std::vector<EntrySpec> files;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "f" + std::to_string(i) + ".dat";
    files.push_back({"{AppDir}\\" + name, name, std::to_string(Crc(Data(20'000, i))), "20000"});
  }
  TestServer server;
  // A server that closed the connection after an answer would force the updater to open another,
  // and the count below would say nothing about the updater.
  server.KeepAlive(1000);
  server.Serve("/updater.xml", ManifestXml({{"V", files}}));
  for (int i = 0; i < 6; ++i) server.Serve("/f" + std::to_string(i) + ".dat", Data(20'000, i));
  server.Start();
  RecordingSink view;
  auto engine = Updater(view, app, {server.Url("/"), server.Url("/"), server.Url("/")});
  ASSERT_TRUE(engine->CheckUpdate());
  engine->RunUpdate();
  // All six files now match their hashes, so the second check finds nothing to do. It still
  // fetches the manifest, which makes the two GETs counted below.
  ASSERT_TRUE(engine->CheckUpdate() == false);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(app.Read("f" + std::to_string(i) + ".dat"), Data(20'000, i));
  EXPECT_EQ(server.Requests("GET", "/updater.xml"), 2);
  EXPECT_EQ(server.Connections(), 1u) << "fourteen HEAD and GET pairs over one connection";
  EXPECT_EQ(server.LastHeader("User-Agent"), UserAgent());
  EXPECT_EQ(UserAgent().rfind("Autoupdater/", 0), 0u);
}

// A mirror that honours validators, as nginx and Apache do for static files.
httplib::Server::Handler WithValidators(const std::string& body, const std::string& etag) {
  return [body, etag](const httplib::Request& request, httplib::Response& response) {
    // The headers are set before the comparison so that a 304 carries them as well. The body and
    // tag are captured by value because the handler may be called after the arguments are gone.
    response.set_header("ETag", etag);
    response.set_header("Last-Modified", "Tue, 15 Dec 2026 10:00:00 GMT");
    if (request.get_header_value("If-None-Match") == etag) {
      response.status = 304;
      return;
    }
    response.set_content(body, "application/xml");
  };
}

TEST(MirrorTraffic, AnUnchangedManifestCostsA304AndNoBody) {
  TempFolder app;
  app.Write("a.dat", "old a");
  const std::string v1 =
      ManifestXml({{"V", {{"{AppDir}\\a.dat", "a.dat", std::to_string(Crc("new a")), "5"}}}});
  const std::string v2 = ManifestXml(
      {{"V", {{"{AppDir}\\a.dat", "a.dat", std::to_string(Crc("newer a")), "7"}}}});
  // The test changes these while the server's thread reads them, hence the mutex. The handler is
  // put together anew for each request and so picks up the change.
  std::string served = v1, etag = "\"v1\"";
  std::mutex mutex;
  TestServer server;
  server.On("/updater.xml", [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex);
    WithValidators(served, etag)(request, response);
  });
  server.Start();
  RecordingSink view;
  auto engine = Updater(view, app, {server.Url("/"), server.Url("/"), server.Url("/")});
  ASSERT_TRUE(engine->CheckUpdate());
  EXPECT_EQ(server.Requests("GET", "/updater.xml"), 1);
  // Each of these checks sends a HEAD that is answered with 304 and then works from the kept copy.
  // With the first check that makes four HEADs and still one GET.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(engine->CheckUpdate()) << "the kept copy lists the same file";
    EXPECT_EQ(view.rows.size(), 1u);
  }
  EXPECT_EQ(server.Requests("GET", "/updater.xml"), 1) << "no body for an unchanged manifest";
  EXPECT_EQ(server.Requests("HEAD", "/updater.xml"), 4);
  EXPECT_EQ(server.LastHeader("If-None-Match"), "\"v1\"");

  // A new updater with the same settings folder asks the same way.
  engine = Updater(view, app, {server.Url("/"), server.Url("/"), server.Url("/")});
  ASSERT_TRUE(engine->CheckUpdate());
  EXPECT_EQ(server.Requests("GET", "/updater.xml"), 1);

  {
    // The block releases the lock before the next check. Held any longer, it would block the
    // handler that has to answer that check.
    std::lock_guard lock(mutex);
    served = v2;
    etag = "\"v2\"";
  }
  ASSERT_TRUE(engine->CheckUpdate());
  EXPECT_EQ(server.Requests("GET", "/updater.xml"), 2) << "a changed manifest is fetched";
  EXPECT_EQ(view.rows.at(0).full_size, 7);

  // A kept copy that went bad is dropped and the manifest fetched again.
  app.Write("Settings/updater.xml.kept", "<broken");
  // The server still has version 2, so asking with its tag would bring another 304 and no body.
  // The damaged copy must therefore lead to a request without the tag, which gives the third GET.
  ASSERT_TRUE(engine->CheckUpdate());
  EXPECT_EQ(server.Requests("GET", "/updater.xml"), 3);
  EXPECT_EQ(view.rows.at(0).full_size, 7);
}

TEST(MirrorTraffic, ACancelledDownloadResumesWithOnlyTheRest) {
  TempFolder app;
  app.Write("big.bin", "old");
  RangeFile file;
  file.body = Data(400'000, 7);
  TestServer server;
  server.Serve("/updater.xml", ManifestXml({{"V", {{"{AppDir}\\big.bin", "big.bin",
                                                    std::to_string(Crc(file.body)), "400000"}}}}));
  server.On("/big.bin", file.Handler(server));
  server.Start();
  RecordingSink view;
  auto engine = Updater(view, app, {server.Url("/"), server.Url("/"), server.Url("/")});
  ASSERT_TRUE(engine->CheckUpdate());
  // Cancels in the middle of the body, from inside the run, as soon as the gauge has passed 100000
  // of the 400000 bytes.
  view.on_pump = [&](int) {
    if (view.gauge[0][0] > 100'000) engine->Cancel();
  };
  engine->RunUpdate();
  // Left in place, the hook would cancel the second run in the same way.
  view.on_pump = nullptr;
  ASSERT_TRUE(app.Read("big.bin") == "old");
  ASSERT_TRUE(app.Exists("big.bin.tmp.part")) << testing::PrintToString(app.Entries());
  const std::size_t kept = app.Read("big.bin.tmp.part").size();
  // Only a range can be checked, since more data may arrive between the threshold and the moment
  // the cancel takes effect.
  EXPECT_GT(kept, 100'000u);
  EXPECT_LT(kept, 400'000u);
  // Compared with == inside a plain truth check, so a failure does not print hundreds of thousands
  // of bytes.
  EXPECT_TRUE(app.Read("big.bin.tmp.part") == file.body.substr(0, kept));
  // What waits is this user's alone, as any other user might read what it holds so far (mode
  // bits; a Windows file made in the folder takes the folder's access list instead).
#ifndef _WIN32
  EXPECT_EQ(platform::FileMode(app.Path("big.bin.tmp.part")), 0600);
  EXPECT_EQ(platform::FileMode(app.Path("big.bin.tmp.part.info")), 0600);
#endif
  // The start-up clean-up leaves a part alone.
  engine->DeleteLeftovers();
  ASSERT_TRUE(app.Exists("big.bin.tmp.part"));

  engine->RunUpdate();
  EXPECT_TRUE(app.Read("big.bin") == file.body) << app.Read("transfers.log");
  // Offsets in a range start at 0, so the number of bytes kept is also the position of the first
  // one missing: with 120000 bytes held, 0 to 119999, the request reads bytes=120000-.
  EXPECT_EQ(file.ranges.back(), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(file.sent_ranged, 400'000u - kept) << "only the rest travelled";
  EXPECT_FALSE(app.Exists("big.bin.tmp.part"));
  EXPECT_FALSE(app.Exists("big.bin.tmp.part.info"));
  EXPECT_EQ(view.text, "All updates have been installed");
}

TEST(MirrorTraffic, APartOfAnythingElseStartsAfresh) {
  TempFolder dir;
  RangeFile file;
  file.body = Data(50'000, 8);
  TestServer server;
  server.On("/f", file.Handler(server));
  server.Start();
  const std::string target = dir.Path("f.tmp");
  // Lays down a part of 20000 bytes and its note, which has three lines: the resume key, the full
  // length and the server's ETag. The part gets owner-only access, as a real one has, so the mode
  // check further down can show that a resumed file does not keep it.
  const auto keep = [&](const std::string& key, const std::string& etag) {
    dir.Write("f.tmp.part", file.body.substr(0, 20'000));
    dir.Write("f.tmp.part.info", key + "\n50000\n" + etag + "\n");
    fs::permissions(dir.Path("f.tmp.part"), fs::perms::owner_read | fs::perms::owner_write);
  };
  // The mode any new file of this user gets: a finished download has it, resumed or not.
  const std::string probe = platform::CreateUniqueFile(dir.Path("probe"), ".tmp");
  // Measured on a fresh file instead of written as a number, because the mode depends on the
  // user's umask.
  const int new_file_mode = platform::FileMode(probe);
  fs::remove(probe);
  // The second and third rows change one line of the note each: resuming needs both the caller's
  // key and the server's ETag to match. If either differs, the old bytes may belong to other
  // content.
  const struct {
    const char* name;
    std::string key, etag;
    bool resumed;
  } cases[] = {
      {"the same entry and file", "k1", "\"f1\"", true},
      {"another version of the entry", "k0", "\"f1\"", false},
      {"the file changed on the server", "k1", "\"f0\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keep(c.key, c.etag);
    // The counter runs on through the rows, so only the difference counts: 30000 bytes when the
    // 20000 already there are used, 50000 when they are not.
    const std::size_t before = file.sent;
    TransferEvents events;
    events.resume_key = "k1";
    std::string text;
    EXPECT_EQ(FetchUrl(server.Url("/f"), target, text, TestLimits(), events), 50'000);
    EXPECT_TRUE(dir.Read("f.tmp") == file.body);
    EXPECT_EQ(file.sent - before, c.resumed ? 30'000u : 50'000u);
    EXPECT_EQ(platform::FileMode(target), new_file_mode);
    EXPECT_FALSE(dir.Exists("f.tmp.part"));
    EXPECT_FALSE(dir.Exists("f.tmp.part.info"));
  }
}

// The transfer is killed in a child made by fork, which Windows does not have.
#ifndef _WIN32
// A process killed in the middle of a body (SIGKILL, a crash, the out-of-memory killer) runs no
// clean-up at all: what arrived must already lie in the part, with the note that names it.
TEST(MirrorTraffic, ADownloadKilledMidBodyResumesWithOnlyTheRest) {
  TempFolder dir;
  RangeFile file;
  file.body = Data(400'000, 9);
  TestServer server;
  server.On("/f", file.Handler(server));
  server.Start();
  const std::string target = dir.Path("f.tmp");
  // Only the calling thread exists in the child, so the server's threads go on in the parent and
  // answer the child from there.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TransferEvents events;
    events.resume_key = "k1";
    // SIGKILL cannot be caught, so no destructor or handler of the child runs after this point.
    // Returning true lets the transfer go on until then.
    events.work = [](std::int64_t count) {
      if (count > 100'000) ::kill(::getpid(), SIGKILL);
      return true;
    };
    std::string text;
    FetchUrl(server.Url("/f"), target, text, TestLimits(), events);
    ::_exit(0);  // never reached while the body takes longer than the kill
  }
  int status = 0;
  // The child has to be gone before its files are looked at. The next line then makes sure that
  // the signal ended it and not a normal exit, which would mean that the kill never happened.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  ASSERT_TRUE(dir.Exists("f.tmp.part")) << testing::PrintToString(dir.Entries());
  // The note is complete although the body is not: it must be written with the full length and
  // ETag before the transfer ends, or a killed download could not be matched to its file.
  EXPECT_EQ(dir.Read("f.tmp.part.info"), "k1\n400000\n\"f1\"\n");
  const std::size_t kept = dir.Read("f.tmp.part").size();
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 400'000u);
  EXPECT_TRUE(dir.Read("f.tmp.part") == file.body.substr(0, kept));
  EXPECT_EQ(platform::FileMode(dir.Path("f.tmp.part")), 0600);
  // The target name may appear only with the whole file behind it; until then the bytes stay under
  // the part's name.
  EXPECT_FALSE(dir.Exists("f.tmp")) << "nothing in place of the file yet";

  TransferEvents events;
  events.resume_key = "k1";
  std::string text;
  EXPECT_EQ(FetchUrl(server.Url("/f"), target, text, TestLimits(), events), 400'000);
  EXPECT_TRUE(dir.Read("f.tmp") == file.body);
  EXPECT_EQ(file.ranges.back(), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(file.sent_ranged, 400'000u - kept) << "only the rest travelled";
  EXPECT_FALSE(dir.Exists("f.tmp.part"));
  EXPECT_FALSE(dir.Exists("f.tmp.part.info"));
  // Nothing else of the killed transfer stays behind either.
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"f.tmp"});
}
#endif

// What a kill leaves that cannot be a beginning is dropped, and the file comes whole.
TEST(MirrorTraffic, APartItsNoteDoesNotAllowIsDropped) {
  TempFolder dir;
  RangeFile file;
  file.body = Data(50'000, 10);
  TestServer server;
  server.On("/f", file.Handler(server));
  server.Start();
  const std::string target = dir.Path("f.tmp");
  const std::string note = "k1\n50000\n\"f1\"\n";
  // An empty optional means that the file is not written for that row. A part of the full 50000
  // bytes leaves nothing to ask for, as the last byte is at 49999, and a longer one cannot be a
  // beginning of the file at all.
  const struct {
    const char* name;
    std::optional<std::string> part, note;
  } cases[] = {
      {"a note without its part", std::nullopt, note},
      {"a part without its note", file.body.substr(0, 20'000), std::nullopt},
      {"a part as long as the file", file.body, note},
      {"a part longer than the file", file.body + "more", note},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.part) dir.Write("f.tmp.part", *c.part);
    if (c.note) dir.Write("f.tmp.part.info", *c.note);
    // The target from the previous row is still in place with the right content, so comparing it
    // alone would prove little. The 50000 bytes counted from here show that the file was really
    // fetched again.
    const std::size_t before = file.sent;
    TransferEvents events;
    events.resume_key = "k1";
    std::string text;
    EXPECT_EQ(FetchUrl(server.Url("/f"), target, text, TestLimits(), events), 50'000);
    EXPECT_TRUE(dir.Read("f.tmp") == file.body);
    EXPECT_EQ(file.sent - before, 50'000u);
    EXPECT_FALSE(dir.Exists("f.tmp.part"));
    EXPECT_FALSE(dir.Exists("f.tmp.part.info"));
  }
}

TEST(MirrorTraffic, TheLogJudgesEachTransferAndKeepsOnePreviousFile) {
  TempFolder app;
  TestServer server;
  // The Hash of 7 given for b.dat does not match its content, while a.dat is correct. One refused
  // file is enough to hold back the whole set, so the view reports that nothing was changed.
  server.Serve("/updater.xml",
               ManifestXml({{"V", {{"{AppDir}\\a.dat", "a.dat", std::to_string(Crc("new a")), "5"},
                                   {"{AppDir}\\b.dat", "b.dat", "7", "5"}}}}));
  server.Serve("/a.dat", "new a");
  server.Serve("/b.dat", "new b");
  server.Start();
  RecordingSink view;
  auto engine = Updater(view, app, {server.Url("/"), server.Url("/"), server.Url("/")});
  ASSERT_TRUE(engine->CheckUpdate());
  engine->RunUpdate();
  const std::string log = app.Read("transfers.log");
  EXPECT_NE(log.find(server.Url("/b.dat") + " refused: the file's CRC-32 differs from Hash"),
            std::string::npos)
      << log;
  // The length announced, the bytes received and the result are logged apart; for the five bytes
  // of a.dat all three agree.
  EXPECT_NE(log.find(server.Url("/a.dat") + " HEAD 200 Content-Length 5 received 5 result 5 time "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" rate "), std::string::npos);
  EXPECT_EQ(view.text,
            "Available update\nNothing was changed; not ready: b.dat (refused: the file's CRC-32 "
            "differs from Hash)");

  // The log's size is capped: past the limit it moves to .1 and starts again.
  TransferLimits limits = TestLimits();
  limits.log_file = app.Dir() + "small.log";
  // Twelve transfers write more than 400 bytes in all, which forces at least one move to the .1
  // file. The entry that crosses the limit may run past it, so each file is allowed up to 300
  // bytes more.
  limits.log_max_bytes = 400;
  for (int i = 0; i < 12; ++i) {
    std::string text;
    FetchUrl(server.Url("/a.dat"), "", text, limits, {});
  }
  EXPECT_TRUE(app.Exists("small.log.1"));
  EXPECT_LT(app.Read("small.log").size(), 400u + 300u);
  EXPECT_LT(app.Read("small.log.1").size(), 400u + 300u);
}

}  // namespace
