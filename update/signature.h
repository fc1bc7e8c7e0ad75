// update/signature.h: signed manifests: Ed25519 signatures and SHA-256 digests of files.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "update/local_files.h"

namespace update {

// True when `signature_base64` is the Ed25519 signature of exactly `manifest` by the key
// `public_key_base64` (32 bytes in base64). Otherwise false with the reason in `why`.
bool VerifyManifestSignature(std::string_view manifest, std::string_view signature_base64,
                             std::string_view public_key_base64, std::string& why);

// True when `public_key_base64` (blanks around it ignored) is a base64 Ed25519 public key, one
// VerifyManifestSignature can check with.
bool IsManifestPublicKey(std::string_view public_key_base64);

// An Ed25519 key pair, both halves in base64. The private half is a secret: callers store it
// in a file only its owner can read, and never print it.
struct SigningKey {
  std::string private_base64;
  std::string public_base64;
};
SigningKey GenerateSigningKey();
// The base64 Ed25519 signature of `manifest`. Throws std::runtime_error for a malformed key.
std::string SignManifest(std::string_view manifest, std::string_view private_base64);

// SHA-256 of bytes that arrive in pieces (a file being written).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::span<const std::uint8_t> bytes);
  // The digest of everything given so far as 64 lowercase hex digits; ends the stream.
  std::string HexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// SHA-256 of a file's content as 64 lowercase hex digits; raises the platform's file errors,
// and Cancelled when `stop` says so between chunks.
std::string FileSha256(const std::string& path, const StopCheck& stop = {});

}  // namespace update
