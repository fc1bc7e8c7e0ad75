// Runs `autoupdater-publish push` against a real S3-compatible server on 127.0.0.1 (s3rver, which
// scripts/setup.sh installs from the npm registry into a cache folder) and lets the command-line
// updater install from the bucket's URL as its mirror: the S3 API with its stored headers, not a
// folder.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_folder.h"
#include "tools/tool_support.h"

#ifndef AUTOUPDATER_PUBLISH_EXE
#error "AUTOUPDATER_PUBLISH_EXE must name the built autoupdater-publish"
#endif
#ifndef AUTOUPDATER_CLI_EXE
#error "AUTOUPDATER_CLI_EXE must name the built autoupdater-cli"
#endif

namespace {

namespace fs = std::filesystem;
using tools_test::Quote;
using tools_test::ReadText;
using tools_test::Result;

constexpr std::int64_t kDay = 86400;

std::string Bytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// Where scripts/setup.sh puts the server: the same cache folder it chooses.
fs::path S3rverScript() {
  fs::path cache;
  if (const char* own = std::getenv("AUTOUPDATER_CACHE"); own != nullptr && *own != '\0')
    cache = own;
  else if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg != '\0')
    cache = fs::path(xdg) / "autoupdater";
  else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    cache = fs::path(home) / ".cache" / "autoupdater";
  else
    cache = "/tmp/.cache/autoupdater";
  return cache / "s3rver" / "node_modules" / "s3rver" / "bin" / "s3rver.js";
}

// s3rver on a free port of 127.0.0.1 with one bucket, "mirror", stopped with the object. Its
// log says what it stored and deleted, in order.
class S3Server {
 public:
  explicit S3Server(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir / "s3data");
    const std::string command = "cd " + Quote(dir.string()) + " && { node " +
                                Quote(S3rverScript().string()) +
                                " -d s3data -a 127.0.0.1 -p 0 --configure-bucket mirror "
                                ">s3.log 2>&1 & echo $! >s3.pid; }";
    if (std::system(command.c_str()) != 0) return;
    pid_ = std::atoi(ReadText(dir / "s3.pid").c_str());
    const std::string listening = "listening on 127.0.0.1:";
    for (int i = 0; i < 600 && port_ == 0; ++i) {
      const std::string log = ReadText(dir / "s3.log");
      if (const std::size_t at = log.find(listening); at != std::string::npos)
        port_ = std::atoi(log.c_str() + at + listening.size());
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~S3Server() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  int Port() const { return port_; }
  std::string Log() const { return ReadText(dir_ / "s3.log"); }
  // "put KEY" and "delete KEY" for every object stored or deleted since the last call, for keys
  // below "site/". A deletion of one object is logged only as its request's line (answered
  // 204, the start of the line cut off), a deletion of several by name.
  // The server logs a request once it has answered it, so a line may come a moment after the
  // client saw the answer: `until` waits (at most 10 s) for a line that holds it.
  std::vector<std::string> NewEvents(const std::string& until = "") {
    std::string log = Log();
    for (int i = 0; i < 200 && log.find(until, seen_) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      log = Log();
    }
    std::vector<std::string> events;
    std::size_t start = seen_;
    for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = log.substr(start, end - start);
      for (const auto& [text, kind] : {std::pair{"Stored object \"site/", "put "},
                                       std::pair{"Deleted object \"site/", "delete "}})
        if (const std::size_t at = line.find(text); at != std::string::npos) {
          const std::size_t key = line.find("site/", at);
          events.push_back(kind + line.substr(key, line.find('"', key) - key));
        }
      const std::size_t status = line.find(" 204 ");
      if (status == std::string::npos) continue;
      for (std::size_t key = line.find("site/"); key < status; key = line.find("site/", key + 1))
        if (key > 0 && (line[key - 1] == ' ' || line[key - 1] == '/')) {
          events.push_back("delete " + line.substr(key, status - key));
          break;
        }
    }
    seen_ = start;  // a line still being written is read next time
    return events;
  }

