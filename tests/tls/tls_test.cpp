// HTTPS with a private certificate authority: the updater trusts what [SERVER] CAFile or the
// usual environment variables name, and nothing it was not told to trust. The certificates are
// made by the test with the openssl tool.
#include <gtest/gtest.h>

#include <cstdlib>

#include "update/update.h"
#include "update/update_support.h"

namespace {

using namespace update;
using namespace update::testing_support;

// Runs a shell command; true when it exits 0.
bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// A certificate authority and a certificate for 127.0.0.1 signed by it, in `dir`.
bool MakeCertificates(const std::string& dir) {
  const std::string q = "'" + dir + "'";
  return Shell("cd " + q + " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "
               "'/CN=Test Private CA' -keyout ca.key -out ca.pem >/dev/null 2>&1") &&
         Shell("cd " + q + " && openssl req -newkey rsa:2048 -nodes -subj '/CN=127.0.0.1' "
               "-keyout server.key -out server.csr >/dev/null 2>&1") &&
         Shell("cd " + q + " && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
               "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
               "-days 2 -extfile san.ext -out server.pem >/dev/null 2>&1");
}

class PrivateCa : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeCertificates(certs.Dir())) << "the openssl tool could not make certificates";
    server = std::make_unique<httplib::SSLServer>(certs.Path("server.pem").c_str(),
                                                  certs.Path("server.key").c_str());
    ASSERT_TRUE(server->is_valid());
    const std::string manifest =
        ManifestXml({{"V", {{"{AppDir}\\a.dat", "a.dat", std::to_string(Crc("new a")), "5"}}}});
    server->Get("/updater.xml", [manifest](const httplib::Request&, httplib::Response& r) {
      r.set_content(manifest, "application/xml");
    });
    server->Get("/a.dat", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("new a", "application/octet-stream");
    });
    port = server->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread = std::thread([this] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    app.Write("a.dat", "old a");
  }
  void TearDown() override {
    if (server) server->stop();
    if (thread.joinable()) thread.join();
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port) + "/"; }
  // The updater as the program makes it: its [SERVER] section read from the settings file.
  bool Update(const std::string& settings_extra) {
    app.Write("Settings/Settings.ini", "[SERVER]\nMirror0=" + Url() + "\nMirror1=" + Url() +
                                           "\nMirror2=" + Url() + "\n" + settings_extra);
    EngineConfig config;
    config.app_dir = app.Dir();
    config.exe_path = app.Dir() + "autoupdater";
    config.server = ReadServerSettings(app.Dir());
    config.limits = TestLimits();
    view = RecordingSink();
    engine = std::make_unique<Engine>(view, std::move(config));
    engine->SetSettings(std::make_unique<Settings>(app.Dir()));
    engine->SetSelectedVersion("V");
    if (!engine->CheckUpdate()) return false;
    engine->RunUpdate();
    return app.Read("a.dat") == "new a";
  }

  TempFolder certs, app;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  RecordingSink view;
  std::unique_ptr<Engine> engine;
};

TEST_F(PrivateCa, UntrustedUntilTheSettingsNameTheBundle) {
  ::unsetenv("CURL_CA_BUNDLE");
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_FALSE(Update(""));
  EXPECT_FALSE(engine->ManifestReached());
  EXPECT_NE(engine->ManifestFailure().find("certificate"), std::string::npos)
      << engine->ManifestFailure();
  EXPECT_EQ(app.Read("a.dat"), "old a");

  // Relative to the application folder, as a bundle shipped with the program would be.
  std::filesystem::copy_file(certs.Path("ca.pem"), app.Path("private-ca.pem"));
  EXPECT_TRUE(Update("CAFile=private-ca.pem\n")) << engine->ManifestFailure();
}

TEST_F(PrivateCa, TheEnvironmentVariablesOfTheCurlToolAreHonoured) {
  for (const char* variable : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    SCOPED_TRACE(variable);
    app.Write("a.dat", "old a");
    ::unsetenv("CURL_CA_BUNDLE");
    ::unsetenv("SSL_CERT_FILE");
    ::setenv(variable, certs.Path("ca.pem").c_str(), 1);
    EXPECT_TRUE(Update("")) << engine->ManifestFailure();
    ::unsetenv(variable);
  }
  // Another authority's bundle is not widened by the system's: the check stays refused.
  ASSERT_TRUE(Shell("cd '" + certs.Dir() + "' && openssl req -x509 -newkey rsa:2048 -nodes "
                    "-days 2 -subj '/CN=Other CA' -keyout other.key -out other.pem "
                    ">/dev/null 2>&1"));
  app.Write("a.dat", "old a");
  ::setenv("CURL_CA_BUNDLE", certs.Path("other.pem").c_str(), 1);
  EXPECT_FALSE(Update(""));
  ::unsetenv("CURL_CA_BUNDLE");
}

}  // namespace
