#include "container/ECLCipher.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CONTAINER_CIPHER_X86 1
#endif

#include <cryptopp/cpu.h>
#include <cryptopp/misc.h>
#include <cryptopp/rijndael.h>
#include <cryptopp/ripemd.h>

namespace container {
namespace {

constexpr std::size_t kBlock = 16;

using CryptoPP::BlockTransformation;

void XorBlock(std::byte* acc, const std::byte* x) noexcept {
  std::uint64_t a[2], b[2];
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
  std::memcpy(Bytes(FVector), kIvSourceBlock.data(), kBlock);
}

void TCipher::CheckInitialized() const {
  if (!Initialized())
    throw ECipherException(std::string(class_name_) +
                               " is not initialized call Init() or InitKey() before.",
                           kErrorNotInitialized);
}

void TCipher::Init(std::span<const std::byte> key, const std::byte* ivector) {
  FFlags &= ~(kInitialized | kHasHashKey);
  Wipe();
  WipeKey();
  const std::size_t max_key = static_cast<std::size_t>(std::max<std::int32_t>(FKeySize, 0));
  SetupKey(key.first(std::min(key.size(), max_key)));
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
  const std::size_t key_bytes = std::min<std::size_t>(
      THash_RipeMD128::DigestKeySize(), static_cast<std::size_t>(std::max(FKeySize, 0)));
  Init(digest.first(key_bytes), ivector);
  // Leave no plain digest behind in the hash object; Done puts the feedback back on the IV.
  EncodeBuffer(digest.data(), digest.data(), digest.size());
  Done();
  FFlags |= kHasHashKey;
}

void TCipher::EncodeBuffer(const void* source, void* dest, std::size_t data_size) {
  CheckInitialized();
  auto* in = static_cast<const std::byte*>(source);
  auto* out = static_cast<std::byte*>(dest);
  std::byte* f = Bytes(FFeedback);
  const std::size_t whole = data_size / kBlock;
  EncodeWholeBlocks(in, out, whole);
  in += whole * kBlock;
  out += whole * kBlock;
  if (const std::size_t tail = data_size % kBlock; tail != 0) {
    std::byte* s = Bytes(FBuffer);
    EncryptBlocks(f, s, 1);
    for (std::size_t i = 0; i < tail; ++i) out[i] = in[i] ^ s[i];
    XorBlock(f, s);
  }
}

void TCipher::EncodeWholeBlocks(const std::byte* in, std::byte* out, std::size_t count) {
  // Sequential by nature: each block's input depends on the previous cipher block.
  std::byte* f = Bytes(FFeedback);
  for (std::size_t i = 0; i < count; ++i, in += kBlock, out += kBlock) {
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
    const std::size_t n = std::min(whole, kBatchBlocks);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t c[2];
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
  if (std::memcmp(Bytes(FFeedback), Bytes(FVector), kBlock) != 0) {
    std::memcpy(Bytes(FBuffer), Bytes(FFeedback), kBlock);
    std::memcpy(Bytes(FFeedback), Bytes(FVector), kBlock);
  }
}

// --- TCipher_Rijndael -------------------------------------------------------------------

namespace {

// Crypto++'s AES classes with read access to their expanded round keys. On processors with
// AES-NI Crypto++ keeps the encryption keys in the order and byte layout the AESENC
// instruction takes; SetupKey checks that on a test block before relying on it.
class AesEnc : public CryptoPP::Rijndael::Encryption {
 public:
  const CryptoPP::word32* RoundKeys() const noexcept { return m_key.data(); }
  std::size_t RoundKeyWords() const noexcept { return m_key.size(); }
};

#ifdef CONTAINER_CIPHER_X86
// The chaining over whole blocks with AESENC: C = E_K(P ^ F), F = F ^ C. The next input,
// P' ^ F ^ C, is prepared as (P' ^ F ^ k0) while the current block is still in the rounds,
// so only one XOR sits between two blocks, as in CBC.
__attribute__((target("aes,sse2"))) void EncodeCtsAesni(const CryptoPP::word32* round_keys,
                                                          int rounds, std::byte* feedback,
                                                          const std::byte* in, std::byte* out,
                                                          std::size_t count) {
  const auto* rk = reinterpret_cast<const __m128i*>(round_keys);
  const __m128i k0 = _mm_loadu_si128(rk);
  __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(feedback));
  __m128i x = _mm_xor_si128(
      _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), f), k0);
  for (std::size_t i = 0; i < count; ++i) {
    for (int r = 1; r < rounds; ++r) x = _mm_aesenc_si128(x, _mm_loadu_si128(rk + r));
    const __m128i c = _mm_aesenclast_si128(x, _mm_loadu_si128(rk + rounds));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * kBlock), c);
    __m128i next = k0;
    if (i + 1 < count)
      next = _mm_xor_si128(
          _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + (i + 1) * kBlock)),
                        f),
          k0);
    f = _mm_xor_si128(f, c);
    x = _mm_xor_si128(next, c);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(feedback), f);
}
#endif

}  // namespace

