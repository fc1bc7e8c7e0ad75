/*
 * Runs AES over byte buffers in a chained mode: each plain block is XORed with the feedback before
 * encryption, and the feedback then absorbs the cipher block. TCipher owns the chaining state and
 * the call order: Init or InitKey first, then EncodeBuffer or DecodeBuffer, then Done to put the
 * feedback back on the IV. TCipher_Rijndael supplies the key schedule and block operations through
 * Crypto++. Output is as long as input, because a short tail is XORed with the encrypted feedback
 * instead of being padded. Feedback carries over between calls, so splitting a message anywhere
 * but on a 16-byte boundary changes the result.
 */
#include "container/ECLCipher.h"

#include <algorithm>
#include <cstring>

#include <cryptopp/misc.h>
#include <cryptopp/rijndael.h>
#include <cryptopp/ripemd.h>

namespace container {
namespace {

// XorBlock and DecodeBuffer handle a block as two 64-bit words, so this size cannot change without
// them.
constexpr std::size_t kBlock = 16;

using CryptoPP::BlockTransformation;

void XorBlock(std::byte* acc, const std::byte* x) noexcept {
  std::uint64_t a[2], b[2];
  // Copying through locals avoids alignment and aliasing trouble, and both operands are loaded
  // before the store, so acc and x may be the same block.
  std::memcpy(a, acc, kBlock);
  std::memcpy(b, x, kBlock);
  a[0] ^= b[0];
  a[1] ^= b[1];
  std::memcpy(acc, a, kBlock);
}

// Zeroes a stack buffer that held feedback blocks when the scope ends, whichever way.
template <std::size_t N>
struct WipedStackBuffer {
  alignas(16) std::byte bytes[N];
  ~WipedStackBuffer() { CryptoPP::SecureWipeBuffer(reinterpret_cast<CryptoPP::byte*>(bytes), N); }
};

std::byte* Bytes(CryptoPP::SecByteBlock& block) noexcept {
  return reinterpret_cast<std::byte*>(block.data());
}

}  // namespace

ECipherException::ECipherException(const std::string& msg, int error_code)
    : std::runtime_error(msg), error_code_(error_code) {}

void THash_RipeMD128::CalcBuffer(std::span<const std::byte> data) {
  CryptoPP::RIPEMD128 hash;  // its chaining state is a self-wiping block as well
  hash.Update(reinterpret_cast<const CryptoPP::byte*>(data.data()), data.size());
  // Final writes the full 16-byte digest, so FDigest must have room for it.
  hash.Final(FDigest.data());
}

TCipher::TCipher(const char* class_name, std::int32_t key_size, std::uint32_t user_size)
    : FKeySize(key_size),
      FBufSize(kBlock),
      FUserSize(user_size),
      FBuffer(kBlock),
      FVector(kBlock),
      FFeedback(kBlock),
      class_name_(class_name) {
  Wipe();
}

TCipher::~TCipher() = default;  // the SecByteBlock members zero themselves

void TCipher::Wipe() noexcept {
  CryptoPP::SecureWipeBuffer(FBuffer.data(), FBuffer.size());
  CryptoPP::SecureWipeBuffer(FFeedback.data(), FFeedback.size());
  // The vector goes back to a fixed block rather than to zeros; Init encrypts that block when the
  // caller gives no IV.
  std::memcpy(Bytes(FVector), kIvSourceBlock.data(), kBlock);
}

void TCipher::CheckInitialized() const {
  if (!Initialized())
    throw ECipherException(std::string(class_name_) +
                               " is not initialized call Init() or InitKey() before.",
                           kErrorNotInitialized);
}

void TCipher::Init(std::span<const std::byte> key, const std::byte* ivector) {
  // Both flags drop before the old key goes, so if SetupKey throws, the object counts as
  // uninitialized and not as ready with half a key.
  FFlags &= ~(kInitialized | kHasHashKey);
  Wipe();
  WipeKey();
  const std::size_t max_key = static_cast<std::size_t>(std::max<std::int32_t>(FKeySize, 0));
  // Surplus key bytes are dropped, not mixed in: with FKeySize 32, a 40-byte key acts as its first
  // 32 bytes.
  SetupKey(key.first(std::min(key.size(), max_key)));
  // A given ivector must supply 16 bytes. Without one, the block Wipe left in FVector is encrypted
  // in place, which needs the key schedule to exist already and makes the IV depend on the key.
  if (ivector != nullptr)
    std::memcpy(Bytes(FVector), ivector, kBlock);
  else
    EncryptBlocks(Bytes(FVector), Bytes(FVector), 1);
  std::memcpy(Bytes(FFeedback), Bytes(FVector), kBlock);
  FFlags |= kInitialized;
}

void TCipher::InitKey(std::span<const std::byte> key, const std::byte* ivector) {
  if (!FHash) FHash = std::make_unique<THash_RipeMD128>();
  FHash->CalcBuffer(key);
  const std::span<std::byte> digest = FHash->Digest();
  // The 16-byte digest is the limit here: a cipher that allows 32 key bytes still gets 16, which
  // SetupKey turns into a 10-round AES key.
  const std::size_t key_bytes = std::min<std::size_t>(
      THash_RipeMD128::DigestKeySize(), static_cast<std::size_t>(std::max(FKeySize, 0)));
  Init(digest.first(key_bytes), ivector);
  // Leave no plain digest behind in the hash object; Done puts the feedback back on the IV.
  EncodeBuffer(digest.data(), digest.data(), digest.size());
  Done();
  // Set last because Init clears this flag.
  FFlags |= kHasHashKey;
}

void TCipher::EncodeBuffer(const void* source, void* dest, std::size_t data_size) {
  CheckInitialized();
  auto* in = static_cast<const std::byte*>(source);
  auto* out = static_cast<std::byte*>(dest);
  std::byte* f = Bytes(FFeedback);
  // For 20 bytes this gives one whole block and a tail of 4.
  const std::size_t whole = data_size / kBlock;
  EncodeWholeBlocks(in, out, whole);
  in += whole * kBlock;
  out += whole * kBlock;
  if (const std::size_t tail = data_size % kBlock; tail != 0) {
    std::byte* s = Bytes(FBuffer);
    // The keystream for the tail is the encrypted feedback, so DecodeBuffer also encrypts here and
    // undoes the XOR with the same bytes. The feedback then absorbs the keystream, as no full
    // cipher block exists to absorb.
    EncryptBlocks(f, s, 1);
    for (std::size_t i = 0; i < tail; ++i) out[i] = in[i] ^ s[i];
    XorBlock(f, s);
  }
}

void TCipher::EncodeWholeBlocks(const std::byte* in, std::byte* out, std::size_t count) {
  // Sequential by nature: each block's input depends on the previous cipher block.
  std::byte* f = Bytes(FFeedback);
  for (std::size_t i = 0; i < count; ++i, in += kBlock, out += kBlock) {
    // Writes E(in ^ f) to out. The next line reads the cipher block back from out, so it works
    // even when in and out are the same buffer.
    EncryptBlockXorIn(in, f, out);
    XorBlock(f, out);
  }
}

void TCipher::DecodeBuffer(const void* source, void* dest, std::size_t data_size) {
  CheckInitialized();
  auto* in = static_cast<const std::byte*>(source);
  auto* out = static_cast<std::byte*>(dest);
  // The feedback before block i is IV ^ C0 ^ ... ^ C(i-1): it depends on cipher text only.
  // So a batch's feedback blocks are laid out first (before an in-place call overwrites the
  // cipher text), then the whole batch goes through the block cipher at once.
  constexpr std::size_t kBatchBlocks = 256;
  WipedStackBuffer<kBatchBlocks * kBlock> feedback;
  std::uint64_t f[2];
  std::memcpy(f, Bytes(FFeedback), kBlock);
  std::size_t whole = data_size / kBlock;
  while (whole > 0) {
    // 10,000 bytes are 625 blocks and run as batches of 256, 256 and 113.
    const std::size_t n = std::min(whole, kBatchBlocks);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t c[2];
      // Store the feedback before folding in cipher block i, since block i is decrypted against
      // the value that precedes it.
      std::memcpy(feedback.bytes + i * kBlock, f, kBlock);
      std::memcpy(c, in + i * kBlock, kBlock);
      f[0] ^= c[0];
      f[1] ^= c[1];
    }
    DecryptBlocksXorOut(in, feedback.bytes, out, n);
    in += n * kBlock;
    out += n * kBlock;
    whole -= n;
  }
  // Must be stored before the tail step, which encrypts FFeedback, and for the next call, which
  // continues the chain from it.
  std::memcpy(Bytes(FFeedback), f, kBlock);
  CryptoPP::SecureWipeBuffer(f, 2);
  if (const std::size_t tail = data_size % kBlock; tail != 0) {
    std::byte* s = Bytes(FBuffer);
    EncryptBlocks(Bytes(FFeedback), s, 1);
    for (std::size_t i = 0; i < tail; ++i) out[i] = in[i] ^ s[i];
    XorBlock(Bytes(FFeedback), s);
  }
}

