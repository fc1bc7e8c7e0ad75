// The manifest signature check on any manifest, signature file and key text: updater.xml.sig
// comes from a mirror, and the key may come from the settings file.
//
// Input: byte 0 = length of the signature text, byte 1 = length of the key text, then the
// signature text, the key text and, for the rest, the manifest.
//
// Besides the sanitizers' checks: a refusal always says why, and a signature that holds stops
// holding when one byte of the manifest changes.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::size_t signature_length = input.Byte();
  const std::size_t key_length = input.Byte();
  const std::string signature(input.Take(signature_length));
  const std::string key(input.Take(key_length));
  const std::string manifest(input.RestText());

  std::string why;
  const bool valid = update::VerifyManifestSignature(manifest, signature, key, why);
  if (!valid) {
    fuzz::Check(!why.empty(), "a refused signature without a reason");
    return 0;
  }
  std::string changed = manifest;
  if (changed.empty())
    changed = "x";
  else
    changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x01);
  std::string ignored;
  fuzz::Check(!update::VerifyManifestSignature(changed, signature, key, ignored),
              "a signature still holds after the manifest changed");
  return 0;
}
