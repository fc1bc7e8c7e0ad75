/*
 * Exercises the updater's handling of signed releases, first through the signing, digest and
 * settings helpers alone, then through whole engine runs against test HTTP servers. In the
 * fixture, Manifest builds the XML, Publish puts it on a server with its files and signature, and
 * Updater makes an engine that holds the public key. The tests publish, start the server, and only
 * then build an engine with its addresses. Outcomes are read from the recording view, the transfer
 * log, the request counts and the files on disk. The application folder and the view last for a
 * whole test, so engines made one after another in a loop share saved settings and earlier output.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "update/update.h"
#include "update_support.h"

namespace {

using namespace update;
using namespace update::testing_support;

// `data` plus four bytes chosen so that the whole has the CRC-32 `target`: what an attacker
// needs to slip other content past a CRC-32 comparison.
std::string WithCrc(std::string data, std::uint32_t target) {
  // Works backwards from the wanted CRC. A forward step is reg = (reg >> 8) ^ table[(reg ^ byte) &
  // 0xFF], so the top byte of the result comes from the table entry alone and tells which entry
  // was used.
  const z_crc_t* table = get_crc_table();
  // crc32 returns the inverted register, so inverting its result gives back the register as it
  // stands after `data`.
  std::uint32_t reg = ~static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  // The register that must stand after the four added bytes, before the final inversion.
  std::uint32_t want = ~target;
  for (int i = 0; i < 4; ++i) {
    // The 256 table entries have 256 different top bytes, so exactly one matches and the search
    // ends before index 256.
    std::uint32_t index = 0;
    while ((table[index] >> 24) != (want >> 24)) ++index;
    // Undoes one step: removing the entry and shifting left restores the upper 24 bits of the
    // earlier register, and `index` fills the low byte, which still has the unknown data byte
    // mixed in by XOR.
    want = ((want ^ table[index]) << 8) | index;
  }
  // After four steps back, `want` is the starting register XORed with all four bytes, so XOR with
  // the real register leaves the bytes themselves.
  const std::uint32_t patch = want ^ reg;
  // Lowest byte first, the order in which this CRC-32 takes bytes into its register.
  for (int i = 0; i < 4; ++i) data += static_cast<char>((patch >> (8 * i)) & 0xFF);
  return data;
}

TEST(ManifestSignature, SignedBytesVerifyAndAnyChangeFails) {
  const SigningKey key = GenerateSigningKey();
  const SigningKey other = GenerateSigningKey();
  // 44 characters is what base64 gives for 32 bytes: ten full groups of three, then two bytes
  // padded with one "=".
  EXPECT_EQ(key.public_base64.size(), 44u);
  const std::string manifest = ManifestXml({{"V", {{"{AppDir}\\a", "a", "1"}}}});
  const std::string signature = SignManifest(manifest, key.private_base64);
  std::string why;
  EXPECT_TRUE(VerifyManifestSignature(manifest, signature, key.public_base64, why)) << why;
  EXPECT_TRUE(VerifyManifestSignature(manifest, signature + "\n", key.public_base64, why))
      << "a final line end in the file does not matter";

  std::string changed = manifest;
  // Flips only the lowest bit of the middle byte, so the length stays the same and the signature
  // has to cover the content.
  changed[changed.size() / 2] ^= 1;
  const struct {
    const char* name;
    std::string manifest, signature, key;
  } refused[] = {
      {"one byte changed", changed, signature, key.public_base64},
      {"another key's signature", manifest, SignManifest(manifest, other.private_base64),
       key.public_base64},
      {"empty signature", manifest, "", key.public_base64},
      {"not base64", manifest, "@@@@", key.public_base64},
      {"malformed key", manifest, signature, "c2hvcnQ="},
  };
  for (const auto& c : refused) {
    // Cleared for each row, or the reason left by the row before would satisfy the check that this
    // refusal gives one.
    why.clear();
    EXPECT_FALSE(VerifyManifestSignature(c.manifest, c.signature, c.key, why)) << c.name;
    EXPECT_NE(why, "") << c.name;
  }
  // Signing has no `why` to fill: a malformed private key is reported by an exception, where
  // verifying returns false.
  EXPECT_THROW(SignManifest(manifest, "c2hvcnQ="), std::runtime_error);
}

TEST(ManifestSignature, FileSha256) {
  TempFolder dir;
  // The published SHA-256 values for "abc" and for empty input; the second shows that an empty
  // file is digested, not treated as an error.
  EXPECT_EQ(FileSha256(dir.Write("abc", "abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(FileSha256(dir.Write("empty", "")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The result is 8 bytes, "evil" and the four added ones, yet has the same CRC-32 as the 12 bytes
  // of "good content".
  const std::string forged = WithCrc("evil", static_cast<std::uint32_t>(Crc("good content")));
  EXPECT_EQ(Crc(forged), Crc("good content")) << "the forging helper works";
}

TEST(ManifestSignature, ASettingMayAddAKey) {
  TempFolder app;
  // The value itself ends in "=", so only the first "=" of the line may part the name from the
  // value.
  app.Write("Settings/Settings.ini", "[SERVER]\nManifestPublicKey=abc=\n");
  // The test build has no built-in key, so the file's key applies.
  EXPECT_EQ(BuiltInServerSettings().manifest_public_key, "");
  EXPECT_EQ(ReadServerSettings(app.Dir()).manifest_public_key, "abc=");
}

// Mirrors serving a signed release, and an updater that holds the public key.
class SignedRelease : public ::testing::Test {
 protected:
  // An empty `served` means the server sends `content` itself; anything else is sent in its place
  // while the manifest still describes `content`. With `with_sha` false the entry carries CRC-32
  // and size but neither digest.
  struct File {
    std::string name, content, served;
    bool with_sha = true;
  };
  static std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }
  // A release as the publisher signs it: a serial and an expiry on PROJECTS, and for every
  // file the digests of its plain content and of the genuine bytes served (`content`).
  std::string Manifest(const std::vector<File>& files, std::int64_t serial = 100,
                       std::optional<std::int64_t> expires = std::nullopt) {
    std::string xml = "<PROJECTS Serial=\"" + std::to_string(serial) + "\" Expires=\"" +
                      FormatUtcTime(expires.value_or(Now() + 7 * 86400)) +
                      "\"><R><PName Value=\"V\"/>";
    for (const File& f : files) {
      // Names are put into the XML unescaped, so a test must not use characters such as "&" or a
      // quote in them.
      xml += "<FILE SaveName=\"{AppDir}\\" + f.name + "\" UrlName=\"" + f.name + "\" Hash=\"" +
             std::to_string(Crc(f.content)) + "\" Size=\"" + std::to_string(f.content.size()) +
             "\"";
      if (f.with_sha) {
        // One digest fills both attributes because the tests publish files unpacked: the genuine
        // body is the plain content. The file to be digested lies in `scratch`, so it never shows
        // up in the application folder.
        const std::string digest = FileSha256(scratch.Write("x", f.content));
        xml += " SHA256=\"" + digest + "\" UrlSHA256=\"" + digest + "\"";
      }
      xml += "/>";
    }
    return xml + "</R></PROJECTS>";
  }
  // Manifest and signature come in separately so that a test can pair ones that do not belong
  // together. An empty signature publishes no .sig at all, which is a different case from serving
  // an empty one.
  void Publish(TestServer& server, const std::string& prefix, const std::vector<File>& files,
               const std::string& manifest, const std::string& signature) {
    for (const File& f : files) server.Serve(prefix + f.name, f.served.empty() ? f.content : f.served);
    server.Serve(prefix + "updater.xml", manifest);
    if (!signature.empty()) server.Serve(prefix + "updater.xml.sig", signature);
  }
  // Reads `key.public_base64` at the time of the call, so a test that wants another key, or none,
  // must change it first. Each call also loads the settings from the application folder, which is
  // how a serial accepted by one engine reaches the next.
  std::unique_ptr<Engine> Updater(const std::array<std::string, 3>& mirrors) {
    EngineConfig config;
    config.app_dir = app.Dir();
    config.exe_path = app.Dir() + "autoupdater";
    config.server.mirrors = mirrors;
    config.server.manifest_public_key = key.public_base64;
    config.server.log_file = app.Dir() + "transfers.log";
    config.limits = TestLimits();
    config.manifest_pair_wait = std::chrono::milliseconds(0);
    // The engine reports to `view`, a fixture member, and the tests keep the engine in a local
    // variable, so it is gone before the view and the folders are.
    auto engine = std::make_unique<Engine>(view, std::move(config));
    engine->SetSettings(std::make_unique<Settings>(app.Dir()));
    engine->SetSelectedVersion("V");
    return engine;
  }

  SigningKey key = GenerateSigningKey();
  TempFolder app, scratch;
  RecordingSink view;
};

TEST_F(SignedRelease, VerifiedManifestInstallsFilesWhoseDigestMatches) {
  // Three cases in one release: good.dll is served as signed, forged.dll is served as other bytes
  // with the CRC-32 of the signed content, and unlisted.dll has no digests in the manifest.
  const std::vector<File> files = {
      {"good.dll", "new good"},
      {"forged.dll", "new forged", WithCrc("evil!", static_cast<std::uint32_t>(Crc("new forged")))},
      {"unlisted.dll", "new unlisted", "", false}};
  const std::string manifest = Manifest(files);
  TestServer server;
  Publish(server, "/", files, manifest, SignManifest(manifest, key.private_base64));
  server.Start();
  for (const File& f : files) app.Write(f.name, "old");
  auto engine = Updater({server.Url("/"), server.Url("/"), server.Url("/")});
  ASSERT_TRUE(engine->CheckUpdate());
  // Known before anything is fetched: a signed entry without digests is refused.
  engine->RunUpdate();
  EXPECT_EQ(view.rows.size(), 3u);
  EXPECT_EQ(view.rows[2].status, "Error");
  EXPECT_EQ(view.text,
            "Updates cannot be installed: refused: no UrlSHA256 in a signed manifest\n"
            "Nothing was changed; not ready: unlisted.dll (refused: no UrlSHA256 in a signed "
            "manifest)");
  // Nothing is wrong with good.dll, so zero requests show that one refused entry stops the run
  // before the first download.
  EXPECT_EQ(server.Requests("GET", "/good.dll"), 0);
  // Without it, the forged file is refused by its SHA-256, and the release stays whole.
  engine->SetTicked(view.IdOf(app.Path("unlisted.dll")), false);
  engine->RunUpdate();
  EXPECT_EQ(app.Read("good.dll"), "old") << "a release goes in whole or not at all";
  EXPECT_EQ(app.Read("forged.dll"), "old") << "a matching CRC-32 is not enough";
  EXPECT_EQ(app.Read("unlisted.dll"), "old") << "a signed entry without SHA256 is refused";
  EXPECT_EQ(view.rows[1].status, "Error");
  // Takes the last line only, since the text still holds what the first run wrote. With no line
  // break, npos + 1 wraps to 0 and the whole text is compared.
  EXPECT_EQ(view.text.substr(view.text.rfind('\n') + 1),
            "Nothing was changed; not ready: forged.dll (refused: the body's SHA-256 differs "
            "from UrlSHA256)");
  // A refused body must not stay behind as a staged file that a later run could pick up.
  EXPECT_FALSE(app.Exists("forged.dll.tmp"));
}

TEST_F(SignedRelease, BadSignaturesEndTheCheckLikeAnUnreachableMirror) {
  const std::vector<File> files = {{"a.dll", "new a"}};
  const std::string manifest = Manifest(files);
  std::string changed = manifest;
  // The first "a.dll" is the one in SaveName, so the manifest stays well-formed XML and only the
  // signature can give the change away.
  changed[changed.find("a.dll")] = 'b';
  const struct {
    const char* name;
    std::string manifest, signature;
    const char* logged;
  } cases[] = {
      {"changed by one byte", changed, SignManifest(manifest, key.private_base64),
       "does not match"},
      {"signed by another key", manifest, SignManifest(manifest, GenerateSigningKey().private_base64),
       "does not match"},
      {"no signature", manifest, "", "no signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    Publish(server, "/", files, c.manifest, c.signature);
    server.Start();
    app.Write("a.dll", "old");
    // Two rows expect the same words, so a log kept from the row before would hide a missing
    // entry. Removing a file that does not exist is no error here, which covers the first round.
    std::filesystem::remove(app.Path("transfers.log"));
    // All three mirrors are the same server, so failover cannot find a good manifest elsewhere and
    // hide the refusal.
    auto engine = Updater({server.Url("/"), server.Url("/"), server.Url("/")});
    EXPECT_FALSE(engine->CheckUpdate());
    EXPECT_EQ(view.checks.back().outcome, CheckEnded::Outcome::kUnreachable);
    EXPECT_EQ(view.text.rfind("The update server cannot be reached", 0), 0u) << view.text;
    EXPECT_NE(view.text.find(c.logged), std::string::npos) << "the pane names the cause";
    EXPECT_EQ(view.caption, "Autoupdater");
    EXPECT_TRUE(view.rows.empty());
    EXPECT_NE(app.Read("transfers.log").find(c.logged), std::string::npos)
        << app.Read("transfers.log");
    EXPECT_EQ(server.Requests("GET", "/a.dll"), 0);
  }
}

// A publication renames the signature, then the manifest: a client that fetches between the
// two renames (or meets a cache holding one of them) holds a pair that does not belong
// together, and asks for both once more, past the caches, before it gives up on the mirror.
TEST_F(SignedRelease, AManifestAndASignatureOfTwoPublicationsAreAskedForOnceMore) {
  const std::vector<File> files = {{"a.dll", "new a"}};
  const std::string old_manifest = Manifest(files, 100);
  const std::string manifest = Manifest(files, 101);
  // Belongs to serial 101 only; together with the manifest of serial 100 it makes the mixed pair.
  const std::string signature = SignManifest(manifest, key.private_base64);
  for (const bool settles : {true, false}) {
    SCOPED_TRACE(settles ? "the publication settles" : "the pair stays mixed");
    TestServer server;
    server.Serve("/a.dll", "new a");
    server.Serve("/updater.xml.sig", signature);
    int manifests = 0;
    server.On("/updater.xml", [&](const httplib::Request& request, httplib::Response& response) {
      // Counts GET requests only, so a HEAD cannot bring on the new manifest early. When the
      // publication settles, the first GET gets serial 100 and the second gets 101.
      if (request.method == "GET") ++manifests;
      response.set_content(settles && manifests > 1 ? manifest : old_manifest, "text/xml");
    });
    server.Start();
    app.Write("a.dll", "old");
    std::filesystem::remove(app.Path("transfers.log"));
    auto engine = Updater({server.Url("/"), server.Url("/"), server.Url("/")});
    EXPECT_EQ(engine->CheckUpdate(), settles);
    // The total is two in both rounds, even when the pair stays mixed and the same address fills
    // all three mirror slots.
    EXPECT_EQ(server.Requests("GET", "/updater.xml"), 2) << "asked for once more, only once";
    EXPECT_EQ(server.Requests("GET", "/updater.xml.sig"), 2);
    EXPECT_EQ(server.LastHeader("Cache-Control"), "no-cache") << "past the caches";
    EXPECT_NE(app.Read("transfers.log").find("once more"), std::string::npos);
    EXPECT_EQ(view.checks.back().outcome,
              settles ? CheckEnded::Outcome::kUpdates : CheckEnded::Outcome::kUnreachable);
  }
}

TEST_F(SignedRelease, FailoverForTheManifestAndForOneFile) {
  const std::vector<File> files = {{"a.dll", "new a"}, {"b.dll", "new b"}};
  const std::string manifest = Manifest(files);
  const std::string signature = SignManifest(manifest, key.private_base64);
  TestServer broken, full;
  // The chosen mirror lost its manifest; the next one lacks b.dll; the last one has it all.
  broken.Serve("/m0/a.dll", "new a");
  Publish(full, "/m2/", files, manifest, signature);
  full.Serve("/m1/updater.xml", manifest);
  full.Serve("/m1/updater.xml.sig", signature);
  full.Serve("/m1/a.dll", "new a");
  broken.Start();
  full.Start();
  app.Write("a.dll", "old");
  app.Write("b.dll", "old");
  auto engine = Updater({broken.Url("/m0/"), full.Url("/m1/"), full.Url("/m2/")});
  ASSERT_TRUE(engine->CheckUpdate());
  // Mirrors are numbered from 0, so 1 is the second address given to Updater.
  EXPECT_EQ(engine->MirrorNumber(), 1) << "the mirror that served the manifest";
  EXPECT_EQ(engine->BaseUrl(), full.Url("/m1/"));
  engine->RunUpdate();
  EXPECT_EQ(app.Read("a.dll"), "new a");
  EXPECT_EQ(app.Read("b.dll"), "new b") << "fetched from another mirror";
  EXPECT_EQ(full.Requests("GET", "/m2/b.dll"), 1);
  EXPECT_EQ(view.text, "All updates have been installed");
}

// A man in the middle replaying last month's genuine manifest and signature must neither roll
// files back nor hide new releases for ever.
TEST_F(SignedRelease, ReplaysOfOlderOrExpiredManifestsAreRefused) {
  const std::vector<File> files = {{"a.dll", "new a"}};
  // The expiries are set against this one moment. The rows put the clock allowance between one
  // hour, which is accepted, and two days, which is refused.
  const std::int64_t now = Now();
  // The order of the rows matters, because the accepted serial is saved in the shared folder. 200
  // is stored, so 199 fails; the expired 300 and the unreadable expiry with serial 500 must leave
  // no trace, or the second 200 would be refused; 201 is then stored and turns the last 200 into a
  // replay.
  const struct {
    const char* name;
    std::string manifest;
    bool accepted;
    const char* logged;
  } cases[] = {
      {"the current release", Manifest(files, 200), true, ""},
      {"an older serial", Manifest(files, 199), false, "Serial 199 is below 200"},
      {"expired", Manifest(files, 300, now - 2 * 86400), false, "the manifest expired at"},
      {"no serial", std::string("<PROJECTS Expires=\"") + FormatUtcTime(now + 86400) +
                        "\"><R><PName Value=\"V\"/></R></PROJECTS>",
       false, "without Serial and Expires"},
      {"an expiry not in its form", std::string("<PROJECTS Serial=\"500\" Expires=\"tomorrow\">"
                                                "<R><PName Value=\"V\"/></R></PROJECTS>"),
       false, "without Serial and Expires"},
      {"the same serial again", Manifest(files, 200), true, ""},
      {"expired within the clock allowance", Manifest(files, 200, now - 3600), true, ""},
      {"a refreshed release", Manifest(files, 201, now + 30 * 86400), true, ""},
      {"the replay of the first", Manifest(files, 200), false, "Serial 200 is below 201"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    // Each manifest gets a genuine signature, so a refusal here can only come from the serial or
    // the expiry.
    Publish(server, "/", files, c.manifest, SignManifest(c.manifest, key.private_base64));
    server.Start();
    app.Write("a.dll", "old");
    std::filesystem::remove(app.Path("transfers.log"));
    auto engine = Updater({server.Url("/"), server.Url("/"), server.Url("/")});
    const bool listed = engine->CheckUpdate();
    EXPECT_EQ(listed, c.accepted);
    // The view outlives each round, so a refused check must also clear the row that an accepted
    // one listed before it.
    EXPECT_EQ(view.rows.size(), c.accepted ? 1u : 0u);
    if (!c.accepted) {
      EXPECT_NE(app.Read("transfers.log").find(c.logged), std::string::npos)
          << app.Read("transfers.log");
    }
  }
  // A new Settings object reads the file afresh, so this shows the serial on disk, not one held in
  // an engine's memory.
  EXPECT_EQ(Settings(app.Dir()).ManifestSerial(), 201) << "the highest serial is remembered";
}

// The publisher's own word reaches beyond the application folder, but never with control
// characters; the served bytes are checked before anything is unpacked.
TEST_F(SignedRelease, SignedTargetsOutsideTheFolderAndTheServedDigest) {
  TempFolder shared;
  const std::string digest = FileSha256(scratch.Write("x", "new shared"));
  // The three entries are a valid file in a folder outside the application's, a name in which
  // "&#10;" becomes a line break once the XML is parsed, and b.dll with the right SHA256 but a
  // UrlSHA256 that its body does not have.
  const std::string manifest =
      "<PROJECTS Serial=\"1\" Expires=\"" + FormatUtcTime(Now() + 86400) +
      "\"><R><PName Value=\"V\"/>"
      "<FILE SaveName=\"" + shared.Dir() + "s.dat\" UrlName=\"s\" Hash=\"" +
      std::to_string(Crc("new shared")) + "\" Size=\"10\" SHA256=\"" + digest +
      "\" UrlSHA256=\"" + digest + "\"/>"
      "<FILE SaveName=\"" + shared.Dir() + "x&#10;y.dat\" UrlName=\"s\" Hash=\"1\" Size=\"10\" SHA256=\"" +
      digest + "\" UrlSHA256=\"" + digest + "\"/>"
      "<FILE SaveName=\"{AppDir}\\b.dll\" UrlName=\"b\" Hash=\"" + std::to_string(Crc("new b")) +
      "\" Size=\"5\" SHA256=\"" + FileSha256(scratch.Write("x", "new b")) + "\" UrlSHA256=\"" +
      std::string(64, 'a') + "\"/>"
      "</R></PROJECTS>";
  TestServer server;
  server.Serve("/s", "new shared");
  server.Serve("/b", "new b");
  server.Serve("/updater.xml", manifest);
  server.Serve("/updater.xml.sig", SignManifest(manifest, key.private_base64));
  server.Start();
  app.Write("b.dll", "old");
  auto engine = Updater({server.Url("/"), server.Url("/"), server.Url("/")});
  // A refused entry is dropped by itself; the rest of the manifest is still listed.
  ASSERT_TRUE(engine->CheckUpdate());
  EXPECT_EQ(view.rows.size(), 2u) << "s.dat and b.dll; the name with a line break is refused";
  engine->RunUpdate();
  EXPECT_EQ(app.Read("b.dll"), "old") << "served bytes that differ from UrlSHA256";
  EXPECT_NE(app.Read("transfers.log").find("differs from UrlSHA256"), std::string::npos);
  EXPECT_EQ(shared.Entries(), std::vector<std::string>{"s.dat.tmp"}) << "staged, not installed";
  // Without b.dll the release is whole again, so this run installs s.dat and leaves no .tmp beside
  // it.
  engine->SetTicked(view.IdOf(app.Path("b.dll")), false);
  engine->RunUpdate();
  EXPECT_EQ(shared.Read("s.dat"), "new shared");
  EXPECT_EQ(shared.Entries(), std::vector<std::string>{"s.dat"});
}

// An unchanged manifest comes from the copy kept at the last check (a 304 and no body), and
// that copy is checked like a fresh one: signature, serial and expiry.
TEST_F(SignedRelease, TheKeptCopyIsCheckedLikeAFreshManifest) {
  const std::vector<File> files = {{"a.dll", "new a"}};
  const std::string manifest = Manifest(files, 300);
  const std::string signature = SignManifest(manifest, key.private_base64);
  TestServer server;
  // Sends the ETag with every answer and a 304 without a body to a client that names it, so such a
  // client can get the manifest only from its kept copy.
  server.On("/updater.xml", [&](const httplib::Request& request, httplib::Response& response) {
    response.set_header("ETag", "\"300\"");
    if (request.get_header_value("If-None-Match") == "\"300\"")
      response.status = 304;
    else
      response.set_content(manifest, "application/xml");
  });
  server.Serve("/updater.xml.sig", signature);
  server.Serve("/a.dll", "new a");
  server.Start();
  app.Write("a.dll", "old");
  auto engine = Updater({server.Url("/"), server.Url("/"), server.Url("/")});
  ASSERT_TRUE(engine->CheckUpdate());
  ASSERT_TRUE(engine->CheckUpdate());
  EXPECT_EQ(server.Requests("GET", "/updater.xml"), 1);
  EXPECT_EQ(server.Requests("GET", "/updater.xml.sig"), 1) << "the kept signature is used";

  // Whatever has the kept copy in hand must not slip a changed one in.
  std::string changed = manifest;
  // The new name has the same length and the XML stays valid, so if the changed copy were used the
  // row below would read b.dll.
  changed.replace(changed.find("a.dll"), 5, "b.dll");
  app.Write("Settings/updater.xml.kept", changed);
  ASSERT_TRUE(engine->CheckUpdate());
  EXPECT_EQ(view.rows.at(0).caption, "a.dll");
  EXPECT_EQ(server.Requests("GET", "/updater.xml"), 2) << "refused and fetched again";

  // A higher serial accepted meanwhile: the kept copy and the mirror's are both too old now.
  engine->settings().SetManifestSerial(301);
  // The kept copy is refused first, and fetching again does not help, since the server still
  // offers serial 300.
  EXPECT_FALSE(engine->CheckUpdate());
  EXPECT_NE(app.Read("transfers.log").find("the kept copy (304): refused: Serial 300 is below 301"),
            std::string::npos)
      << app.Read("transfers.log");
}

TEST_F(SignedRelease, UnsignedMirrorsStillWorkWithoutAKey) {
  const std::vector<File> files = {{"a.dll", "new a", "", false}};
  TestServer server;
  Publish(server, "/", files, Manifest(files), "");
  server.Start();
  app.Write("a.dll", "old");
  // Must come before Updater, which copies the key into the configuration. With no key the
  // signature is not even asked for, and an entry without digests, refused in a signed release, is
  // installed.
  key.public_base64.clear();
  auto engine = Updater({server.Url("/"), server.Url("/"), server.Url("/")});
  ASSERT_TRUE(engine->CheckUpdate());
  engine->RunUpdate();
  EXPECT_EQ(app.Read("a.dll"), "new a");
  EXPECT_EQ(server.Requests("GET", "/updater.xml.sig"), 0);
}

}  // namespace
