// Files that come as patches against the local version: chosen when the local file is a
// patch's base, the whole file whenever anything about the patch is wrong, the bytes fetched
// shown as they are, a cancelled patch continued like a file, and signed manifests covering
// the patch entries.
#include <span>

#include "delta/patch.h"
#include "update/update_support.h"

namespace {

using namespace update;
using namespace update::testing_support;

std::string AsText(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::span<const std::uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string MakePatch(const std::string& from, const std::string& to) {
  return AsText(delta::MakePatch(Bytes(from), Bytes(to)));
}

std::string Sha(const TempFolder& scratch, const std::string& content) {
  return FileSha256(scratch.Write("sha", content));
}

// A PATCH child of a file entry.
std::string PatchXml(std::int64_t base_hash, const std::string& url, std::size_t size,
                     const std::string& url_sha256 = "", const std::string& base_sha256 = "") {
  using namespace manifest;
  return std::string("<") + kElemPatch + XmlAttribute(kAttrBaseHash, std::to_string(base_hash)) +
         XmlAttribute(kAttrBaseSHA256, base_sha256) + XmlAttribute(kAttrUrlName, url) +
         XmlAttribute(kAttrSize, std::to_string(size)) +
         XmlAttribute(kAttrUrlSHA256, url_sha256) + "/>";
}

// Version 1 of a program-like file and version 2 with scattered edits: the patch is a small
// part of the whole file.
class Patched : public ::testing::Test {
 protected:
  void SetUp() override {
    v1 = Data(300'000, 3);
    v2 = v1;
    for (std::size_t at = 1'000; at < v2.size(); at += 37'000) v2.replace(at, 8, "EDITED!!");
    patch = MakePatch(v1, v2);
    ASSERT_LT(patch.size() * 20, v2.size());
  }

  // Serves v2 whole as "app.bin" and `served_patch` as "app.bin.patch", offered against
  // `base` (the fingerprint the PATCH names).
  void Publish(const std::string& served_patch, std::int32_t base, const std::string& sha = "") {
    server->Serve("/app.bin", v2);
    server->Serve("/app.bin.patch", served_patch);
    EntrySpec entry{"{AppDir}\\app.bin", "app.bin", std::to_string(Crc(v2)),
                    std::to_string(v2.size())};
    entry.children = PatchXml(base, "app.bin.patch", served_patch.size(), sha);
    server->Serve("/updater.xml", ManifestXml({{"V", {entry}}}));
    server->Start();
  }
  std::unique_ptr<Engine> Updater(bool use_patches = true, const std::string& public_key = "") {
    auto engine = MakeEngine(view, app, server->Url("/"), "autoupdater", [&](EngineConfig& c) {
      c.server.log_file = app.Dir() + "transfers.log";
      c.server.manifest_public_key = public_key;
      c.use_patches = use_patches;
    });
    engine->SetSelectedVersion("V");
    return engine;
  }
  std::string Log() const { return app.Exists("transfers.log") ? app.Read("transfers.log") : ""; }

  std::string v1, v2, patch;
  TempFolder app, scratch;
  std::unique_ptr<TestServer> server = std::make_unique<TestServer>();
  RecordingSink view;
};

TEST_F(Patched, TheLocalVersionFetchesItsPatchAndTheTotalsCountThePatch) {
  Publish(patch, Crc(v1), Sha(scratch, patch));
  app.Write("app.bin", v1);
  auto engine = Updater();
  ASSERT_TRUE(engine->CheckUpdate());
  ASSERT_EQ(view.rows.size(), 1u);
  EXPECT_TRUE(view.rows[0].patch);
  EXPECT_EQ(view.rows[0].full_size, static_cast<std::int64_t>(patch.size()));
  EXPECT_EQ(engine->TickedBytes(), static_cast<std::int64_t>(patch.size()));
  engine->RunUpdate();
  EXPECT_TRUE(app.Read("app.bin") == v2) << Log();
  EXPECT_EQ(view.text, "All updates have been installed");
  EXPECT_EQ(server->Requests("GET", "/app.bin.patch"), 1);
  EXPECT_EQ(server->Requests("GET", "/app.bin"), 0) << "the whole file never travelled";
  // The total gauge ends full at the patch's size.
  EXPECT_EQ(view.gauge[1][1], static_cast<std::int64_t>(patch.size()));
  EXPECT_EQ(view.gauge[1][0], view.gauge[1][1]);
  EXPECT_NE(std::find(view.status_log.begin(), view.status_log.end(), "Patching..."),
            view.status_log.end());
  EXPECT_EQ(app.Entries(), (std::vector<std::string>{"Settings", "Settings/Settings.ini", "app.bin", "transfers.log"}));
}

TEST_F(Patched, EveryFaultOfThePatchEndsWithTheWholeFileInTheSameRun) {
  const std::string other = Data(300'000, 99);
  std::string damaged = patch;
  for (std::size_t at = damaged.size() / 2; at < damaged.size(); at += 97) damaged[at] ^= 0x5A;
  const struct {
    const char* name;
    std::string local;         // the installed file
    std::string served_patch;  // what the mirror serves as the patch
    std::int32_t base;         // the fingerprint the PATCH names
    bool with_digest;          // the PATCH carries the served bytes' SHA-256
    int patch_fetched;         // times the patch travelled
    std::string logged;
  } cases[] = {
      // No patch for this version: the whole file, the patch never asked for.
      {"another local version", other, patch, Crc(v1), true, 0, ""},
      {"damaged patch", v1, damaged, Crc(v1), false, 1, "patch not used"},
      // Made against another file but offered for this one: it does not fit, or it yields
      // something that is not the entry's file.
      {"patch for the wrong base", other, MakePatch(v1, v2), Crc(other), false, 1,
       "patch not used"},
      // A sound patch to another file: the result fails the entry's CRC-32.
      {"result that does not verify", v1, MakePatch(v1, other), Crc(v1), false, 1,
       "differs from Hash"},
      // The served bytes are not those the manifest names.
      {"digest differs", v1, damaged, Crc(v1), true, 1, "differs from UrlSHA256"},
      // The file is served as it is, so its Size is its plain size: a patch announcing a larger
      // result is refused before a byte of it is written.
      {"result larger than the entry's Size", v1, MakePatch(v1, v2 + std::string(5'000, 'x')),
       Crc(v1), false, 1, "bytes, larger than the " + std::to_string(v2.size()) + " bytes expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server = std::make_unique<TestServer>();
    Publish(c.served_patch, c.base, c.with_digest ? Sha(scratch, patch) : "");
    app.Write("app.bin", c.local);
    std::filesystem::remove(app.Path("transfers.log"));
    auto engine = Updater();
    ASSERT_TRUE(engine->CheckUpdate());
    engine->RunUpdate();
    EXPECT_TRUE(app.Read("app.bin") == v2);
    EXPECT_EQ(view.text, "All updates have been installed");
    EXPECT_EQ(server->Requests("GET", "/app.bin"), 1);
    EXPECT_EQ(server->Requests("GET", "/app.bin.patch"), c.patch_fetched);
    EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    // The total shows what travelled: the patch as well when it was fetched.
    const std::int64_t fetched =
        static_cast<std::int64_t>(v2.size() + (c.patch_fetched > 0 ? c.served_patch.size() : 0));
    EXPECT_EQ(view.gauge[1][1], fetched);
    // A row whose patch fell back stops saying it comes as one.
    EXPECT_EQ(view.whole_sizes, c.patch_fetched > 0 ? std::vector<std::int64_t>{
                                                          static_cast<std::int64_t>(v2.size())}
                                                    : std::vector<std::int64_t>{});
    view.whole_sizes.clear();
    EXPECT_EQ(app.Entries(), (std::vector<std::string>{"Settings", "Settings/Settings.ini", "app.bin", "transfers.log"}));
  }
}

TEST_F(Patched, AnUpdaterThatKnowsNothingOfPatchesInstallsTheWholeFile) {
  Publish(patch, Crc(v1), Sha(scratch, patch));
  app.Write("app.bin", v1);
  auto engine = Updater(false);
  ASSERT_TRUE(engine->CheckUpdate());
  EXPECT_EQ(view.rows.at(0).full_size, static_cast<std::int64_t>(v2.size()));
  engine->RunUpdate();
  EXPECT_TRUE(app.Read("app.bin") == v2);
  EXPECT_EQ(server->Requests("GET", "/app.bin.patch"), 0);
}

TEST_F(Patched, ACancelledPatchDownloadContinuesWhereItStopped) {
  // A patch as large as a file: new content throughout.
  v2 = Data(400'000, 5);
  const std::string big = MakePatch(v1, v2);
  RangeFile file;
  file.body = big;
  server->Serve("/app.bin", v2);
  server->On("/app.bin.patch", file.Handler(*server));
  EntrySpec entry{"{AppDir}\\app.bin", "app.bin", std::to_string(Crc(v2)),
                  std::to_string(v2.size())};
  entry.children = PatchXml(Crc(v1), "app.bin.patch", big.size(), Sha(scratch, big));
  server->Serve("/updater.xml", ManifestXml({{"V", {entry}}}));
  server->Start();
  app.Write("app.bin", v1);
  auto engine = Updater();
  ASSERT_TRUE(engine->CheckUpdate());
  view.on_pump = [&](int) {
    if (view.gauge[0][0] > 100'000) engine->Cancel();
  };
  engine->RunUpdate();
  view.on_pump = nullptr;
  EXPECT_EQ(view.text, "Update canceled");
  EXPECT_TRUE(app.Read("app.bin") == v1);
  ASSERT_TRUE(app.Exists("app.bin.tmp.part")) << testing::PrintToString(app.Entries());
  const std::size_t kept = app.Read("app.bin.tmp.part").size();

  engine->RunUpdate();
  EXPECT_TRUE(app.Read("app.bin") == v2) << Log();
  EXPECT_EQ(file.ranges.back(), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(file.sent_ranged, big.size() - kept) << "only the rest travelled";
  EXPECT_EQ(server->Requests("GET", "/app.bin"), 0);
}

TEST_F(Patched, ASelfUpdateMayComeAsAPatch) {
  server->Serve("/autoupdater", v2);
  server->Serve("/autoupdater.patch", patch);
  EntrySpec entry{"{AppDir}\\autoupdater", "autoupdater", std::to_string(Crc(v2)),
                  std::to_string(v2.size())};
  entry.children = PatchXml(Crc(v1), "autoupdater.patch", patch.size());
  server->Serve("/updater.xml", ManifestXml({{"V", {entry}}}));
  server->Start();
  app.Write("autoupdater", v1);
  std::string started;
  auto engine = MakeEngine(view, app, server->Url("/"), "autoupdater", [&](EngineConfig& c) {
    c.start_script = [&](const std::string& script, const std::string&) { started = script; };
  });
  engine->SetSelectedVersion("V");
  ASSERT_TRUE(engine->CheckUpdate());
  engine->RunUpdate();
  // The running program stays; its successor waits beside it for the restart script.
  EXPECT_TRUE(app.Read("autoupdater") == v1);
  EXPECT_TRUE(app.Read("autoupdater.tmp") == v2);
  EXPECT_EQ(started, app.Path(platform::kRestartScriptName));
  EXPECT_EQ(server->Requests("GET", "/autoupdater"), 0);
}

// A signed manifest: its signature covers the patch entries like everything else, and a patch
// is used only with the digests that let the updater check it.
class SignedPatch : public Patched {
 protected:
  std::string SignedManifest(const std::string& patch_sha, const std::string& base_sha) {
    const std::string plain = Sha(scratch, v2);
    std::string xml = "<PROJECTS Serial=\"100\" Expires=\"" +
                      FormatUtcTime(std::time(nullptr) + 7 * 86400) +
                      "\"><R><PName Value=\"V\"/><FILE SaveName=\"{AppDir}\\app.bin\" "
                      "UrlName=\"app.bin\" Hash=\"" + std::to_string(Crc(v2)) + "\" Size=\"" +
                      std::to_string(v2.size()) + "\" SHA256=\"" + plain + "\" UrlSHA256=\"" +
                      plain + "\">" +
                      PatchXml(Crc(v1), "app.bin.patch", patch.size(), patch_sha, base_sha) +
                      "</FILE></R></PROJECTS>";
    return xml;
  }
  std::unique_ptr<Engine> SignedUpdater() { return Updater(true, key.public_base64); }
  SigningKey key = GenerateSigningKey();
};

TEST_F(SignedPatch, APatchEntryChangedAfterSigningSpoilsTheWholeManifest) {
  const std::string manifest = SignedManifest(Sha(scratch, patch), Sha(scratch, v1));
  std::string changed = manifest;
  const std::size_t digest = changed.find(Sha(scratch, patch));
  changed[digest] = changed[digest] == '0' ? '1' : '0';
  server->Serve("/updater.xml", changed);
  server->Serve("/updater.xml.sig", SignManifest(manifest, key.private_base64));
  server->Serve("/app.bin", v2);
  server->Serve("/app.bin.patch", patch);
  server->Start();
  app.Write("app.bin", v1);
  auto engine = SignedUpdater();
  EXPECT_FALSE(engine->CheckUpdate());
  EXPECT_NE(view.text.find("does not match"), std::string::npos) << view.text;
  EXPECT_EQ(server->Requests("GET", "/app.bin.patch"), 0);
}

TEST_F(SignedPatch, APatchIsUsedOnlyWithDigestsThatHold) {
  const std::string other = Data(300'000, 42);
  const struct {
    const char* name;
    std::string patch_sha, base_sha, local;
    bool patched;
  } cases[] = {
      {"both digests hold", Sha(scratch, patch), Sha(scratch, v1), v1, true},
      {"no digest of the patch", "", Sha(scratch, v1), v1, false},
      // The fingerprint matches but the local file is another one: never patched.
      {"base digest differs", Sha(scratch, patch), Sha(scratch, other), v1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server = std::make_unique<TestServer>();
    const std::string manifest = SignedManifest(c.patch_sha, c.base_sha);
    server->Serve("/updater.xml", manifest);
    server->Serve("/updater.xml.sig", SignManifest(manifest, key.private_base64));
    server->Serve("/app.bin", v2);
    server->Serve("/app.bin.patch", patch);
    server->Start();
    app.Write("app.bin", c.local);
    auto engine = SignedUpdater();
    ASSERT_TRUE(engine->CheckUpdate());
    engine->RunUpdate();
    EXPECT_TRUE(app.Read("app.bin") == v2);
    EXPECT_EQ(server->Requests("GET", "/app.bin"), c.patched ? 0 : 1);
    EXPECT_EQ(server->Requests("GET", "/app.bin.patch"), c.patched ? 1 : 0);
  }
}

}  // namespace
