// autoupdater-publish push: copies a published mirror folder to object storage (or anything else
// rclone writes to) in the order that keeps every client whole while it runs. A client reads the
// manifest first and the bodies it names afterwards, so the bodies go up before the manifest that
// names them, and the bodies a previous manifest named go away only after the new manifest is up
// (and only those the publish has pruned locally, which waited out the grace period).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands.h"
#include "platform/platform.h"
#include "update/transfer.h"

namespace publish {
namespace {

namespace fs = std::filesystem;

// rclone's filter rules for what only the publisher's store uses: the grace period's record,
// the earlier versions patches are made from, and the work files of a publish under way.
const std::vector<std::string> kStoreOnly = {"- .named",           "- *.publishing",
                                             "- /updater.xml.tmp", "- /updater.xml.sig.tmp",
                                             "- /_history/**",     "- /**/_history/**"};

// Filter arguments: the rules in order (the first that matches a path decides), then `last`.
std::vector<std::string> Filters(const std::vector<std::string>& rules,
                                 const std::vector<std::string>& more, const std::string& last) {
  std::vector<std::string> args;
  for (const auto* list : {&rules, &more})
    for (const std::string& rule : *list) {
      args.push_back("--filter");
      args.push_back(rule);
    }
  args.push_back("--filter");
  args.push_back(last);
  return args;
}

// `remote` with `name` below it, as rclone writes paths: "s3:bucket" + "x" is "s3:bucket/x",
// "remote:" + "x" is "remote:x".
std::string Below(const std::string& remote, const std::string& name) {
  if (remote.empty() || remote.back() == '/' || remote.back() == ':') return remote + name;
  return remote + "/" + name;
}

class Rclone {
 public:
  explicit Rclone(const PushOptions& options) : options_(options) {}

  // Runs one rclone command: `command`, the publisher's own options, `flags`, then "--" and the
  // paths, so that a folder or remote whose name starts with '-' is never read as an option.
  // Throws std::runtime_error saying which step failed and that the steps after it did not run.
  void Run(const std::string& step, const std::string& command, std::vector<std::string> flags,
           const std::vector<std::string>& paths) const {
    // One recursive listing instead of one per folder: buckets bill per listing request, and
    // the store's two levels of hex folders would make thousands of them.
    std::vector<std::string> args = {command, "--fast-list"};
    args.insert(args.end(), options_.rclone_options.begin(), options_.rclone_options.end());
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back("--");
    args.insert(args.end(), paths.begin(), paths.end());
    std::printf("push: %s\n", step.c_str());
    std::fflush(stdout);
    std::string error;
    const int code = platform::RunProgram(options_.rclone, args, &error);
    if (code == -1)
      throw std::runtime_error(error + " (install Debian's rclone, or name it with --rclone)");
    if (code != 0)
      throw std::runtime_error("rclone " + command + " exited with " + std::to_string(code) +
                               " while the push " + step +
                               "; nothing after that step was done, so clients keep what the "
                               "remote served before it: push again");
  }

