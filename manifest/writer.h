// manifest/writer.h: writing one project into updater.xml.
//
// The updater reads the manifest and never writes it; the publisher is its only writer. A
// publish replaces exactly one project element and leaves every other byte of the document as
// it was, so hand-edited projects, comments and formatting of other projects survive, and a
// publisher of one product can never disturb another product's entries by accident.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace manifest {

// A manifest that cannot be edited safely (not well-formed, no PROJECTS root, not UTF-8).
class ManifestEditError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One PATCH child of a FILE entry as written.
struct PatchEntryOut {
  std::int32_t BaseHash = 0;  // fingerprint of the version the patch applies to
  std::string BaseSHA256;     // written only when not empty (signing)
  std::string UrlName;        // percent-encoded
  std::int64_t Size = 0;
  std::string UrlSHA256;      // written only when not empty
};

// One FILE entry as written.
struct FileEntryOut {
  std::string SaveName;  // "{AppDir}\dir\name"
  std::string UrlName;   // relative to the mirror's base URL, percent-encoded
  std::int32_t Hash = 0;  // fingerprint of the plain file, signed
  std::int64_t Size = 0;  // bytes the client downloads
  std::string Info;
  bool Encrypted = false;
  std::string SHA256;  // hex digest of the plain file; written only when not empty (signing)
  // Hex digest of the file in the mirror (container or copy); written only when not empty.
  std::string UrlSHA256;
  std::vector<PatchEntryOut> patches;  // PATCH children, in this order
};

struct ProjectOut {
  std::string name;                      // PName Value
  std::vector<FileEntryOut> files;
  std::vector<std::string> removed;      // SaveNames written as AutoDel entries
  std::optional<std::string> news;       // PNews Value, tabs for line breaks; none: no PNews
};

// The project as an XML element named `element_name`, indented for depth 1 but without the
// first line's indent and the last line end, so that it can take the place of an element in
// an existing document. Tabs in attribute values are written as character references, since a
// conforming parser turns a literal tab in an attribute into a space.
std::string ProjectElementText(const ProjectOut& project, std::string_view element_name);

// `old_text` with the last project named project.name replaced by `project` (keeping that
// element's name), or with `project` appended to PROJECTS when no project has that name. An
// empty `old_text` gives a new document. Throws ManifestEditError when `old_text` is not
// well-formed, not UTF-8 or has no PROJECTS root. `notes` receives remarks for the user.
std::string ReplaceProject(std::string_view old_text, const ProjectOut& project,
                           std::vector<std::string>& notes);

// `text` with each of `attributes` (name, value) set on the PROJECTS root element: a value
// replaced in place when the start tag has the attribute, else the attribute added after the
// tag's last one. Every other byte of the document, the rest of that start tag included, stays
// as it was. Throws ManifestEditError as ReplaceProject does, and for an empty `text`.
std::string SetRootAttributes(std::string_view text,
                              const std::vector<std::pair<std::string, std::string>>& attributes);

// The release serial of a signed manifest that replaces one whose serial was `previous`: above
// it, and never below `now` (seconds since 1970), so that a publisher who starts a new mirror
// still goes above what clients have seen. Throws ManifestEditError when `previous` cannot grow.
std::int64_t NextSerial(std::optional<std::int64_t> previous, std::int64_t now);

// Percent-encodes every byte of a relative path but letters, digits, "-._~" and "/", so that
// the updater, which appends UrlName to the base URL as it is, always sends a valid URL.
std::string EncodeUrlPath(const std::string& path);
// The inverse, as a web server maps a URL path to a file; nullopt for a malformed escape.
std::optional<std::string> DecodeUrlPath(const std::string& path);

// True when `text` is valid UTF-8.
bool IsUtf8(std::string_view text) noexcept;

}  // namespace manifest
