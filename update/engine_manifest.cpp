#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "engine_internal.h"
#include "update/update.h"

// The engine: the manifest from the mirrors, its signature, and the kept copy of the last one.
namespace update {

using namespace engine_internal;

std::unique_ptr<Manifest> Engine::FetchManifest() {
  // A body that is not a manifest (a maintenance page, a body compressed unasked) is a mirror
  // that could not serve it: the next one is tried. When none could, the first parser error
  // still ends the check as an error, since a damaged manifest is worth saying so.
  std::optional<ManifestError> parse_error;
  // One buffer for every mirror's answer: a mirror that sends without end fills it up to the
  // text limit once, not once per mirror.
  std::string text;
  for (const std::string& mirror : MirrorOrder()) {
    bool cache_failed = false;
    auto manifest = FromMirror(mirror, true, text, parse_error, cache_failed);
    // The copy kept from an earlier check no longer passes (it expired, say): ask for the
    // manifest itself.
    if (!manifest && cache_failed && !StopRequested()) {
      DropManifestCache();
      manifest = FromMirror(mirror, false, text, parse_error, cache_failed);
    }
    if (manifest) {
      base_url_ = mirror;
      for (int i = 2; i >= 0; --i)
        if (config_.server.mirrors[static_cast<std::size_t>(i)] == mirror) mirror_number_ = i;
      manifest_reached_ = true;
      try {
        // Written only when the next start would otherwise begin elsewhere: mirror 0 serving
        // as it always did leaves the settings file as it was.
        const std::string remembered = settings_->ReadState(kServingMirrorKey);
        if (remembered != mirror && !(remembered.empty() && mirror == config_.server.mirrors[0]))
          settings_->WriteState(kServingMirrorKey, mirror);
      } catch (const std::exception&) {
        // Not remembered: the next start asks the mirrors in their usual order.
      }
      return manifest;
    }
    if (StopRequested()) break;
  }
  if (parse_error && !StopRequested()) throw *parse_error;
  return nullptr;
}

std::unique_ptr<Manifest> Engine::FromMirror(const std::string& mirror, bool use_cache,
                                             std::string& text,
                                             std::optional<ManifestError>& parse_error,
                                             bool& cache_failed) {
  const std::string& key = config_.server.manifest_public_key;
  const std::string url = mirror + "updater.xml";
  cache_failed = false;
  last_not_a_manifest_ = false;
  const auto refuse = [&](const std::string& why, bool cached) -> std::unique_ptr<Manifest> {
    last_fetch_error_ = url + ": " + why;
    AppendTransferLog(config_.limits.log_file, url,
                      cached ? "the kept copy (304): " + why : why);
    cache_failed = cached;
    return nullptr;
  };

  // Ask only for a newer manifest than the one kept from the last check of this mirror: a
  // mirror whose manifest has not changed answers 304 and sends no body.
  TransferEvents conditions;
  const bool cached = use_cache && ManifestCacheFor(url, conditions);
  TransferResponse response;
  std::string signature;
  bool from_cache = false;
  if (Download(url, "", text, conditions, &response, 0) <= 0) {
    if (!(cached && response.not_modified && LoadManifestCache(text, signature))) {
      if (!response.not_modified) last_fetch_error_ = url + ": " + last_fetch_error_;
      if (cached && response.not_modified) return refuse("the kept copy is gone", true);
      return nullptr;
    }
    from_cache = true;
  }

  if (!key.empty() && !from_cache) {
    if (DownloadFile(mirror + "updater.xml.sig", "", signature) <= 0)
      return refuse("no signature: updater.xml.sig could not be fetched", false);
  }
  std::string why;
  if (!key.empty() && !VerifyManifestSignature(text, signature, key, why))
    return refuse(why, from_cache);

  std::unique_ptr<Manifest> manifest;
  try {
    manifest = std::make_unique<Manifest>(text);
  } catch (const ManifestError& e) {
    if (!parse_error && !from_cache) parse_error.emplace(url + ": " + e.what());
    // The mirror answered, with something else: a maintenance page, a body cut short.
    last_not_a_manifest_ = true;
    const bool too_large = dynamic_cast<const ManifestTooLarge*>(&e) != nullptr;
    return refuse(std::string(too_large ? "refused: " : "refused: not well-formed XML: ") +
                      e.what(),
                  from_cache);
  }
  last_not_a_manifest_ = !manifest->HasProjects();
  if (!manifest->HasProjects())
    return refuse("refused: not a manifest (no top-level PROJECTS element)", from_cache);

  if (!key.empty()) {
    // The signature holds, but an old genuine manifest signs as well as the current one: only
    // the serial and the expiry keep a replay from rolling files back or hiding releases.
    const std::int64_t highest = settings_->ManifestSerial();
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
    if (*manifest->Serial() > highest) settings_->SetManifestSerial(*manifest->Serial());
    manifest_verified_ = true;
  }
  if (!from_cache) StoreManifestCache(url, text, signature, response);
  return manifest;
}

// --- the kept copy of the last manifest ------------------------------------------------------

std::string Engine::ManifestCachePath(const char* name) const {
  return config_.app_dir + "Settings/" + name;
}

bool Engine::ManifestCacheFor(const std::string& url, TransferEvents& conditions) const {
  if (settings_->InMemoryOnly() || settings_->ReadState("ManifestUrl") != url) return false;
  conditions.if_none_match = settings_->ReadState("ManifestETag");
  conditions.if_modified_since = settings_->ReadState("ManifestLastModified");
  return !(conditions.if_none_match.empty() && conditions.if_modified_since.empty()) &&
         platform::IsRegularFile(ManifestCachePath(kManifestCopy));
}

bool Engine::LoadManifestCache(std::string& text, std::string& signature) const {
  try {
    text = TextOfFile(ManifestCachePath(kManifestCopy));
    signature = platform::FileExists(ManifestCachePath(kSignatureCopy))
                    ? TextOfFile(ManifestCachePath(kSignatureCopy))
                    : std::string();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void Engine::StoreManifestCache(const std::string& url, const std::string& text,
                                const std::string& signature, const TransferResponse& response) {
  if (settings_->InMemoryOnly()) return;
  DropManifestCache();
  if (response.etag.empty() && response.last_modified.empty()) return;  // nothing to ask with
  // A validator with a line break would forge lines in the settings file.
  if (HasControlCharacters(response.etag) || HasControlCharacters(response.last_modified)) return;
  try {
    Files().WriteNew(ManifestCachePath(kManifestCopy), text, 0600, true);
    if (!signature.empty())
      Files().WriteNew(ManifestCachePath(kSignatureCopy), signature, 0600, true);
    settings_->WriteState("ManifestUrl", url);
    settings_->WriteState("ManifestETag", response.etag);
    settings_->WriteState("ManifestLastModified", response.last_modified);
  } catch (const std::exception&) {
    DropManifestCache();  // a copy that cannot be kept is not asked about
  }
}

void Engine::DropManifestCache() {
  if (settings_->InMemoryOnly()) return;
  if (!settings_->ReadState("ManifestUrl").empty()) settings_->WriteState("ManifestUrl", "");
  Files().Delete(ManifestCachePath(kManifestCopy));
  Files().Delete(ManifestCachePath(kSignatureCopy));
}

}  // namespace update
