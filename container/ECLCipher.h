// container/ECLCipher.h: the block cipher the container uses to encrypt block payloads and
// the header's control block.
//
// Usage in the container: make one TCipher_Rijndael from the password per buffer operation,
// call EncodeBuffer or DecodeBuffer once, and let it go. Every fresh object starts from the
// same IV, E_K(B), with K = RIPEMD-128(password bytes) and B = kIvSourceBlock below, so equal
// plain buffers under one password encrypt to equal bytes.
//
// Chaining (cmCTS), with F the running feedback block, starting at the IV:
//   whole block P:  C = E_K(P ^ F);  F = C ^ F
//   tail of r < 16 bytes:  S = E_K(F);  out = in ^ S[0..r);  F = F ^ S
// No padding, no length field: the output always has the input's length.
//
// Key material (round keys, IV, feedback, scratch block, password digest) lives in memory
// that is zeroed when the object is released, also during unwinding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <cryptopp/secblock.h>

namespace container {

// Only cmCTS is implemented; the other codes exist so stored mode bytes keep their values.
enum class TCipherMode : std::uint8_t {
  cmCTS,
  cmCBC,
  cmCFB,
  cmOFB,
  cmECB,
  cmCTSMAC,
  cmCBCMAC,
  cmCFBMAC
};

// The cipher's own error; ErrorCode() tells the kind (kErrorNotInitialized = 3).
class ECipherException : public std::runtime_error {
 public:
  ECipherException(const std::string& msg, int error_code);
  int ErrorCode() const noexcept { return error_code_; }

 private:
  int error_code_;
};

inline constexpr int kErrorNotInitialized = 3;

// The fixed block B from which every cipher object derives its IV as E_K(B) when no IV is
// given. It is part of the stored format: changing it makes every encrypted container
// unreadable. ASCII "AutoupdaterECLIV".
inline constexpr std::array<std::uint8_t, 16> kIvSourceBlock = {
    0x41, 0x75, 0x74, 0x6F, 0x75, 0x70, 0x64, 0x61, 0x74, 0x65, 0x72, 0x45, 0x43, 0x4C, 0x49, 0x56};

// RIPEMD-128 of a byte string; the digest is wiped when the object is released.
class THash_RipeMD128 {
 public:
  static constexpr std::size_t kDigestKeySize = 16;  // DigestKeySize

  // Hashes `data` from a fresh state; the result stays in Digest() until the next call.
  void CalcBuffer(std::span<const std::byte> data);
  std::span<std::byte> Digest() noexcept { return std::as_writable_bytes(std::span(FDigest)); }
  static std::size_t DigestKeySize() noexcept { return kDigestKeySize; }

 private:
  CryptoPP::SecByteBlock FDigest{kDigestKeySize};
};

// Base of the cipher classes: the chaining over buffers of any length, the IV and the
// feedback. A derived class supplies the block transform.
class TCipher {
 public:
  static constexpr std::uint32_t kHasHashKey = 1u << 0;   // key derived from a password
  static constexpr std::uint32_t kInitialized = 1u << 1;

  virtual ~TCipher();
  TCipher(const TCipher&) = delete;
  TCipher& operator=(const TCipher&) = delete;

  // Hashes the password bytes with RIPEMD-128 and calls Init with the 16-byte digest.
  // `ivector`, when given, points to FBufSize bytes used as the IV instead of E_K(B).
  void InitKey(std::span<const std::byte> key, const std::byte* ivector = nullptr);
  // Initialises from raw key bytes (cut to FKeySize; the block cipher pads short keys).
  void Init(std::span<const std::byte> key, const std::byte* ivector = nullptr);

  // Encrypt / decrypt `data_size` bytes; `source` and `dest` may be the same buffer but must
  // not otherwise overlap. Continue from the current feedback block. Throw ECipherException
  // (ErrorCode 3) when the object is not initialised.
  void EncodeBuffer(const void* source, void* dest, std::size_t data_size);
  void DecodeBuffer(const void* source, void* dest, std::size_t data_size);