 private:
  fs::path dir_;
  int pid_ = 0;
  int port_ = 0;
  std::size_t seen_ = 0;
};

class PushTool : public testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void Write(const std::string& name, const std::string& content) const {
    fs::create_directories((dir_ / name).parent_path());
    tools_test::WriteText(dir_ / name, content);
  }
  Result Publish(std::int64_t now) {
    return tools_test::RunTool(
        dir_, AUTOUPDATER_PUBLISH_EXE,
        {"publish", "--project", "P", "--from", "rel", "--mirror", "mirror", "--sign-key", "k.key",
         "--keep-days", "1", "--now", std::to_string(now)},
        std::nullopt);
  }
  // rclone finds its remote "s3" in the environment alone. The CA bundle variable of the AWS
  // tools is dropped: this rclone refuses to start with it, and the server speaks plain HTTP.
  Result Push(const std::vector<std::string>& args, int port) {
    std::string env = "env -u AWS_CA_BUNDLE RCLONE_CONFIG=" + Quote(Path("rclone.conf")) +
                      " RCLONE_CONFIG_S3_TYPE=s3 RCLONE_CONFIG_S3_PROVIDER=Other"
                      " RCLONE_CONFIG_S3_ENDPOINT=http://127.0.0.1:" +
                      std::to_string(port) +
                      " RCLONE_CONFIG_S3_ACCESS_KEY_ID=S3RVER"
                      " RCLONE_CONFIG_S3_SECRET_ACCESS_KEY=S3RVER";
    std::vector<std::string> all = {"push"};
    all.insert(all.end(), args.begin(), args.end());
    return tools_test::RunTool(dir_, AUTOUPDATER_PUBLISH_EXE, all, std::nullopt, env);
  }
  Result Install() {
    return tools_test::RunTool(dir_, AUTOUPDATER_CLI_EXE,
                               {"install", "--app-dir", Path("app"), "--project", "P"},
                               std::nullopt);
  }
  // The updater's folder, its mirrors all the bucket, checking the manifest's signature.
  void MakeApp(const std::string& mirror) const {
    Write("app/Settings/Settings.ini",
          "[SERVER]\nMirror0=" + mirror + "\nMirror1=" + mirror + "\nMirror2=" + mirror +
              "\nManifestPublicKey=" + ReadText(dir_ / "k.pub") + "\n[UPDATER]\nPName=P\n");
    for (const char* folder : {"app", "app/Settings"})
      fs::permissions(dir_ / folder, fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
  }
  // The path below the mirror of the body that the manifest names for `name`.
  std::string BodyOf(const std::string& name) const {
    return tools_test::ContentNamedBody(ReadText(dir_ / "mirror/updater.xml"), name);
  }

  support::TempFolder folder_{"push"};
  fs::path dir_ = fs::path(folder_.Dir()).parent_path();
};

// Where in a push's events the first `put` of a key ending in `suffix` lies (-1: none).
long PutOf(const std::vector<std::string>& events, const std::string& suffix) {
  for (std::size_t i = 0; i < events.size(); ++i)
    if (events[i].rfind("put ", 0) == 0 && events[i].ends_with(suffix)) return static_cast<long>(i);
  return -1;
}

// Every body before the signature, the signature before the manifest, deletions last, and
// nothing of the publisher's store (its history, its record of names) sent.
void ExpectSafeOrder(const std::vector<std::string>& events) {
  SCOPED_TRACE(testing::PrintToString(events));
  const long sig = PutOf(events, "/updater.xml.sig"), manifest = PutOf(events, "/updater.xml");
  ASSERT_GE(sig, 0);
  ASSERT_GT(manifest, sig);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].find("_history/"), std::string::npos);
    EXPECT_EQ(events[i].find(".named"), std::string::npos);
    if (events[i].find("/_files/") != std::string::npos && events[i].rfind("put ", 0) == 0) {
      EXPECT_LT(static_cast<long>(i), sig) << events[i];
    }
    if (events[i].rfind("delete ", 0) == 0) {
      EXPECT_GT(static_cast<long>(i), manifest) << events[i];
    }
  }
}

