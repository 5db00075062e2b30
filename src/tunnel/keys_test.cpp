#include "tunnel/keys.h"

#include <filesystem>
#include <gtest/gtest.h>

#include "base/codec.h"
#include "sys/process.h"
#include "support/test_support.h"

namespace ferrowick::tunnel {
namespace {

// RFC 7748, section 6.1: Alice's private key and its public key.
constexpr char kAlicePrivateHex[] = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr char kAlicePublicHex[] = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

std::string b64FromHex(const char* hex) { return base::Base64Encode(base::HexDecode(hex).value()); }

TEST(Keys, PublicKeyOfTheRfcVector) {
  auto pub = PublicKey(b64FromHex(kAlicePrivateHex));
  ASSERT_TRUE(pub.has_value()) << pub.error().Text();
  EXPECT_EQ(*pub, b64FromHex(kAlicePublicHex));
  // Blanks around the text are ignored.
  EXPECT_EQ(PublicKey("  " + b64FromHex(kAlicePrivateHex) + "\n").value(), *pub);
}

TEST(Keys, GeneratedKeysAreClamped) {
  for (int i = 0; i < 64; ++i) {
    auto key = GenerateKey();
    ASSERT_TRUE(key.has_value());
    ASSERT_EQ(key->size(), 44u);
    auto raw = base::Base64Decode(*key).value();
    ASSERT_EQ(raw.size(), 32u);
    EXPECT_EQ(static_cast<unsigned char>(raw[0]) % 8, 0);
    unsigned char last = static_cast<unsigned char>(raw[31]);
    EXPECT_GE(last, 64);
    EXPECT_LE(last, 127);
  }
  EXPECT_NE(GenerateKey().value(), GenerateKey().value());
}

TEST(Keys, AgreeWithWgPubkey) {
  if (sys::Run("wg", {"--version"}).code != 0) GTEST_SKIP() << "wireguard-tools (wg) is not installed";
  for (int i = 0; i < 8; ++i) {
    std::string key = i == 0 ? b64FromHex(kAlicePrivateHex) : GenerateKey().value();
    ferrowick::testing::TempDir dir;
    ferrowick::testing::WriteFile(dir.Join("key"), key + "\n", 0600);
    auto o = ferrowick::testing::RunProgram("/bin/sh", {"-c", "wg pubkey < " + dir.Join("key")});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(PublicKey(key).value() + "\n", o.out);
  }
}

TEST(Keys, Errors) {
  auto shortKey = PublicKey(base::Base64Encode(std::string(31, 'k')));
  ASSERT_FALSE(shortKey.has_value());
  EXPECT_EQ(shortKey.error().Text(), "a WireGuard key is 32 bytes, this one is 31");

  auto notBase64 = PublicKey("not base64!");
  ASSERT_FALSE(notBase64.has_value());
  EXPECT_EQ(notBase64.error().Text(), "a WireGuard key is base64: illegal base64 data at input byte 3");

  auto hexBad = hexKey("not base64!");
  ASSERT_FALSE(hexBad.has_value());
  EXPECT_EQ(hexBad.error().Text(), "illegal base64 data at input byte 3");

  auto hex = hexKey("  " + b64FromHex(kAlicePublicHex) + " ");
  ASSERT_TRUE(hex.has_value());
  EXPECT_EQ(*hex, kAlicePublicHex);
  EXPECT_EQ(hexKey(base::Base64Encode(std::string(33, 'k'))).error().Text(),
            "a WireGuard key is 32 bytes, this one is 33");
}

TEST(Base64, DecoderErrors) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: decodes
  };
  const Case cases[] = {
      {"aGk=", nullptr}, {"aGk", "illegal base64 data at input byte 0"}, {"a", "illegal base64 data at input byte 0"},
      {"aGk=x", "illegal base64 data at input byte 4"}, {"a===", "illegal base64 data at input byte 1"},
      {"aG==", nullptr}, {"aG=", "illegal base64 data at input byte 3"}, {"aG\n==", nullptr},
  };
  for (const Case& c : cases) {
    auto r = base::Base64Decode(c.in);
    if (c.want == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Text(), c.want) << c.in;
    }
  }
  EXPECT_EQ(base::Base64Decode("aGk=").value(), "hi");
}

}  // namespace
}  // namespace ferrowick::tunnel