  // Restores the feedback to the IV so that the next buffer starts afresh.
  void Done();

  TCipherMode Mode() const noexcept { return FMode; }
  std::uint32_t Flags() const noexcept { return FFlags; }
  bool Initialized() const noexcept { return (FFlags & kInitialized) != 0; }
  std::span<const std::byte> Vector() const noexcept { return std::as_bytes(std::span(FVector)); }
  std::span<const std::byte> Feedback() const noexcept {
    return std::as_bytes(std::span(FFeedback));
  }

 protected:
  TCipher(const char* class_name, std::int32_t key_size, std::uint32_t user_size);

  // Block transform hooks. SetupKey expands `key` (already cut to FKeySize) into the key
  // schedule; WipeKey drops it. EncryptBlocks runs the bare block cipher over `count` whole
  // blocks; DecryptBlocksXorOut gives out[i] = D_K(in[i]) ^ xor_out[i] for `count` blocks,
  // in parallel where the hardware allows. `in` and `out` may be the same buffer.
  virtual void SetupKey(std::span<const std::byte> key) = 0;
  virtual void WipeKey() noexcept = 0;
  virtual void EncryptBlocks(const std::byte* in, std::byte* out, std::size_t count) = 0;
  virtual void DecryptBlocksXorOut(const std::byte* in, const std::byte* xor_out,
                                   std::byte* out, std::size_t count) = 0;
  // Encrypts one block with its input first xored with `xor_in`: out = E_K(in ^ xor_in).
  virtual void EncryptBlockXorIn(const std::byte* in, const std::byte* xor_in,
                                 std::byte* out) = 0;
  // Encrypts `count` whole blocks with the chaining, continuing from FFeedback and leaving
  // the new feedback there, block by block through EncryptBlockXorIn.
  void EncodeWholeBlocks(const std::byte* in, std::byte* out, std::size_t count);

  TCipherMode FMode = TCipherMode::cmCTS;
  std::int32_t FKeySize;    // longest key the block cipher accepts, in bytes
  std::uint32_t FBufSize;   // cipher block length in bytes
  std::uint32_t FUserSize;  // size of the key schedule, in bytes
  CryptoPP::SecByteBlock FBuffer;    // scratch block
  CryptoPP::SecByteBlock FVector;    // IV
  CryptoPP::SecByteBlock FFeedback;  // running feedback block
  std::uint32_t FFlags = 0;

 private:
  void CheckInitialized() const;
  void Wipe() noexcept;

  const char* class_name_;
  std::unique_ptr<THash_RipeMD128> FHash;  // created on the first InitKey
};

// AES (Rijndael with 128-bit blocks). The container always gives a 16-byte key, so 10 rounds.
class TCipher_Rijndael final : public TCipher {
 public:
  static constexpr char kClassName[] = "TCipher_Rijndael";

  // `password`: the password bytes (UTF-8 here, no terminator). Non-empty: InitKey(password)
  // with no IV. Empty: the object stays not initialised and Encode/Decode throw.
  explicit TCipher_Rijndael(std::string_view password = {});
  ~TCipher_Rijndael() override;

  int Rounds() const noexcept { return FRounds; }

 protected:
  void SetupKey(std::span<const std::byte> key) override;
  void WipeKey() noexcept override;
  void EncryptBlocks(const std::byte* in, std::byte* out, std::size_t count) override;
  void DecryptBlocksXorOut(const std::byte* in, const std::byte* xor_out, std::byte* out,
                           std::size_t count) override;
  void EncryptBlockXorIn(const std::byte* in, const std::byte* xor_in, std::byte* out) override;

 private:
  struct KeySchedule;  // Crypto++'s encryption and decryption round keys (self-wiping)
  std::unique_ptr<KeySchedule> FUser;
  std::int32_t FRounds = 0;
};

}  // namespace container
