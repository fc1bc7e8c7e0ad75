// update/manifest_source.h: where the manifest of a check comes from: the three mirrors (the
// start-up race among them, the one that served last), its signature, serial and expiry, and
// the copy kept from the last check with the validators that make an unchanged manifest cost
// no body.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "update/file_system.h"
#include "update/local_files.h"
#include "update/manifest.h"
#include "update/mirror_race.h"
#include "update/transfer.h"

namespace update {

class Settings;

// How far past its expiry a signed manifest is still taken, for clocks that run ahead.
inline constexpr std::int64_t kClockSkewSeconds = 24 * 60 * 60;

// The manifest a check works on, and what the mirrors said when none served one.
struct FetchedManifest {
  std::unique_ptr<Manifest> manifest;  // nullptr: no mirror served one
  // It carried a valid signature (only ever with a public key set), so its targets may leave
  // the application folder and its digests are binding.
  bool verified = false;
  // When no mirror served one: the last mirror's account of why, and whether it answered with
  // something that is not a manifest (a maintenance page) rather than not at all.
  std::string why;
  bool not_a_manifest = false;
  // No mirror served a manifest and one of them answered with a text that is not one: the
  // first such error (a damaged manifest is worth saying so).
  std::optional<ManifestError> damaged;
};

class ManifestSource {
 public:
  struct Config {
    std::shared_ptr<Fetcher> fetcher;
    // The engine's limits, its connection cache included: the race, the manifest, its
    // signature and the files of a run travel over the same connections.
    TransferLimits limits;
    std::array<std::string, 3> mirrors;  // base URLs, each ending in "/"
    std::string public_key;              // "": manifests are taken unsigned
    std::string settings_folder;         // where the kept copy lives, ending in "/"
    // How long to wait before asking a mirror once more for a manifest and a signature that do
    // not belong together: a publication caught between its two renames, or a cache in front
    // holding one of them.
    std::chrono::milliseconds pair_wait{1000};
  };
  // `files` and `stop` must outlive the source; `stop` is asked between steps and inside
  // every transfer.
  ManifestSource(Config config, FileSystem& files, StopCheck stop);
  ~ManifestSource();
  ManifestSource(const ManifestSource&) = delete;
  ManifestSource& operator=(const ManifestSource&) = delete;

  // The mirror asked first (0 to 2) and its base URL. Safe to read from any thread.
  int MirrorNumber() const noexcept { return mirror_number_; }
  const std::string& BaseUrl() const noexcept { return base_url_; }
  void SetBaseUrl(std::string url);
  // Starts where the last manifest came from ([STATE] of `settings`): a mirror that failed
  // then is not asked first on every start. Only a mirror of the settings counts.
  void StartAtRemembered(const Settings& settings);
  // Base URLs to try: the chosen one first, then the other mirrors.
  std::vector<std::string> MirrorOrder() const;

  // Start-up: races the mirrors for at most `wait` and chooses the lowest-numbered one whose
  // manifest arrived (mirror 0 when none did). The probes ask with the kept copy's validators
  // and over the shared connections, and the next Fetch takes the chosen mirror's answer
  // instead of asking again. Probes still running go on until the next race or the source's
  // end. Throws only std::system_error, when a probe thread cannot be started.
  void Race(std::chrono::milliseconds wait, const Settings& settings);

  // The manifest from the chosen mirror, else from the others in turn; with a public key only
  // one whose signature holds, whose release serial is not below the highest accepted before
  // and which has not expired. Moves the choice to the mirror that served it and remembers
  // that mirror in `settings`. Raises what the settings file raises when it cannot be written.
  FetchedManifest Fetch(Settings& settings);

 private:
  struct Attempt;  // what the mirrors said so far in one Fetch
  std::unique_ptr<Manifest> FromMirror(const std::string& mirror, bool use_cache,
                                       Settings& settings, Attempt& attempt);
  // One GET of `url` into text over the shared connections; `revalidate` asks caches on the
  // way to ask the server.
  std::int64_t Get(const std::string& url, std::string& text, TransferEvents conditions,
                   TransferResponse* response, std::string& error, bool revalidate) const;
  // What the kept copy of the last accepted manifest lets a request ask with: empty when
  // there is none. Last-Modified only goes to the very URL that gave it; the ETag goes to
  // every mirror, which copies of one publication share.
  TransferEvents ConditionsFor(const std::string& url, const Settings& settings) const;
  bool LoadKeptCopy(std::string& text, std::string& signature) const;
  void Keep(const std::string& url, const std::string& text, const std::string& signature,
            const TransferResponse& response, Settings& settings);
  void DropKeptCopy(Settings& settings);
  std::string KeptPath(const char* name) const { return config_.settings_folder + name; }
  // Waits `pair_wait`, asking `stop_` in short steps; false when stopped.
  bool PairWait() const;

  static constexpr char kManifestCopy[] = "updater.xml.kept";
  static constexpr char kSignatureCopy[] = "updater.xml.sig.kept";
  // [STATE] key of the mirror that served the last accepted manifest.
  static constexpr char kServingMirrorKey[] = "ManifestMirror";

  Config config_;
  FileSystem& files_;
  StopCheck stop_;
  std::atomic<int> mirror_number_{0};
  std::string base_url_;
  // The chosen mirror's answer from the race, taken by the next Fetch.
  std::optional<MirrorRace::Answer> raced_;
  std::string raced_url_;
  // Last, so that its probes are stopped and joined before anything else goes.
  std::unique_ptr<MirrorRace> race_;
};

}  // namespace update
