/*
 * Checks a block cipher keyed from a password or from raw bytes, first against fixed hex answers,
 * then by round trips, then at the edges. A password is hashed into the key K, the IV is derived
 * from K unless one is given, and a feedback block starts as the IV and carries the chaining from
 * block to block. Because that feedback is state inside the cipher object, the Encode and Decode
 * helpers build a fresh object per call. Tests that keep one object do so to watch the feedback
 * advance, carry over between calls, or go back to the IV.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>


#include "container/ECLCipher.h"

namespace {

using container::ECipherException;
using container::TCipher_Rijndael;
using Bytes = std::vector<std::byte>;

// Takes two digits per byte, so an odd last digit is dropped silently and an empty string gives an
// empty vector. std::stoi throws if a pair does not start with a number.
Bytes Hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::byte>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Copies the characters without a terminating zero, so hash inputs and keys have exactly the
// length of the view.
Bytes Text(std::string_view s) {
  const auto b = std::as_bytes(std::span(s.data(), s.size()));
  return {b.begin(), b.end()};
}

// Repeatable filler in which byte i is (i * mul + add) mod 256. With the defaults byte 0 is 3,
// byte 36 is 255 and byte 37 wraps to 6. The hex answers for Pattern(100) depend on these
// defaults, so changing them breaks those tests.
Bytes Pattern(std::size_t n, unsigned mul = 7, unsigned add = 3) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>((i * mul + add) & 0xFF);
  return out;
}

// The new object starts its feedback at the IV, so equal arguments give equal results. The output
// has the input's length, since a short tail is not padded.
Bytes Encode(std::string_view password, const Bytes& plain) {
  TCipher_Rijndael cipher(password);
  Bytes out(plain.size());
  cipher.EncodeBuffer(plain.data(), out.data(), plain.size());
  return out;
}

// Needs its own object for the same reason: decoding has to start from the feedback the encoder
// started from, not from where it ended.
Bytes Decode(std::string_view password, const Bytes& packed) {
  TCipher_Rijndael cipher(password);
  Bytes out(packed.size());
  cipher.DecodeBuffer(packed.data(), out.data(), packed.size());
  return out;
}

// The length of a decides the loop, so b must be at least as long. Taking a by value leaves the
// caller's bytes unchanged.
Bytes Xor(Bytes a, const Bytes& b) {
  for (std::size_t i = 0; i < a.size(); ++i) a[i] ^= b[i];
  return a;
}

const Bytes kZeroIv(16);

// --- Known answers: these pin the stored format; a change here breaks existing files. -----

TEST(CipherKnownAnswer, RipeMd128MatchesPublishedVectors) {
  // The input is a std::string so that the row of a million letters can be built by its
  // constructor.
  const struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "cdf26213a150dc3ecb610f18f6b38b46"},
      {"a", "86be7afa339d0fc7cfc785e72f578d33"},
      {"abc", "c14a12199c66e4ba84636b0f69144c77"},
      {"message digest", "9e327b3d6e523062afc1132d7df9d1b8"},
      {"abcdefghijklmnopqrstuvwxyz", "fd2aa607f71dc8f510714922b371834e"},
      {std::string(1'000'000, 'a'), "4a7f5723f954eba1216c9d8f6320431f"},
  };
  for (const auto& c : cases) {
    // Cuts the trace to 30 characters, or a failure in the last row would print a million.
    SCOPED_TRACE(c.input.substr(0, 30));
    container::THash_RipeMD128 hash;
    hash.CalcBuffer(Text(c.input));
    const auto digest = hash.Digest();
    EXPECT_EQ(Bytes(digest.begin(), digest.end()), Hex(c.digest));
  }
}

// Three equal blocks and a 5-byte tail make 53 bytes. The expected cipher blocks begin 69c4, 7d77
// and 444c: they differ although the plain blocks are equal, which shows that the feedback enters
// each block.
TEST(CipherKnownAnswer, RawKeyFollowsAesAndTheChaining) {
  // FIPS-197 appendix C key and plain block; with a zero IV the first cipher block is the
  // published one. The rest pins the feedback rule F = C ^ F and the tail rule.
  const Bytes key = Hex("000102030405060708090a0b0c0d0e0f");
  const Bytes block = Hex("00112233445566778899aabbccddeeff");
  Bytes plain;
  for (int i = 0; i < 3; ++i) plain.insert(plain.end(), block.begin(), block.end());
  for (int i = 0; i < 5; ++i) plain.push_back(static_cast<std::byte>(i));
  const Bytes expected = Hex(
      "69c4e0d86a7b0430d8cdb78070b4c55a7d7786be32d059a60ca8021a65dd9f09"
      "444c2da67e1d1d96fa64649b7cb33b3f10f8118e16");

  TCipher_Rijndael enc;
  enc.Init(key, kZeroIv.data());
  EXPECT_EQ(enc.Rounds(), 10);
  Bytes packed(plain.size());
  enc.EncodeBuffer(plain.data(), packed.data(), plain.size());
  EXPECT_EQ(packed, expected);

  // A second object, because encoding has moved the feedback of the first away from the IV.
  TCipher_Rijndael dec;
  dec.Init(key, kZeroIv.data());
  Bytes back(packed.size());
  dec.DecodeBuffer(packed.data(), back.data(), packed.size());
  EXPECT_EQ(back, plain);
}

// The key length picks the rounds: 24 bytes give 12 and 32 bytes give 14. The 40-byte key must
// give the 32-byte answer, so its last 8 bytes, all 0x5A, have no effect.
TEST(CipherKnownAnswer, KeyLengthSelectsRoundsAndShortKeysAreZeroPadded) {
  const Bytes block = Hex("00112233445566778899aabbccddeeff");
  const Bytes key32 = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const struct {
    Bytes key;
    int rounds;
    Bytes expected;  // E_K(block) with K the key as the cipher pads or cuts it
  } cases[] = {
      {Bytes(key32.begin(), key32.begin() + 24), 12, Hex("dda97ca4864cdfe06eaf70a0ec0d7191")},
      {key32, 14, Hex("8ea2b7ca516745bfeafc49904b496089")},
      {[&] { Bytes k = key32; k.resize(40, std::byte{0x5A}); return k; }(), 14,
       Hex("8ea2b7ca516745bfeafc49904b496089")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.size());
    TCipher_Rijndael cipher;
    cipher.Init(c.key, kZeroIv.data());
    EXPECT_EQ(cipher.Rounds(), c.rounds);
    Bytes out(16);
    cipher.EncodeBuffer(block.data(), out.data(), 16);
    EXPECT_EQ(out, c.expected);
  }
  // A 5-byte key behaves as the same 5 bytes followed by 11 zero bytes.
  const Bytes short_key = Hex("0102030405");
  Bytes padded = short_key;
  padded.resize(16);
  TCipher_Rijndael a, b;
  a.Init(short_key, kZeroIv.data());
  b.Init(padded, kZeroIv.data());
  Bytes out_a(16), out_b(16);
  a.EncodeBuffer(block.data(), out_a.data(), 16);
  b.EncodeBuffer(block.data(), out_b.data(), 16);
  EXPECT_EQ(out_a, out_b);
}

// Pins both steps of the password path, the hash into K and the IV made from K. A change in either
// makes the fixed bytes below differ.
TEST(CipherKnownAnswer, PasswordGivesFrozenIvAndCipherText) {
  // RIPEMD-128("abc") is a published vector, so K is known; IV = E_K(B).
  TCipher_Rijndael cipher("abc");
  EXPECT_EQ(Bytes(cipher.Vector().begin(), cipher.Vector().end()),
            Hex("be36810eb3e658b254d22ebdad31bb8c"));
  EXPECT_EQ(cipher.Flags(), TCipher_Rijndael::kHasHashKey | TCipher_Rijndael::kInitialized);

  // Five bytes are less than a block, so only the tail rule runs. The key stream for this password
  // starts 8e 3a 02 24 76, and 'h' (68) ^ 8e = e6, the first expected byte.
  EXPECT_EQ(Encode("abc", Text("hello")), Hex("e65f6e4819"));
  EXPECT_EQ(Encode("abc", Pattern(100)),
            Hex("1ddba566a492f4be901dbe6d56ba084d9fee669c15150687f70e3ea9ce1b4595"
                "e666212d35fe7cf70d7f0fa70634a18080357f1f723b190304b2a82156e95d33"
                "2424cbb66e1ce03e7a7aecdc8b239b557ad090839c21a32bf9c34dc65facf31f"
                "a732054c"));
}

// --- Round trips ----------------------------------------------------------------------------

TEST(CipherRoundTrip, FreshObjectsRestoreEveryLength) {
  // Lengths 0 to 80 combine zero to four whole blocks with each tail length from 0 to 15, plus
  // five blocks exactly.
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 80; ++n) lengths.push_back(n);
  // Around the decoder's 256-block batches and in the range of real container blocks.
  for (std::size_t n : {4095u, 4096u, 4097u, 4111u, 8192u + 15u, 1'048'576u + 3u})
    lengths.push_back(n);
  for (const std::size_t n : lengths) {
    SCOPED_TRACE(n);
    const Bytes plain = Pattern(n, 13, 1);
    const Bytes packed = Encode("847QmhtR", plain);
    ASSERT_EQ(packed.size(), n);
    // With no bytes both vectors are empty and equal, so the inequality can only be asked of
    // longer buffers.
    if (n > 0) {
      EXPECT_NE(packed, plain);
    }
    EXPECT_EQ(Decode("847QmhtR", packed), plain);

    // In place, as the container uses it.
    Bytes buffer = plain;
    // Each temporary object serves one call, so both in-place passes start from the IV. Source and
    // destination are the same memory, so a cipher block must be kept for the feedback before it
    // is overwritten.
    TCipher_Rijndael(std::string_view("847QmhtR")).EncodeBuffer(buffer.data(), buffer.data(), n);
    EXPECT_EQ(buffer, packed);
    TCipher_Rijndael(std::string_view("847QmhtR")).DecodeBuffer(buffer.data(), buffer.data(), n);
    EXPECT_EQ(buffer, plain);
  }
}

TEST(CipherRoundTrip, SplitCallsContinueFromTheFeedback) {
  // Whole-block pieces handed to one object give the same bytes as one call on the lot, in
  // both directions; this is how the decoder's batches must link up, too.
  const Bytes plain = Pattern(16 * 300 + 9);
  const Bytes whole = Encode("pw", plain);
  // The splits are multiples of 16, because a partial block would trigger the tail rule in
  // mid-stream. Splitting at 16 shifts the later batches by one block, 4096 ends exactly on a
  // batch, and 16 * 257 = 4112 makes the first piece run one block past it.
  for (const std::size_t split : {16u, 4096u, 16u * 257u}) {
    SCOPED_TRACE(split);
    TCipher_Rijndael enc("pw");
    Bytes packed(plain.size());
    enc.EncodeBuffer(plain.data(), packed.data(), split);
    enc.EncodeBuffer(plain.data() + split, packed.data() + split, plain.size() - split);
    EXPECT_EQ(packed, whole);

    TCipher_Rijndael dec("pw");
    Bytes back(plain.size());
    dec.DecodeBuffer(whole.data(), back.data(), split);
    dec.DecodeBuffer(whole.data() + split, back.data() + split, plain.size() - split);
    EXPECT_EQ(back, plain);
    // Both directions must also finish with the same feedback, so that further calls would stay in
    // step.
    EXPECT_EQ(Bytes(dec.Feedback().begin(), dec.Feedback().end()),
              Bytes(enc.Feedback().begin(), enc.Feedback().end()));
  }
}

TEST(CipherRoundTrip, WrongPasswordDoesNotRestore) {
  const Bytes plain = Pattern(100);
  EXPECT_NE(Decode("other", Encode("pw", plain)), plain);
  // Non-ASCII passwords are hashed as their UTF-8 bytes.
  EXPECT_EQ(Decode("пароль", Encode("пароль", plain)), plain);
  EXPECT_NE(Encode("пароль", plain), Encode("?????", plain));
}

TEST(CipherRoundTrip, FrozenHundredBytesAndBatchSizes) {
  // Stored containers depend on these bytes never changing.
  EXPECT_EQ(Encode("abc", Pattern(100)),
            Hex("1ddba566a492f4be901dbe6d56ba084d9fee669c15150687f70e3ea9ce1b4595"
                "e666212d35fe7cf70d7f0fa70634a18080357f1f723b190304b2a82156e95d33"
                "2424cbb66e1ce03e7a7aecdc8b239b557ad090839c21a32bf9c34dc65facf31f"
                "a732054c"));
  // Covers nothing, a tail alone, one exact block, a block with a 1-byte tail, three exact blocks,
  // and a full 4096-byte batch with a 7-byte tail.
  for (const std::size_t n : {0u, 5u, 16u, 17u, 48u, 4096u + 7u}) {
    SCOPED_TRACE(n);
    const Bytes plain = Pattern(n, 5, 77);
    EXPECT_EQ(Decode("pw", Encode("pw", plain)), plain);
  }
}

// --- Edge cases -----------------------------------------------------------------------------

TEST(CipherEdgeCases, ShortBufferIsInputXorSecondEncryptionOfB) {
  // Below one block only the tail rule applies: out = in ^ E_K(E_K(B)).
  const Bytes key_stream = Hex("8ea366fb76c01bae4570276b6242d8ea");  // for password "abc"
  // Each length uses a prefix of the same 16-byte key stream. For n = 1 the plain byte is 200
  // (c8), and c8 ^ 8e = 46.
  for (std::size_t n = 1; n < 16; ++n) {
    SCOPED_TRACE(n);
    const Bytes plain = Pattern(n, 31, 200);
    const Bytes expected = Xor(plain, Bytes(key_stream.begin(), key_stream.begin() + n));
    EXPECT_EQ(Encode("abc", plain), expected);
    // XOR undoes itself, so decoding a tail needs the same key stream as encoding it.
    EXPECT_EQ(Decode("abc", expected), plain);
  }
}

TEST(CipherEdgeCases, HundredBytesAreSixBlocksAndAFourByteTail) {
  const Bytes plain = Pattern(100);
  const Bytes packed = Encode("abc", plain);
  ASSERT_EQ(packed.size(), 100u);
  // 96 bytes are the six whole blocks alone; they must match the start of the longer result, so
  // the tail does not reach back into them.
  const Bytes blocks = Encode("abc", Bytes(plain.begin(), plain.begin() + 96));
  EXPECT_TRUE(std::equal(blocks.begin(), blocks.end(), packed.begin()));
  // Changing the tail leaves the six whole blocks alone.
  Bytes other = plain;
  // Offset 98 is the third byte of the tail, which covers 96 to 99. The tail's key stream comes
  // from the feedback after the six blocks, so flipping one plain bit flips just that bit of the
  // output.
  other[98] ^= std::byte{1};
  const Bytes packed_other = Encode("abc", other);
  EXPECT_TRUE(std::equal(packed.begin(), packed.begin() + 96, packed_other.begin()));
  EXPECT_EQ(packed_other[98], packed[98] ^ std::byte{1});
}

TEST(CipherEdgeCases, EmptyBufferAndFeedbackStayUnchanged) {
  TCipher_Rijndael cipher("abc");
  Bytes buffer = {std::byte{1}, std::byte{2}};
  cipher.EncodeBuffer(buffer.data(), buffer.data(), 0);
  cipher.DecodeBuffer(buffer.data(), buffer.data(), 0);
  EXPECT_EQ(buffer, (Bytes{std::byte{1}, std::byte{2}}));
  EXPECT_TRUE(std::ranges::equal(cipher.Feedback(), cipher.Vector()));
}

// The password alone determines key and IV, with no random part or salt, so repeated calls agree.
// 70,000 bytes are exactly 4375 blocks, so no tail is involved.
TEST(CipherEdgeCases, EqualBuffersEncryptEquallyUnderOnePassword) {
  const Bytes plain = Pattern(70'000);
  EXPECT_EQ(Encode("pw", plain), Encode("pw", plain));
  EXPECT_NE(Encode("pw", plain), Encode("pw2", plain));
}

TEST(CipherEdgeCases, UninitialisedObjectRaisesCodeThree) {
  TCipher_Rijndael cipher;  // empty password
  EXPECT_FALSE(cipher.Initialized());
  Bytes buffer(32);
  for (const bool decode : {false, true}) {
    SCOPED_TRACE(decode);
    try {
      if (decode)
        cipher.DecodeBuffer(buffer.data(), buffer.data(), buffer.size());
      else
        cipher.EncodeBuffer(buffer.data(), buffer.data(), buffer.size());
      // Reached only if the call returned without throwing. ADD_FAILURE does not stop the test, so
      // the other direction is still tried.
      ADD_FAILURE() << "no exception";
    } catch (const ECipherException& e) {
      EXPECT_EQ(e.ErrorCode(), 3);
      EXPECT_STREQ(e.what(),
                   "TCipher_Rijndael is not initialized call Init() or InitKey() before.");
    }
  }
  // The error must be raised before output is written: the buffer still holds its 32 zero bytes
  // after both calls.
  EXPECT_EQ(buffer, Bytes(32));
}

TEST(CipherEdgeCases, DoneRestartsFromTheIv) {
  const Bytes plain = Pattern(37);
  TCipher_Rijndael cipher("pw");
  Bytes first(plain.size()), second(plain.size());
  cipher.EncodeBuffer(plain.data(), first.data(), plain.size());
  // Makes sure the feedback has really moved; otherwise the check after Done would pass even if
  // Done did nothing.
  EXPECT_FALSE(std::ranges::equal(cipher.Feedback(), cipher.Vector()));
  cipher.Done();
  EXPECT_TRUE(std::ranges::equal(cipher.Feedback(), cipher.Vector()));
  cipher.EncodeBuffer(plain.data(), second.data(), plain.size());
  EXPECT_EQ(first, second);
}

TEST(CipherEdgeCases, ReinitialisingReplacesKeyAndIv) {
  // An object keyed once and then keyed again must match a fresh object for the new key.
  const Bytes plain = Pattern(50);
  TCipher_Rijndael cipher("first");
  Bytes scratch(plain.size());
  // Encoding first moves the feedback away from the IV, so the comparison below also fails if
  // InitKey replaces the key but leaves the old feedback in place.
  cipher.EncodeBuffer(plain.data(), scratch.data(), plain.size());
  cipher.InitKey(Text("second"));
  Bytes out(plain.size());
  cipher.EncodeBuffer(plain.data(), out.data(), plain.size());
  EXPECT_EQ(out, Encode("second", plain));

  // A given IV replaces E_K(B); a raw-key Init is not a password key.
  const Bytes iv = Pattern(16, 3, 9);
  cipher.InitKey(Text("second"), iv.data());
  EXPECT_EQ(Bytes(cipher.Vector().begin(), cipher.Vector().end()), iv);
  // Flags must equal kInitialized alone, so Init has to clear the kHasHashKey left by the InitKey
  // calls above.
  cipher.Init(Hex("000102030405060708090a0b0c0d0e0f"));
  EXPECT_EQ(cipher.Flags(), TCipher_Rijndael::kInitialized);
}

}  // namespace
