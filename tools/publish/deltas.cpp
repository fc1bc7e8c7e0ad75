// The patch store of autoupdater-publish: names, and files as the mirror serves them.
#include "deltas.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>

#include "codecs/codecs.h"
#include "container/ECLStreams.h"
#include "mirror_files.h"
#include "platform/platform.h"
#include "update/signature.h"

namespace publish {

// Composes and takes apart the mirror paths of the patch store, and reads, writes and hashes the
// files they name. HistoryPath and ContentPath build names; BaseOfPatchPath, ContentDigest and
// BaseOfPatch parse them by position and give nullopt when the form does not fit, so a change on
// one side must be matched on the other. Hex8 supplies the fingerprints, whose fixed width of
// eight digits that parsing counts on: the highest byte goes first, so 10 becomes 0000000a and -1
// becomes ffffffff. No state is kept between calls.
std::string Hex8(std::int32_t fingerprint) {
  const auto value = static_cast<std::uint32_t>(fingerprint);
  const std::array<std::uint8_t, 4> big_endian = {
      static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
      static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  return codecs::LowerHex(big_endian);
}

std::string HistoryPath(const std::string& prefix, const std::string& rel, std::int32_t base) {
  return prefix + kHistoryFolder + rel + "/" + Hex8(base);
}

std::optional<std::string> BaseOfPatchPath(const std::string& patch_path) {
  // PREFIX_patches/REL/BASE-NEW -> PREFIX_history/REL/BASE
  const std::size_t folder = patch_path.find(kPatchFolder);
  const std::size_t slash = patch_path.rfind('/');
  // A patch's name is 17 characters, eight digits, a dash and eight digits, so the dash sits 9
  // places after the slash. The slash must also lie beyond the folder's own one, or REL would be
  // empty.
  if (folder == std::string::npos || slash == std::string::npos ||
      slash < folder + std::strlen(kPatchFolder) || patch_path.size() - slash - 1 != 17 ||
      patch_path[slash + 9] != '-')
    return std::nullopt;
  // The middle piece keeps its final slash: app/_patches/bin/a.dll/0000000a-0000000b gives
  // app/_history/bin/a.dll/0000000a.
  return patch_path.substr(0, folder) + kHistoryFolder +
         patch_path.substr(folder + std::strlen(kPatchFolder),
                           slash + 1 - folder - std::strlen(kPatchFolder)) +
         patch_path.substr(slash + 1, 8);
}

std::string ContentPath(const std::string& prefix, const std::string& sha256,
                        const std::string& name) {
  return prefix + kFilesFolder + sha256.substr(0, 2) + "/" + sha256 + "/" + name;
}

std::optional<std::string> ContentDigest(const std::string& path,
                                         const std::optional<std::string>& prefix) {
  // PREFIX_files/HH/SHA256/NAME, NAME without a '/'
  const std::size_t name_slash = path.rfind('/');
  // At least 64 characters must precede the last slash, or the subtraction below would wrap
  // around.
  if (name_slash == std::string::npos || name_slash + 1 == path.size() || name_slash < 64)
    return std::nullopt;
  const std::string digest = path.substr(name_slash - 64, 64);
  const auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (!std::all_of(digest.begin(), digest.end(), is_hex)) return std::nullopt;
  // The folder above the digest must repeat its first two digits, so a digest filed under another
  // HH is not accepted.
  const std::string tail = std::string(kFilesFolder) + digest.substr(0, 2) + "/";
  const std::string head = path.substr(0, name_slash - 64);
  if (head.size() < tail.size() || head.compare(head.size() - tail.size(), tail.size(), tail) != 0)
    return std::nullopt;
  const std::string prefix_part = head.substr(0, head.size() - tail.size());
  // The store folder must be a whole path component: app/_files/ passes, my_files/ does not.
  if (!prefix_part.empty() && prefix_part.back() != '/') return std::nullopt;
  if (prefix && prefix_part != *prefix) return std::nullopt;
  const std::string name = path.substr(name_slash + 1);
  if (name == "." || name == "..") return std::nullopt;
  return digest;
}

std::optional<std::string> BaseOfPatch(const std::string& patch_path,
                                       const std::string& save_name) {
  if (auto base = BaseOfPatchPath(patch_path)) return base;
  constexpr std::string_view kAppDir = "{AppDir}\\";
  const std::size_t name_slash = patch_path.rfind('/');
  // ContentDigest is tested first because it also proves that name_slash is a real position, which
  // the arithmetic after it relies on. A content-named path does not contain REL, so REL has to
  // come from the SaveName.
  if (!ContentDigest(patch_path) || patch_path.size() - name_slash - 1 != 17 ||
      patch_path[name_slash + 9] != '-' || save_name.rfind(kAppDir, 0) != 0)
    return std::nullopt;
  std::string rel = save_name.substr(kAppDir.size());
  std::replace(rel.begin(), rel.end(), '\\', '/');
  // The 3 is the length of HH and its slash. With the prefix app/ the last slash is at 78, and 78
  // - 64 - 3 - 7 leaves the 4 characters of the prefix.
  const std::string prefix =
      patch_path.substr(0, name_slash - 64 - 3 - std::strlen(kFilesFolder));  // before _files/HH/
  return prefix + kHistoryFolder + rel + "/" + patch_path.substr(name_slash + 1, 8);
}

std::vector<std::uint8_t> ReadPlain(const std::filesystem::path& file,
                                    const tools::Secret& password) {
  if (container::IsEncryptedContainer(file.string())) {
    container::TECLFileStream packed(file.string(), platform::fmOpenRead, password.Value(),
                                     codecs::eclNone, 0);
    container::TMemoryStream plain;
    packed.SaveToStream(plain);
    const auto& data = plain.Data();
    const auto* first = reinterpret_cast<const std::uint8_t*>(data.data());
    return {first, first + data.size()};
  }
  return ReadBytes(file);
}

std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string Sha256Of(std::span<const std::uint8_t> bytes) {
  update::Sha256Stream hash;
  hash.Update(bytes);
  return hash.HexDigest();
}

void WriteServed(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                 bool container, const tools::Secret& password) {
  ClearWorkFile(path);
  if (!container) {
    WriteNewFile(path, bytes);
    return;
  }
  const auto* first = reinterpret_cast<const std::byte*>(bytes.data());
  // The parameter named container does not hide the namespace here, since a name before :: is
  // looked up only among namespaces and types.
  container::TMemoryStream plain(codecs::Bytes(first, first + bytes.size()));
  PackToNewFile(path, codecs::zlibFastest, password.Value(),
                [&](container::TECLStream& packed) { packed.LoadFromStream(plain); });
}

std::int32_t Fingerprint(std::span<const std::uint8_t> bytes) {
  // This call returns zlib's starting value, which is also the result for empty input, as the loop
  // then never runs.
  uLong crc = ::crc32(0, nullptr, 0);
  // zlib's length is 32 bits wide; a file may be larger.
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1u << 30);
    crc = ::crc32(crc, bytes.data() + at, static_cast<uInt>(n));
    at += n;
  }
  // uLong may be 64 bits wide, so the value is narrowed to 32 bits before it becomes signed; a
  // checksum with its top bit set comes out negative.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(crc));
}

}  // namespace publish