void TCipher::Done() {
  // FBuffer receives the final feedback before the reset, so it still holds a value that depends
  // on the processed data. If the feedback already equals the IV, FBuffer is left alone.
  if (std::memcmp(Bytes(FFeedback), Bytes(FVector), kBlock) != 0) {
    std::memcpy(Bytes(FBuffer), Bytes(FFeedback), kBlock);
    std::memcpy(Bytes(FFeedback), Bytes(FVector), kBlock);
  }
}

// --- TCipher_Rijndael -------------------------------------------------------------------

struct TCipher_Rijndael::KeySchedule {
  CryptoPP::Rijndael::Encryption enc;
  CryptoPP::Rijndael::Decryption dec;
};

// 32-byte keys at most; 480 bytes of round keys: 240 for encryption, 240 for decryption.
TCipher_Rijndael::TCipher_Rijndael(std::string_view password) : TCipher(kClassName, 32, 480) {
  if (!password.empty())
    InitKey(std::as_bytes(std::span<const char>(password.data(), password.size())));
}

TCipher_Rijndael::~TCipher_Rijndael() = default;

void TCipher_Rijndael::WipeKey() noexcept {
  // The block functions dereference FUser without a check; they rely on callers going through
  // CheckInitialized, or on Init having just run SetupKey.
  FUser.reset();  // Crypto++ zeroes its round keys on destruction
  FRounds = 0;
}

