// Publishes release after release into a mirror that clients reach only through caches that
// never forget a body (three in a row, as a CDN in front of a caching proxy in front of another),
// and lets the real command-line updater install through them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/caching_proxy.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_server.h"
#include "tools/tool_support.h"

#ifndef AUTOUPDATER_PUBLISH_EXE
#error "AUTOUPDATER_PUBLISH_EXE must name the built autoupdater-publish"
#endif
#ifndef AUTOUPDATER_CLI_EXE
#error "AUTOUPDATER_CLI_EXE must name the built autoupdater-cli"
#endif

namespace {

namespace fs = std::filesystem;
using support::CachingProxy;
using tools_test::ReadText;
using tools_test::Result;

std::string Bytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

int PortOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

class CachedMirror : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "mirror");
    origin_.ServeFolder((dir_ / "mirror").string());
    origin_.Start();
  }

  void Write(const std::string& name, const std::string& content) const {
    fs::create_directories((dir_ / name).parent_path());
    tools_test::WriteText(dir_ / name, content);
  }
  // A release of three files: one that changes every time, one that never does, and a small
  // text; published as the publisher's clock says `now`, with a grace period of a day.
  struct Release {
    std::string app, lib, notes;
  };
  void Publish(const Release& release, std::int64_t now) {
    Write("rel/app.bin", release.app);
    Write("rel/lib/core.so", release.lib);
    Write("rel/notes.txt", release.notes);
    const Result r =
        tools_test::RunTool(dir_, AUTOUPDATER_PUBLISH_EXE,
                            {"publish", "--project", "P", "--from", "rel", "--mirror", "mirror",
                             "--keep-days", "1", "--now", std::to_string(now)},
                            std::nullopt);
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // Installs into `app` (made when missing) from `mirror`, and checks it holds `release`.
  void ExpectInstalls(const std::string& app, const std::string& mirror, const Release& release) {
    SCOPED_TRACE(app + " from " + mirror);
    fs::create_directories(dir_ / app / "Settings");
    Write(app + "/Settings/Settings.ini", "[SERVER]\nMirror0=" + mirror + "\nMirror1=" + mirror +
                                              "\nMirror2=" + mirror + "\n[UPDATER]\nPName=P\n");
    for (const std::string& folder : {app, app + "/Settings"})
      fs::permissions(dir_ / folder, fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
    const Result r = tools_test::RunTool(
        dir_, AUTOUPDATER_CLI_EXE,
        {"install", "--app-dir", (dir_ / app).string(), "--project", "P"}, std::nullopt);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(ReadText(dir_ / app / "app.bin") == release.app);
    EXPECT_TRUE(ReadText(dir_ / app / "lib/core.so") == release.lib);
    EXPECT_TRUE(ReadText(dir_ / app / "notes.txt") == release.notes);
  }
  // The URL path of the body the mirror's manifest names for `name`.
  std::string BodyOf(const std::string& name) const {
    const std::string body =
        tools_test::ContentNamedBody(ReadText(dir_ / "mirror/updater.xml"), name);
    if (body.empty()) return {};
    // Appended, not "/" + ...: GCC 12 warns falsely (-Wrestrict) about that form.
    std::string path = "/";
    path += body;
    return path;
  }

  support::TempFolder folder_{"cached-mirror"};
  fs::path dir_ = fs::path(folder_.Dir()).parent_path();
  support::TestServer origin_;
};

TEST_F(CachedMirror, EachReleaseInstallsWholeThroughCachesThatNeverForgetABody) {
  // The client's cache, in front of a second one, in front of a third at the origin.
  CachingProxy near_origin(PortOf(origin_.Url("")));
  near_origin.Start();
  CachingProxy middle(near_origin.Port());
  middle.Start();
  CachingProxy near_client(middle.Port());
  near_client.Start();
  // A cache that keeps the manifest too: whoever asked it once holds that manifest.
  CachingProxy keeps_manifest(PortOf(origin_.Url("")), CachingProxy::NothingPassesThrough);
  keeps_manifest.Start();
  const std::string mirror = near_client.Url("/");

  const std::int64_t t0 = 1'800'000'000;
  const std::string lib = Bytes(200'000, 9);
  const Release r1{Bytes(150'000, 1), lib, "release 1\n"};
  const Release r2{Bytes(160'000, 2), lib, "release 2\n"};
  const Release r3{Bytes(170'000, 3), lib, "release 3\n"};

  Publish(r1, t0);
  ExpectInstalls("app", mirror, r1);
  const std::string app1 = BodyOf("app.bin"), lib_body = BodyOf("core.so");
  ASSERT_FALSE(app1.empty());
  for (CachingProxy* cache : {&near_origin, &middle, &near_client}) EXPECT_TRUE(cache->Holds(app1));

  // Release 2 under every cache that still holds release 1's bodies.
  Publish(r2, t0 + 3600);
  ASSERT_NE(BodyOf("app.bin"), app1);
  EXPECT_EQ(BodyOf("core.so"), lib_body);
  ExpectInstalls("app", mirror, r2);
  // The unchanged body came from the caches; the manifest was asked for again.
  EXPECT_EQ(near_origin.Forwarded(lib_body), 1);
  EXPECT_GE(near_origin.Forwarded("/updater.xml"), 2);

  // A client takes release 2's manifest, then release 3 is published before it fetches any
  // body: within the grace period every body its manifest names is still there.
  const auto held = httplib::Client("127.0.0.1", keeps_manifest.Port()).Get("/updater.xml");
  ASSERT_TRUE(held);
  ASSERT_EQ(held->status, 200);
  Publish(r3, t0 + 7200);
  ExpectInstalls("late_app", keeps_manifest.Url("/"), r2);
  ExpectInstalls("app", mirror, r3);
}

}  // namespace
