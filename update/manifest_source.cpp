// Where the manifest comes from (update/manifest_source.h).
#include "update/manifest_source.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <thread>
#include <utility>

#include "platform/platform.h"
#include "update/settings.h"
#include "update/signature.h"

namespace update {

namespace {

std::string TextOfFile(const std::string& path) {
  platform::FileStream file(path, platform::fmOpenRead | platform::fmShareDenyNone);
  std::string text(static_cast<std::size_t>(file.Size()), '\0');
  if (!text.empty()) file.ReadBuffer(text.data(), static_cast<std::int64_t>(text.size()));
  return text;
}

}  // namespace

// What the mirrors said so far in one Fetch.
struct ManifestSource::Attempt {
  // One buffer for every mirror's answer: a mirror that sends without end fills it up to the
  // text limit once, not once per mirror.
  std::string text;
  // The first text that was not a manifest, when not from the kept copy.
  std::optional<ManifestError> parse_error;
  bool cache_failed = false;  // the kept copy itself did not pass
  std::string why;            // the last mirror's account
  bool not_a_manifest = false;
  bool verified = false;
};

ManifestSource::ManifestSource(Config config, FileSystem& files, StopCheck stop)
    : config_(std::move(config)), files_(files), stop_(std::move(stop)) {
  base_url_ = config_.mirrors[0];
}

ManifestSource::~ManifestSource() = default;

void ManifestSource::SetBaseUrl(std::string url) {
  base_url_ = std::move(url);
  for (int i = 2; i >= 0; --i)
    if (config_.mirrors[static_cast<std::size_t>(i)] == base_url_) mirror_number_ = i;
}

void ManifestSource::StartAtRemembered(const Settings& settings) {
  const std::string remembered = settings.ReadState(kServingMirrorKey);
  for (int i = 0; i < 3 && !remembered.empty(); ++i)
    if (config_.mirrors[static_cast<std::size_t>(i)] == remembered) {
      base_url_ = remembered;
      mirror_number_ = i;
      break;
    }
}

std::vector<std::string> ManifestSource::MirrorOrder() const {
  std::vector<std::string> order{base_url_};
  for (const std::string& mirror : config_.mirrors)
    if (std::find(order.begin(), order.end(), mirror) == order.end()) order.push_back(mirror);
  return order;
}

void ManifestSource::Race(std::chrono::milliseconds wait, const Settings& settings) {
  // A race from an earlier start-up is stopped and joined first.
  race_.reset();
  raced_.reset();
  std::array<TransferEvents, 3> conditions;
  for (std::size_t i = 0; i < 3; ++i)
    conditions[i] = ConditionsFor(config_.mirrors[i] + "updater.xml", settings);
  race_ =
      std::make_unique<MirrorRace>(config_.fetcher, config_.limits, config_.mirrors, conditions);
  const int winner = race_->Winner(wait, stop_);
  mirror_number_ = winner;
  base_url_ = config_.mirrors[static_cast<std::size_t>(winner)];
  raced_ = race_->TakeAnswer(winner);
  raced_url_ = base_url_ + "updater.xml";
}

TransferEvents ManifestSource::ConditionsFor(const std::string& url,
                                             const Settings& settings) const {
  TransferEvents conditions;
  if (settings.InMemoryOnly() || settings.ReadState("ManifestUrl").empty() ||
      !platform::IsRegularFile(KeptPath(kManifestCopy)))
    return conditions;
  // An ETag names the bytes a publication gave the manifest, and mirrors copied from one
  // publication share it (a content digest, or a size and time that a copy keeps); a date
  // says nothing about another server's copy.
  conditions.if_none_match = settings.ReadState("ManifestETag");
  if (settings.ReadState("ManifestUrl") == url)
    conditions.if_modified_since = settings.ReadState("ManifestLastModified");
  return conditions;
}

std::int64_t ManifestSource::Get(const std::string& url, std::string& text,
                                 TransferEvents conditions, TransferResponse* response,
                                 std::string& error, bool revalidate) const {
  conditions.revalidate = revalidate;
  conditions.keep_going = [this] { return !(stop_ && stop_()); };
  conditions.work = [this](std::int64_t) { return !(stop_ && stop_()); };
  conditions.cancelled = [this] { return stop_ && stop_(); };
  return config_.fetcher->Fetch(url, "", text, config_.limits, conditions, &error, response);
}

bool ManifestSource::PairWait() const {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + config_.pair_wait;
  while (Clock::now() < until) {
    if (stop_ && stop_()) return false;
    std::this_thread::sleep_for(
        std::min<Clock::duration>(std::chrono::milliseconds(50), until - Clock::now()));
  }
  return !(stop_ && stop_());
}

FetchedManifest ManifestSource::Fetch(Settings& settings) {
  // A body that is not a manifest (a maintenance page, a body compressed unasked) is a mirror
  // that could not serve it: the next one is tried. When none could, the first parser error
  // still ends the check as an error, since a damaged manifest is worth saying so.
  Attempt attempt;
  const auto stopped = [this] { return stop_ && stop_(); };
  FetchedManifest fetched;
  for (const std::string& mirror : MirrorOrder()) {
    auto manifest = FromMirror(mirror, true, settings, attempt);
    // The copy kept from an earlier check no longer passes (it expired, say): ask for the
    // manifest itself.
    if (!manifest && attempt.cache_failed && !stopped()) {
      DropKeptCopy(settings);
      manifest = FromMirror(mirror, false, settings, attempt);
    }
    if (manifest) {
      SetBaseUrl(mirror);
      try {
        // Written only when the next start would otherwise begin elsewhere: mirror 0 serving
        // as it always did leaves the settings file as it was.
        const std::string remembered = settings.ReadState(kServingMirrorKey);
        if (remembered != mirror && !(remembered.empty() && mirror == config_.mirrors[0]))
          settings.WriteState(kServingMirrorKey, mirror);
      } catch (const std::exception&) {
        // Not remembered: the next start asks the mirrors in their usual order.
      }
      fetched.manifest = std::move(manifest);
      fetched.verified = attempt.verified;
      return fetched;
    }
    if (stopped()) break;
  }
  raced_.reset();
  if (!stopped()) fetched.damaged = std::move(attempt.parse_error);
  fetched.why = attempt.why;
  fetched.not_a_manifest = attempt.not_a_manifest;
  return fetched;
}

std::unique_ptr<Manifest> ManifestSource::FromMirror(const std::string& mirror, bool use_cache,
                                                     Settings& settings, Attempt& attempt) {
  const std::string& key = config_.public_key;
  const std::string url = mirror + "updater.xml";
  std::string& text = attempt.text;
  attempt.cache_failed = false;
  attempt.not_a_manifest = false;
  attempt.verified = false;
  const auto refuse = [&](const std::string& why, bool cached) -> std::unique_ptr<Manifest> {
    attempt.why = url + ": " + why;
    AppendTransferLog(config_.limits.log_file, url, cached ? "the kept copy (304): " + why : why);
    attempt.cache_failed = cached;
    return nullptr;
  };

  // Ask only for a newer manifest than the one kept: a mirror whose manifest has not changed
  // answers 304 and sends no body. The race may have asked already: its answer is taken once,
  // by the check that follows it.
  TransferEvents conditions;
  if (use_cache) conditions = ConditionsFor(url, settings);
  TransferResponse response;
  std::string signature, error;
  std::int64_t received = 0;
  if (raced_ && raced_url_ == url && (use_cache || !raced_->response.not_modified)) {
    text = std::move(raced_->text);
    response = raced_->response;
    received = static_cast<std::int64_t>(text.size());
    raced_.reset();
  } else {
    raced_.reset();
    received = Get(url, text, conditions, &response, error, false);
  }
  bool from_cache = false;
  if (received <= 0) {
    // Only a conditional request is ever answered "not modified".
    if (!(response.not_modified && LoadKeptCopy(text, signature))) {
      if (response.not_modified) return refuse("the kept copy is gone", true);
      attempt.why = url + ": " + error;
      return nullptr;
    }
    from_cache = true;
  }

  std::string why;
  if (!key.empty() && !from_cache) {
    std::string sig_error;
    if (Get(mirror + "updater.xml.sig", signature, {}, nullptr, sig_error, false) <= 0)
      return refuse("no signature: updater.xml.sig could not be fetched", false);
    // A manifest and a signature of two publications (one fetched between the publisher's two
    // renames, or a cache holding one of them) are asked for once more, a moment later and
    // past the caches, before the mirror counts as failing.
    if (!VerifyManifestSignature(text, signature, key, why)) {
      AppendTransferLog(config_.limits.log_file, url,
                        why + "; asking for the manifest and its signature once more");
      if (!PairWait()) return refuse(why, false);
      TransferResponse again;
      if (Get(url, text, {}, &again, error, true) <= 0)
        return refuse("asked once more: " + error, false);
      if (Get(mirror + "updater.xml.sig", signature, {}, nullptr, sig_error, true) <= 0)
        return refuse("no signature: updater.xml.sig could not be fetched", false);
      response = again;
      why.clear();
    }
  }
  if (!key.empty() && !VerifyManifestSignature(text, signature, key, why))
    return refuse(why, from_cache);

  std::unique_ptr<Manifest> manifest;
  try {
    manifest = std::make_unique<Manifest>(text);
  } catch (const ManifestError& e) {
    if (!attempt.parse_error && !from_cache) attempt.parse_error.emplace(url + ": " + e.what());
    // The mirror answered, with something else: a maintenance page, a body cut short.
    attempt.not_a_manifest = true;
    const bool too_large = dynamic_cast<const ManifestTooLarge*>(&e) != nullptr;
    auto refused =
        refuse(std::string(too_large ? "refused: " : "refused: not well-formed XML: ") + e.what(),
               from_cache);
    attempt.not_a_manifest = true;
    return refused;
  }
  if (!manifest->HasProjects()) {
    auto refused = refuse("refused: not a manifest (no top-level PROJECTS element)", from_cache);
    attempt.not_a_manifest = true;
    return refused;
  }

  if (!key.empty()) {
    // The signature holds, but an old genuine manifest signs as well as the current one: only
    // the serial and the expiry keep a replay from rolling files back or hiding releases.
    const std::int64_t highest = settings.ManifestSerial();
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    if (!manifest->Serial() || !manifest->Expires())
      return refuse("refused: a signed manifest without Serial and Expires", from_cache);
    if (*manifest->Serial() < highest)
      return refuse("refused: Serial " + std::to_string(*manifest->Serial()) + " is below " +
                        std::to_string(highest) + ", accepted before",
                    from_cache);
    if (now > *manifest->Expires() + kClockSkewSeconds)
      return refuse("refused: the manifest expired at " + FormatUtcTime(*manifest->Expires()),
                    from_cache);
    if (*manifest->Serial() > highest) settings.SetManifestSerial(*manifest->Serial());
    attempt.verified = true;
  }
  if (!from_cache) Keep(url, text, signature, response, settings);
  return manifest;
}

// --- the kept copy of the last manifest ------------------------------------------------------

bool ManifestSource::LoadKeptCopy(std::string& text, std::string& signature) const {
  try {
    text = TextOfFile(KeptPath(kManifestCopy));
    signature = platform::FileExists(KeptPath(kSignatureCopy))
                    ? TextOfFile(KeptPath(kSignatureCopy))
                    : std::string();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void ManifestSource::Keep(const std::string& url, const std::string& text,
                          const std::string& signature, const TransferResponse& response,
                          Settings& settings) {
  if (settings.InMemoryOnly()) return;
  DropKeptCopy(settings);
  if (response.etag.empty() && response.last_modified.empty()) return;  // nothing to ask with
  // A validator with a line break would forge lines in the settings file.
  if (HasControlCharacters(response.etag) || HasControlCharacters(response.last_modified)) return;
  try {
    files_.WriteNew(KeptPath(kManifestCopy), text, 0600, true);
    if (!signature.empty()) files_.WriteNew(KeptPath(kSignatureCopy), signature, 0600, true);
    settings.WriteState("ManifestUrl", url);
    settings.WriteState("ManifestETag", response.etag);
    settings.WriteState("ManifestLastModified", response.last_modified);
  } catch (const std::exception&) {
    DropKeptCopy(settings);  // a copy that cannot be kept is not asked about
  }
}

void ManifestSource::DropKeptCopy(Settings& settings) {
  if (settings.InMemoryOnly()) return;
  if (!settings.ReadState("ManifestUrl").empty()) settings.WriteState("ManifestUrl", "");
  files_.Delete(KeptPath(kManifestCopy));
  files_.Delete(KeptPath(kSignatureCopy));
}

}  // namespace update