void TCipher_Rijndael::SetupKey(std::span<const std::byte> key) {
  // Short keys are zero-padded up to the next AES key length.
  const std::size_t padded = key.size() <= 16 ? 16 : key.size() <= 24 ? 24 : 32;
  // A 20-byte key is padded to 24 bytes and gets 12 rounds. Crypto++ works out its own round count
  // from the key length given to SetKey.
  FRounds = padded == 16 ? 10 : padded == 24 ? 12 : 14;
  CryptoPP::SecByteBlock k(padded);
  std::memset(k.data(), 0, padded);
  if (!key.empty()) std::memcpy(k.data(), key.data(), key.size());
  FUser = std::make_unique<KeySchedule>();
  FUser->enc.SetKey(k.data(), k.size());
  FUser->dec.SetKey(k.data(), k.size());
}

void TCipher_Rijndael::EncryptBlocks(const std::byte* in, std::byte* out, std::size_t count) {
  // A null XOR pointer means plain block encryption. The blocks are independent of each other
  // here, so Crypto++ may process several at once.
  FUser->enc.AdvancedProcessBlocks(reinterpret_cast<const CryptoPP::byte*>(in), nullptr,
                                   reinterpret_cast<CryptoPP::byte*>(out), count * kBlock,
                                   BlockTransformation::BT_AllowParallel);
}

void TCipher_Rijndael::DecryptBlocksXorOut(const std::byte* in, const std::byte* xor_out,
                                           std::byte* out, std::size_t count) {
  // Without BT_XorInput the XOR applies to the decrypted output, which is how DecodeBuffer removes
  // the feedback from a whole batch in one call.
  FUser->dec.AdvancedProcessBlocks(reinterpret_cast<const CryptoPP::byte*>(in),
                                   reinterpret_cast<const CryptoPP::byte*>(xor_out),
                                   reinterpret_cast<CryptoPP::byte*>(out), count * kBlock,
                                   BlockTransformation::BT_AllowParallel);
}

void TCipher_Rijndael::EncryptBlockXorIn(const std::byte* in, const std::byte* xor_in,
                                         std::byte* out) {
  // BT_XorInput moves the XOR ahead of the encryption. Parallel processing is not requested, as
  // the chain supplies one block at a time.
  FUser->enc.AdvancedProcessBlocks(reinterpret_cast<const CryptoPP::byte*>(in),
                                   reinterpret_cast<const CryptoPP::byte*>(xor_in),
                                   reinterpret_cast<CryptoPP::byte*>(out), kBlock,
                                   BlockTransformation::BT_XorInput);
}

}  // namespace container
