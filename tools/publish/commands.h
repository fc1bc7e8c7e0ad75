// tools/publish/commands.h: the work behind each autoupdater-publish command, apart from the
// command-line parsing.
//
// Every command returns normally on success. A problem with how the tool was called throws
// tools::UsageError (exit code 2); a problem with the data (a release file that cannot be read,
// a manifest that cannot be edited, a mirror with faults) throws another std::exception whose
// text says what is wrong (exit code 1). Passwords are never printed.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/common/common.h"
#include "manifest/writer.h"
#include "deltas.h"

namespace publish {

// The manifest's writer, which the commands use throughout.
using namespace manifest;

// A check that found problems (each already reported on stderr).
class ProblemsFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// --expires-in: days from now until updaters stop taking a signed manifest, unless a publish
// or a refresh signs a newer one first. At most a year: until it expires, a signed manifest
// that was once genuine can be served again to hold clients at its release.
inline constexpr int kDefaultExpiresInDays = 30;
inline constexpr int kMaxExpiresInDays = 366;
// verify --public-key warns when less time than this is left before the manifest expires.
inline constexpr int kExpiryWarningDays = 7;

struct PublishOptions {
  std::string project;
  std::string from;    // release folder
  std::string mirror;  // mirror folder; created when missing
  std::optional<std::string> url_prefix;  // default: derived from the project name
  std::optional<std::uint8_t> level;      // --pack; nullopt: files are copied
  // --level-for PATTERN=LEVEL, first match wins over `level`; eclNone copies the file.
  std::vector<std::pair<std::string, std::uint8_t>> level_rules;
  bool encrypt = false;
  std::optional<std::string> news_file;
  std::optional<std::string> info_file;
  unsigned threads = 0;  // 0: one per core
  bool progress = false;
  // --sign-key: the private key file of `keygen`. Every file entry then carries the SHA-256 of
  // its plain file and of the file in the mirror, the PROJECTS root a new release serial and an
  // expiry, and updater.xml.sig holds the signature of the manifest's bytes.
  std::optional<std::string> sign_key_file;
  int expires_in_days = kDefaultExpiresInDays;  // --expires-in, used when signing
  // --deltas: patches to each changed file from up to this many of its earlier versions
  // (0: none, and the patch store is emptied).
  int deltas = kDefaultDeltas;
  // --keep-days: bodies no manifest names any more stay this long after the publish that
  // stopped naming them, for clients that fetched the manifest before it.
  int keep_days = kDefaultKeepDays;
  // --now (hidden, for tests): the Unix time the grace period is counted at.
  std::optional<std::int64_t> now;
};
// True when `path` matches `pattern`, where '*' stands for any run of characters ('/'
// included) and '?' for one character.
bool GlobMatch(std::string_view pattern, std::string_view path) noexcept;
// Puts every file of the release into the mirror and writes the project into updater.xml.
void Publish(const PublishOptions& options, const tools::Secret& password);

struct RefreshOptions {
  std::string mirror;
  std::string sign_key_file;
  int expires_in_days = kDefaultExpiresInDays;
};
// Signs MIRROR/updater.xml again with a new release serial and expiry, leaving every file and
// project as it is; run between releases so that updaters keep taking the manifest. Refuses a
// manifest with an entry (other than AutoDel) that lacks SHA256 or UrlSHA256, as the new
// signature would vouch for it.
void Refresh(const RefreshOptions& options);

// The folder (with a final "/") that a project's files go to when no --url-prefix is given:
// the name with every character but letters, digits, '.', '-' and '_' made '_'.
std::string DefaultUrlPrefix(const std::string& project);
struct VerifyOptions {
  std::string mirror;
  std::optional<std::string> project;  // only this project
  // --public-key: the updater's key (base64, as keygen writes into NAME.pub), or a file that
  // holds it. With it the manifest must be signed by that key (updater.xml.sig), carry Serial
  // and Expires, and not have expired; the time left is printed, with a warning under
  // kExpiryWarningDays.
  std::optional<std::string> public_key;
  bool progress = false;
};
// Checks every entry of MIRROR/updater.xml against its file, and with a public key the
// signature and the expiry; throws ProblemsFound after listing each problem on stderr. A key
// that is neither a file nor a base64 Ed25519 public key is a UsageError.
void Verify(const VerifyOptions& options, const tools::Secret& password);

struct StatusOptions {
  std::string mirror;  // http(s) base URL or mirror folder
  std::string project;
  std::string app_dir;
  bool json = false;
};
// Prints what the updater would list for the installed folder, and which files it would
// delete.
void Status(const StatusOptions& options);

// Writes a new Ed25519 key pair: NAME.key (the private key, readable by its owner only) and
// NAME.pub (the public key, one line of base64, for AUTOUPDATER_MANIFEST_PUBLIC_KEY). Refuses
// to replace either file. Prints the names, never the private key.
void Keygen(const std::string& name);

struct ServeOptions {
  std::string mirror;
  int port = 8080;  // 0: any free port
  bool quiet = false;
};
// Serves the mirror folder on 127.0.0.1 until interrupted (SIGINT or SIGTERM). Prints the base
// URL on the first line of stdout as soon as the server listens.
void Serve(const ServeOptions& options);

struct PushOptions {
  std::string mirror;  // the published mirror folder
  std::string remote;  // where it goes, as rclone names it: REMOTE:PATH
  // --check-url: the mirror's public base URL, through which the pushed manifest (and its
  // signature) is fetched back and compared.
  std::optional<std::string> check_url;
  std::string rclone = "rclone";            // --rclone: the program
  std::vector<std::string> rclone_options;  // --rclone-option: added to every rclone run
};
// Copies the mirror folder to `remote` with rclone, as a child process with an argument vector
// (never a shell), in the order that keeps clients whole meanwhile: the content-named bodies
// (stored with Cache-Control for ever), the other files a manifest may name, updater.xml.sig
// (or its removal when the mirror is unsigned), updater.xml (both stored with no-cache), then
// the deletion of bodies in the store's folders that the mirror folder no longer holds (those
// publish pruned after their grace period). What only the publisher's store uses (_history/,
// _files/.named, work files) stays at home. Prints each step. A failed step throws
// std::runtime_error naming it, and no later step runs. With `check_url`, the manifest is then
// fetched through it and must be the mirror folder's byte for byte (std::runtime_error if not).
// A MIRROR_DIR without updater.xml or a bad --check-url is a tools::UsageError.
void Push(const PushOptions& options);

}  // namespace publish
