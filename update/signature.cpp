/*
 * Signs update manifests with Ed25519, checks such signatures, and computes SHA-256 digests of
 * files or of data fed in pieces. Keys and signatures travel as base64 text and become raw bytes
 * only inside a call, where their length is tested before the library sees them. A pair from
 * GenerateSigningKey supplies the private half to SignManifest and the public half to
 * VerifyManifestSignature. The hashing part is independent of the keys and keeps its running state
 * in Sha256Stream between calls.
 */
#include <cryptopp/base64.h>
#include <cryptopp/files.h>
#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>
#include <cryptopp/xed25519.h>

#include <stdexcept>

#include "codecs/codecs.h"
#include "platform/platform.h"
#include "update/update.h"

namespace update {
namespace {

using CryptoPP::byte;

// The decoder skips characters outside the base64 alphabet instead of failing, so bad text shows
// up as a wrong length, which callers must test.
std::string FromBase64(std::string_view text) {
  std::string bytes;
  // "true" pumps all the input through within the constructor, so the bytes are complete on
  // return; the source owns and deletes the filters passed with new.
  CryptoPP::StringSource(reinterpret_cast<const byte*>(text.data()), text.size(), true,
                         new CryptoPP::Base64Decoder(new CryptoPP::StringSink(bytes)));
  return bytes;
}

// "false" turns off line breaks, so the result is one line: 32 bytes give 44 characters, 64 give
// 88.
std::string ToBase64(const byte* data, std::size_t size) {
  std::string text;
  CryptoPP::StringSource(data, size, true,
                         new CryptoPP::Base64Encoder(new CryptoPP::StringSink(text), false));
  return text;
}

}  // namespace

bool IsManifestPublicKey(std::string_view public_key_base64) {
  try {
    return FromBase64(Trim(public_key_base64)).size() ==
           CryptoPP::ed25519PublicKey::PUBLIC_KEYLENGTH;
  } catch (const std::exception&) {
    return false;
  }
}

// The signature covers the manifest's exact bytes, so even a changed line ending makes it fail.
// `why` is set only when the result is false.
bool VerifyManifestSignature(std::string_view manifest, std::string_view signature_base64,
                             std::string_view public_key_base64, std::string& why) {
  try {
    const std::string key = FromBase64(Trim(public_key_base64));
    // The verifier below takes a bare pointer and reads a full key from it, so a shorter one must
    // be turned away first.
    if (key.size() != CryptoPP::ed25519PublicKey::PUBLIC_KEYLENGTH) {
      why = "the updater's manifest public key is not a base64 Ed25519 key";
      return false;
    }
    const std::string signature = FromBase64(Trim(signature_base64));
    if (signature.size() != CryptoPP::ed25519Signer::SIGNATURE_LENGTH) {
      why = "updater.xml.sig does not hold a base64 Ed25519 signature";
      return false;
    }
    const CryptoPP::ed25519Verifier verifier(reinterpret_cast<const byte*>(key.data()));
    if (!verifier.VerifyMessage(reinterpret_cast<const byte*>(manifest.data()), manifest.size(),
                                reinterpret_cast<const byte*>(signature.data()),
                                signature.size())) {
      why = "the manifest signature does not match";
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    why = std::string("signature check failed: ") + e.what();
    return false;
  }
}

SigningKey GenerateSigningKey() {
  CryptoPP::AutoSeededRandomPool random;
  const CryptoPP::ed25519Signer signer(random);
  // The signer returns its key as a general interface; the cast reaches the raw bytes of both
  // halves.
  const auto& key = static_cast<const CryptoPP::ed25519PrivateKey&>(signer.GetPrivateKey());
  SigningKey pair;
  pair.private_base64 = ToBase64(key.GetPrivateKeyBytePtr(),
                                 CryptoPP::ed25519PrivateKey::SECRET_KEYLENGTH);
  pair.public_base64 = ToBase64(key.GetPublicKeyBytePtr(),
                                CryptoPP::ed25519PublicKey::PUBLIC_KEYLENGTH);
  return pair;
}

std::string SignManifest(std::string_view manifest, std::string_view private_base64) {
  CryptoPP::SecByteBlock secret(CryptoPP::ed25519PrivateKey::SECRET_KEYLENGTH);
  {
    std::string decoded = FromBase64(Trim(private_base64));
    if (decoded.size() != secret.size()) {
      // A std::string does not clear its memory when freed, unlike SecByteBlock, so the decoded
      // key is wiped by hand on this path and the normal one.
      CryptoPP::SecureWipeBuffer(reinterpret_cast<byte*>(decoded.data()), decoded.size());
      throw std::runtime_error("The signing key is not a base64 Ed25519 private key.");
    }
    std::copy(decoded.begin(), decoded.end(), secret.begin());
    CryptoPP::SecureWipeBuffer(reinterpret_cast<byte*>(decoded.data()), decoded.size());
  }
  const CryptoPP::ed25519Signer signer(secret.data());
  std::string signature(CryptoPP::ed25519Signer::SIGNATURE_LENGTH, '\0');
  // The signing interface asks for a generator, but Ed25519 is deterministic: the same key and
  // manifest give the same signature.
  CryptoPP::AutoSeededRandomPool random;
  signer.SignMessage(random, reinterpret_cast<const byte*>(manifest.data()), manifest.size(),
                     reinterpret_cast<byte*>(signature.data()));
  return ToBase64(reinterpret_cast<const byte*>(signature.data()), signature.size());
}

struct Sha256Stream::Impl {
  CryptoPP::SHA256 hash;
};

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) {}
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::Update(std::span<const std::uint8_t> bytes) {
  impl_->hash.Update(bytes.data(), bytes.size());
}

// Final also restarts the hash, so a later Update begins a new message.
std::string Sha256Stream::HexDigest() {
  std::array<std::uint8_t, CryptoPP::SHA256::DIGESTSIZE> digest;
  impl_->hash.Final(digest.data());
  return codecs::LowerHex(digest);
}

std::string FileSha256(const std::string& path, const StopCheck& stop) {
  platform::FileStream file(path, platform::fmOpenRead | platform::fmShareDenyNone);
  Sha256Stream hash;
  std::array<std::uint8_t, 65536> buffer;
  // Counting from 1 puts the first question before the 16th read, after 15 full chunks (983,040
  // bytes).
  for (unsigned chunk = 1;; ++chunk) {
    // Asked once a megabyte: often enough for a prompt Cancel, rare enough to cost nothing.
    if (stop && chunk % 16 == 0 && stop()) throw Cancelled("Hashing stopped: " + path);
    const std::int64_t n = file.Read(buffer.data(), static_cast<std::int64_t>(buffer.size()));
    if (n <= 0) break;
    hash.Update(std::span(buffer.data(), static_cast<std::size_t>(n)));
  }
  return hash.HexDigest();
}

}  // namespace update