TEST_F(PushTool, ReleasesInstallFromTheBucketWithTheirCacheRulesAndPrunedBodiesGo) {
  ASSERT_TRUE(fs::is_regular_file(S3rverScript()))
      << S3rverScript() << " is missing: scripts/setup.sh installs it";
  S3Server s3(dir_);
  ASSERT_GT(s3.Port(), 0) << s3.Log();
  const std::string bucket = "http://127.0.0.1:" + std::to_string(s3.Port()) + "/mirror/";
  const std::string site = bucket + "site/";
  httplib::Client http("127.0.0.1", s3.Port());
  const auto head = [&](const std::string& path) { return http.Head("/mirror/site/" + path); };

  ASSERT_EQ(
      tools_test::RunTool(dir_, AUTOUPDATER_PUBLISH_EXE, {"keygen", "--out", "k"}, std::nullopt)
          .code,
      0);
  const std::string app1 = Bytes(300'000, 1), app2 = Bytes(310'000, 2), data = Bytes(20'000, 3);
  Write("rel/app.bin", app1);
  Write("rel/data/table.dat", data);
  const std::int64_t t0 = 1'800'000'000;
  ASSERT_EQ(Publish(t0).code, 0);
  // A link someone planted in the mirror leads out of it: it is never followed up to the bucket.
  Write("secret.txt", "not for the mirror");
  fs::create_directories(dir_ / "mirror/P/_files/00");
  fs::create_symlink(dir_ / "secret.txt", dir_ / "mirror/P/_files/00/leak.bin");
  Result pushed = Push({"mirror", "s3:mirror/site", "--check-url", site}, s3.Port());
  ASSERT_EQ(pushed.code, 0) << pushed.out << pushed.err;
  EXPECT_NE(pushed.out.find("serves the pushed updater.xml.sig"), std::string::npos) << pushed.out;
  ExpectSafeOrder(s3.NewEvents());

  MakeApp(site);
  Result installed = Install();
  ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
  EXPECT_TRUE(ReadText(dir_ / "app/app.bin") == app1);
  EXPECT_TRUE(ReadText(dir_ / "app/data/table.dat") == data);

  // The stored headers come back with every answer.
  const std::string body1 = BodyOf("app.bin");
  ASSERT_FALSE(body1.empty());
  for (const auto& [path, rule] : std::vector<std::pair<std::string, std::string>>{
           {body1, "public, max-age=31536000, immutable"},
           {BodyOf("table.dat"), "public, max-age=31536000, immutable"},
           {"updater.xml", "no-cache"},
           {"updater.xml.sig", "no-cache"}}) {
    const auto answer = head(path);
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 200) << path;
    EXPECT_EQ(answer->get_header_value("Cache-Control"), rule) << path;
  }
  EXPECT_EQ(head("P/_files/.named")->status, 404);
  EXPECT_EQ(head("P/_files/00/leak.bin")->status, 404);
  fs::remove(dir_ / "mirror/P/_files/00/leak.bin");  // publish refuses to work beside it

  // Release 2 replaces app.bin; the old body stays for the grace period.
  Write("rel/app.bin", app2);
  ASSERT_EQ(Publish(t0 + kDay).code, 0);
  const std::string body2 = BodyOf("app.bin");
  ASSERT_NE(body2, body1);
  pushed = Push({"mirror", "s3:mirror/site", "--check-url", site}, s3.Port());
  ASSERT_EQ(pushed.code, 0) << pushed.out << pushed.err;
  std::vector<std::string> events = s3.NewEvents();
  ExpectSafeOrder(events);
  EXPECT_GE(PutOf(events, body2), 0);
  EXPECT_EQ(PutOf(events, BodyOf("table.dat")), -1) << "an unchanged body is sent again";
  EXPECT_EQ(head(body1)->status, 200);
  installed = Install();
  ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
  EXPECT_TRUE(ReadText(dir_ / "app/app.bin") == app2);

  // Once the grace period is over, a publish prunes release 1's body and the push deletes it.
  ASSERT_EQ(Publish(t0 + 3 * kDay).code, 0);
  ASSERT_FALSE(fs::exists(dir_ / "mirror" / body1));
  pushed = Push({"mirror", "s3:mirror/site"}, s3.Port());
  ASSERT_EQ(pushed.code, 0) << pushed.out << pushed.err;
  events = s3.NewEvents(body1 + " 204 ");
  ExpectSafeOrder(events);
  EXPECT_NE(std::find(events.begin(), events.end(), "delete site/" + body1), events.end())
      << testing::PrintToString(events);
  EXPECT_EQ(head(body1)->status, 404);
  EXPECT_EQ(head(body2)->status, 200);
}