 private:
  const PushOptions& options_;
};

// Fetches `name` below the public base URL and compares it with the mirror's copy.
void CheckServed(const std::string& base, const fs::path& mirror, const std::string& name) {
  const std::string url = base + name;
  std::string served, error;
  if (update::FetchUrl(url, "", served, update::TransferLimits{}, {}, &error) <= 0)
    throw std::runtime_error("cannot fetch " + url + (error.empty() ? "" : ": " + error));
  const std::vector<std::uint8_t> local = ReadBytes(mirror / name);
  if (served.size() != local.size() ||
      !std::equal(served.begin(), served.end(), local.begin(),
                  [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
    throw std::runtime_error(
        url + " serves other bytes than " + (mirror / name).string() + " (" +
        std::to_string(served.size()) + " bytes, not " + std::to_string(local.size()) +
        "): something between the bucket and the clients keeps an old copy, and must ask the "
        "bucket again each time (Cache-Control: no-cache)");
  std::printf("push: %s serves the pushed %s\n", tools::TerminalText(url).c_str(), name.c_str());
}

}  // namespace

void Push(const PushOptions& options) {
  const fs::path mirror = options.mirror;
  if (!fs::is_directory(mirror))
    throw tools::UsageError("MIRROR_DIR is not a folder: " + options.mirror);
  if (!platform::IsRegularFile((mirror / "updater.xml").string()))
    throw tools::UsageError("MIRROR_DIR holds no updater.xml: publish into it first");
  if (options.remote.empty()) throw tools::UsageError("REMOTE:PATH is empty");
  std::string check_base = options.check_url.value_or("");
  if (options.check_url) {
    if (check_base.rfind("http://", 0) != 0 && check_base.rfind("https://", 0) != 0)
      throw tools::UsageError("--check-url needs an http:// or https:// URL: " + check_base);
    if (check_base.back() != '/') check_base += '/';
  }
  // The source as rclone reads a folder, whatever the name looks like ("a:b" would be a remote).
  const std::string source = fs::absolute(mirror).lexically_normal().string() + "/";
  const std::string& remote = options.remote;
  const bool signed_mirror = platform::IsRegularFile((mirror / "updater.xml.sig").string());
  const Rclone rclone(options);
  const std::vector<std::string> bodies = {"+ /_files/**", "+ /**/_files/**"};
  const std::string immutable = std::string("Cache-Control: ") + kBodyCacheControl;
  const std::string no_cache = std::string("Cache-Control: ") + kManifestCacheControl;

  // 1. Bodies. The content-named ones never change, so caches may keep them for ever; anything
  //    else a manifest may name (a project still in the earlier layout) must be asked for again.
  std::vector<std::string> flags = Filters(kStoreOnly, bodies, "- **");
  flags.insert(flags.end(), {"--header-upload", immutable});
  rclone.Run("uploads the content-named bodies", "copy", flags, {source, remote});
  flags =
      Filters(kStoreOnly,
              {"- /updater.xml", "- /updater.xml.sig", "- /_files/**", "- /**/_files/**"}, "+ **");
  flags.insert(flags.end(), {"--header-upload", no_cache});
  rclone.Run("uploads the other files", "copy", flags, {source, remote});

  // 2. The signature, then the manifest it signs. Always sent, even when rclone would find them
  //    unchanged, so that their cache rule is set on a remote filled by other means. An unsigned
  //    mirror drops the remote's signature before its manifest goes up, as publish does locally.
  const std::vector<std::string> send = {"--ignore-times", "--header-upload", no_cache};
  if (signed_mirror) {
    rclone.Run("uploads updater.xml.sig", "copyto", send,
               {source + "updater.xml.sig", Below(remote, "updater.xml.sig")});
  } else {
    std::vector<std::string> signature_only = Filters({}, {"+ /updater.xml.sig"}, "- **");
    signature_only.insert(signature_only.end(), {"--max-depth", "1"});
    rclone.Run("removes the remote's updater.xml.sig (the mirror is unsigned)", "delete",
               signature_only, {remote});
  }
  rclone.Run("uploads updater.xml", "copyto", send,
             {source + "updater.xml", Below(remote, "updater.xml")});

  // 3. Bodies the publish pruned after their grace period go from the remote too. Only the
  //    store's folders are compared, so nothing else on the remote is ever deleted.
  rclone.Run(
      "removes the bodies the mirror folder no longer holds", "sync",
      Filters(kStoreOnly,
              {"+ /_files/**", "+ /**/_files/**", "+ /_patches/**", "+ /**/_patches/**"}, "- **"),
      {source, remote});

  // 4. What the clients get, through whatever stands between them and the bucket.
  if (options.check_url) {
    CheckServed(check_base, mirror, "updater.xml");
    if (signed_mirror) CheckServed(check_base, mirror, "updater.xml.sig");
  }
  std::printf("pushed %s to %s\n", options.mirror.c_str(), tools::TerminalText(remote).c_str());
}

}  // namespace publish
