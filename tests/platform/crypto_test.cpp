/*
 * Checks hex and base64 encoding in both directions against fixed strings, including empty input
 * and lengths that need padding, then a published Ed25519 known answer for key derivation, signing
 * and verification.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

namespace qt::platform {
namespace {

TEST(Crypto, Encodings) {
  const struct {
    std::string bytes, hex, b64;
  } kCases[] = {
      {"", "", ""},
      {"f", "66", "Zg=="},
      {"fo", "666f", "Zm8="},
      {std::string("\x00\xff\xfb", 3), "00fffb", "AP/7"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(hexEncode(c.bytes), c.hex);
    // The decoded optional is dereferenced at once, so every valid encoding in the table must also
    // decode back to its bytes.
    EXPECT_EQ(*hexDecode(c.hex), c.bytes);
    EXPECT_EQ(base64Encode(c.bytes), c.b64);
    EXPECT_EQ(*base64Decode(c.b64), c.bytes);
  }
  EXPECT_EQ(*hexDecode("00FFFB"), std::string("\x00\xff\xfb", 3));
  // Upper-case hex decodes, while an odd digit count or a non-hex character fails.
  for (const char* bad : {"0", "zz", "0g"}) EXPECT_FALSE(hexDecode(bad).has_value()) << bad;
  // Base64 decoding needs full padding to a multiple of four, only the standard alphabet (so '_'
  // fails) and nothing after '='.
  for (const char* bad : {"Zg", "Zg=", "Z!==", "AP_7", "Zg==x"}) {
    EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
  }
}

// RFC 8032, section 7.1, test 2: a one-byte message.
TEST(Crypto, Ed25519KnownAnswer) {
  auto seedBytes = hexDecode("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  Ed25519Seed seed;
  std::copy(seedBytes->begin(), seedBytes->end(), seed.begin());
  Ed25519PrivateKey key = ed25519FromSeed(seed);
  EXPECT_EQ(hexEncode(asBytes(ed25519PublicKey(key))),
            "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  Ed25519Signature sig = ed25519Sign(key, "\x72");
  EXPECT_EQ(hexEncode(asBytes(sig)),
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
            "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  EXPECT_TRUE(ed25519Verify(ed25519PublicKey(key), "\x72", sig));
  // Changing the single message byte must make the same signature fail.
  EXPECT_FALSE(ed25519Verify(ed25519PublicKey(key), "\x73", sig));
}

}  // namespace
}  // namespace qt::platform