// A fake rclone that records each call's arguments, one per line, and fails the call whose
// command is $FAIL_AT.
constexpr char kFakeRclone[] =
    "#!/bin/sh\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >>calls.txt\n"
    "echo === >>calls.txt\n"
    "[ \"$1\" = \"$FAIL_AT\" ] && exit 5\n"
    "exit 0\n";

TEST_F(PushTool, AFailedStepEndsThePushAndBadCallsTouchNothing) {
  Write("mirror/updater.xml", "<PROJECTS/>");
  Write("empty/readme.txt", "no manifest here");
  Write("rclone", kFakeRclone);
  fs::permissions(dir_ / "rclone", fs::perms::owner_all);
  const std::string fake = Path("rclone");
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string fail_at;
    int code;
    std::string err_has;
    std::vector<std::string> commands;  // the rclone calls made, in order
  } cases[] = {
      {"no manifest", {"empty", "r:x"}, "", 2, "holds no updater.xml", {}},
      {"no folder", {"missing", "r:x"}, "", 2, "not a folder", {}},
      {"check URL not http",
       {"mirror", "r:x", "--check-url", "file:///etc/"},
       "",
       2,
       "--check-url",
       {}},
      {"no rclone", {"mirror", "r:x", "--rclone", Path("none")}, "", 1, "cannot run", {}},
      // The signature step fails: the manifest that would name new bodies never goes up.
      {"failed step",
       {"mirror", "r:x"},
       "delete",
       1,
       "rclone delete exited with 5",
       {"copy", "copy", "delete"}},
      {"all steps",
       {"mirror", "--", "-r:x"},
       "",
       0,
       "",
       {"copy", "copy", "delete", "copyto", "sync"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "calls.txt");
    std::vector<std::string> args = {"push"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (std::find(args.begin(), args.end(), "--rclone") == args.end())
      args.insert(args.begin() + 1, {"--rclone", fake});
    const Result r = tools_test::RunTool(dir_, AUTOUPDATER_PUBLISH_EXE, args, std::nullopt,
                                         "FAIL_AT=" + Quote(c.fail_at));
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    std::vector<std::string> commands;
    const std::string calls = ReadText(dir_ / "calls.txt");
    bool first = true;
    std::size_t start = 0;
    for (std::size_t end; (end = calls.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = calls.substr(start, end - start);
      if (first) commands.push_back(line);
      first = line == "===";
    }
    EXPECT_EQ(commands, c.commands) << calls;
    // A remote that looks like an option still reaches rclone as a path, after "--".
    if (c.code == 0) {
      EXPECT_NE(calls.find("--\n" + Path("mirror") + "/\n-r:x\n"), std::string::npos) << calls;
    }
  }
}

}  // namespace