struct TCipher_Rijndael::KeySchedule {
  AesEnc enc;
  CryptoPP::Rijndael::Decryption dec;
};

// 32-byte keys at most; 480 bytes of round keys: 240 for encryption, 240 for decryption.
TCipher_Rijndael::TCipher_Rijndael(std::string_view password) : TCipher(kClassName, 32, 480) {
  if (!password.empty())
    InitKey(std::as_bytes(std::span<const char>(password.data(), password.size())));
}

TCipher_Rijndael::~TCipher_Rijndael() = default;

void TCipher_Rijndael::WipeKey() noexcept {
  FUser.reset();  // Crypto++ zeroes its round keys on destruction
  FRounds = 0;
  hardware_chain_ = false;
}

void TCipher_Rijndael::SetupKey(std::span<const std::byte> key) {
  // Short keys are zero-padded up to the next AES key length.
  const std::size_t padded = key.size() <= 16 ? 16 : key.size() <= 24 ? 24 : 32;
  FRounds = padded == 16 ? 10 : padded == 24 ? 12 : 14;
  CryptoPP::SecByteBlock k(padded);
  std::memset(k.data(), 0, padded);
  if (!key.empty()) std::memcpy(k.data(), key.data(), key.size());
  FUser = std::make_unique<KeySchedule>();
  FUser->enc.SetKey(k.data(), k.size());
  FUser->dec.SetKey(k.data(), k.size());

  hardware_chain_ = false;
#ifdef CONTAINER_CIPHER_X86
  if (CryptoPP::HasAESNI() &&
      FUser->enc.RoundKeyWords() >= 4 * static_cast<std::size_t>(FRounds + 1)) {
    // Zero feedback makes the loop a bare encryption of the check block.
    alignas(16) std::byte check[kBlock], by_library[kBlock], by_loop[kBlock];
    std::byte zero[kBlock] = {};
    std::memcpy(check, kIvSourceBlock.data(), kBlock);
    EncryptBlocks(check, by_library, 1);
    EncodeCtsAesni(FUser->enc.RoundKeys(), FRounds, zero, check, by_loop, 1);
    hardware_chain_ = std::memcmp(by_library, by_loop, kBlock) == 0;
    CryptoPP::SecureWipeBuffer(reinterpret_cast<CryptoPP::byte*>(by_library), kBlock);
    CryptoPP::SecureWipeBuffer(reinterpret_cast<CryptoPP::byte*>(by_loop), kBlock);
    CryptoPP::SecureWipeBuffer(reinterpret_cast<CryptoPP::byte*>(zero), kBlock);
  }
#endif
}

void TCipher_Rijndael::EncodeWholeBlocks(const std::byte* in, std::byte* out,
                                         std::size_t count) {
#ifdef CONTAINER_CIPHER_X86
  if (hardware_chain_) {
    if (count > 0)
      EncodeCtsAesni(FUser->enc.RoundKeys(), FRounds, Bytes(FFeedback), in, out, count);
    return;
  }
#endif
  TCipher::EncodeWholeBlocks(in, out, count);
}

void TCipher_Rijndael::EncryptBlocks(const std::byte* in, std::byte* out, std::size_t count) {
  FUser->enc.AdvancedProcessBlocks(reinterpret_cast<const CryptoPP::byte*>(in), nullptr,
                                   reinterpret_cast<CryptoPP::byte*>(out), count * kBlock,
                                   BlockTransformation::BT_AllowParallel);
}

void TCipher_Rijndael::DecryptBlocksXorOut(const std::byte* in, const std::byte* xor_out,
                                           std::byte* out, std::size_t count) {
  FUser->dec.AdvancedProcessBlocks(reinterpret_cast<const CryptoPP::byte*>(in),
                                   reinterpret_cast<const CryptoPP::byte*>(xor_out),
                                   reinterpret_cast<CryptoPP::byte*>(out), count * kBlock,
                                   BlockTransformation::BT_AllowParallel);
}

void TCipher_Rijndael::EncryptBlockXorIn(const std::byte* in, const std::byte* xor_in,
                                         std::byte* out) {
  FUser->enc.AdvancedProcessBlocks(reinterpret_cast<const CryptoPP::byte*>(in),
                                   reinterpret_cast<const CryptoPP::byte*>(xor_in),
                                   reinterpret_cast<CryptoPP::byte*>(out), kBlock,
                                   BlockTransformation::BT_XorInput);
}

}  // namespace container
