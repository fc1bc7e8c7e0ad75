// update/manifest.h: the manifest as the engine uses it. The format lives in manifest/; its
// names are taken into this namespace, and the engine adds the local side of the rule.
#pragma once

#include <cstdint>
#include <string>

#include "manifest/manifest.h"
#include "update/local_files.h"

namespace update {

using manifest::ParseBoolText;
using manifest::ParseInt64Text;
using manifest::Trim;
using manifest::EqualsNoCase;
using manifest::NewsForDisplay;
using manifest::TargetPath;
using manifest::IsControlCharacter;
using manifest::HasControlCharacters;
using manifest::ConfinedTarget;
using manifest::ConfineTarget;
using manifest::FileNamePart;
using manifest::FingerprintMatches;
using manifest::FileEntry;
using manifest::PatchEntry;
using manifest::PatchForVersion;
using manifest::FormatUtcTime;
using manifest::ParseUtcTime;
using manifest::Project;
using manifest::Manifest;
using manifest::ManifestError;
using manifest::ManifestTooLarge;
using manifest::kMaxProjectFiles;
using manifest::kAttrSerial;
using manifest::kAttrExpires;
using manifest::kAttrUrlSHA256;

// Whether `target` is up to date with an entry's Hash (manifest::FingerprintMatches on the
// local file's fingerprint). Raises what GetFileHash raises.
bool IsUpToDate(const std::string& target, std::int64_t hash, const StopCheck& stop = {});

}  // namespace update
