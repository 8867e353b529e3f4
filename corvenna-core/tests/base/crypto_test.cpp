/*
 * Checks digests, hex, Base64, PEM and Ed25519 helpers against published vectors and against each
 * other. The hash tests come first because later checks lean on them: file and streamed digests
 * are compared with the in-memory one, and the key id is recomputed from the hash and the decoded
 * PEM. Base64 likewise supplies the raw key and signature for the signature test. The two PEM
 * constants are shared by the PEM and key id tests.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace cv {
namespace {

TEST(Sha256, StandardVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// SHA-256 pads with one 0x80 byte and an eight-byte length inside 64-byte blocks. So 55 bytes
// still fit in one block (55 + 1 + 8 = 64), while 56 spill into a second. The larger sizes
// straddle 64 KiB and run well past it.
TEST(Sha256, FileAgreesWithMemoryAtBlockEdges) {
  TempDir dir;
  for (size_t n : {0, 1, 55, 56, 63, 64, 65, 65536, 65537, 200000}) {
    std::string bytes(n, '\0');
    // The multiplier is odd, so the pattern repeats only after 256 bytes and neighbouring 64-byte
    // blocks differ. Skipped or swapped blocks would then change the digest.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
    const auto path = dir.write("f" + std::to_string(n), bytes);
    auto file = sha256_file_hex(path);
    ASSERT_TRUE(file.ok()) << n;
    EXPECT_EQ(*file, sha256_hex(bytes)) << n;
    // Streaming in odd pieces gives the same digest.
    Sha256 h;
    // Seven does not divide 64, so updates keep crossing block boundaries and leave a partial
    // block behind. substr shortens the last piece, and for n = 0 update is not called at all.
    for (size_t i = 0; i < n; i += 7) h.update(std::string_view(bytes).substr(i, 7));
    const Digest d = h.finish();
    EXPECT_EQ(hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), 32)), sha256_hex(bytes));
  }
  EXPECT_FALSE(sha256_file_hex(dir.path() / "missing").ok());
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  // The explicit length is needed because the literal starts with a NUL, which would otherwise end
  // it at once.
  EXPECT_EQ(hex_encode(std::string("\x00\xab", 2)), "00ab");
  EXPECT_EQ(hex_encode(""), "");
}

TEST(Base64, EncodePadding) {
  // RFC 4648 test vectors.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (auto [plain, enc] : cases) {
    EXPECT_EQ(base64_encode(plain), enc);
    auto back = base64_decode(enc);
    ASSERT_TRUE(back.has_value()) << enc;
    EXPECT_EQ(*back, plain);
  }
  // All 256 byte values, so bytes with the high bit set are covered. 256 leaves one byte over
  // after 85 groups of three, so the encoding also ends in padding.
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
  }();
  EXPECT_EQ(base64_decode(base64_encode(all)).value(), all);
}

// Whitespace is skipped wherever it stands, the URL-safe letters are refused, and so is a group
// left incomplete, such as the lone Y in Zm9vY. In Zh== the letters are 011001 and 100001: the
// first eight bits give 01100110, which is f, and the spare 0001 is dropped.
TEST(Base64, DecodeRules) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"Zm9v\nYmFy", "foobar"},
      {" Zm9v\r\n\tYm\fFy ", "foobar"},
      {"", ""},
      {" \n\t", ""},
      {"Zm9-", std::nullopt},
      {"Zm9_", std::nullopt},
      {"Zm9vY", std::nullopt},
      {"Z===", std::nullopt},
      {"Zm=v", std::nullopt},
      {"Zg==Zm8=", "ffo"},  // a padded group may stand before the end
      {"Zh==", "f"},  // non-zero spare bits are ignored
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_decode(c.text), c.want) << '"' << c.text << '"';
  }
}

const char* kEd25519Pem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
    "-----END PUBLIC KEY-----\n";

const char* kEcPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEaaBJuDU/fuiN/3ci/GiUBzR+Zzev\n"
    "qgc8qUCEPPdoqBSaziio6eeTEQsRQ1ji8bRtaa+bWMdl6nXlAjzhTn64VQ==\n"
    "-----END PUBLIC KEY-----\n";

TEST(Pem, DecodeForms) {
  auto lf = pem_decode(kEd25519Pem);
  ASSERT_TRUE(lf.has_value());
  // A 12-byte prefix followed by the 32-byte key.
  EXPECT_EQ(lf->size(), 44u);
  std::string crlf;
  for (const char* p = kEd25519Pem; *p; ++p) {
    if (*p == '\n') crlf += '\r';
    crlf += *p;
  }
  EXPECT_EQ(pem_decode(crlf), lf);
  // The BEGIN and END lines are optional: bare Base64 decodes to the same bytes. The key id test
  // relies on this when it passes re-encoded bytes without them.
  EXPECT_EQ(pem_decode("MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE="), lf);
  EXPECT_FALSE(pem_decode("-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n").has_value());
  EXPECT_FALSE(pem_decode("").has_value());
  EXPECT_FALSE(pem_decode("  \n ").has_value());
}

TEST(Ed25519, KeyId) {
  auto id = ed25519_key_id(kEd25519Pem);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->size(), 16u);
  // The id is the first 16 hex digits of the hash over all 44 decoded bytes, prefix included, not
  // over the 32 key bytes alone.
  EXPECT_EQ(*id, sha256_hex(*pem_decode(kEd25519Pem)).substr(0, 16));
  EXPECT_FALSE(ed25519_key_id(kEcPem).has_value());
  // 44 bytes with another prefix.
  std::string other = *pem_decode(kEd25519Pem);
  // Offset 6 lies inside the prefix, so the length stays 44 and only a check of the prefix itself
  // can refuse this key.
  other[6] = 0x2C;
  EXPECT_FALSE(ed25519_key_id(base64_encode(other)).has_value());
}

TEST(Ed25519, VerifyRfc8032Vector) {
  // RFC 8032 section 7.1, test 2 (one-byte message 0x72).
  const auto pk = *base64_decode("PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=");
  const std::string msg = "\x72";
  const auto sig = *base64_decode(
      "kqAJqfDUyrhyDoILX2QlQKKye1QWUD+Ps3YiI+vbadoIWsHkPhWZbkWPNhPQ8R2MOHsurrQwKu6wDSkWErsMAA==");
  EXPECT_TRUE(ed25519_verify(pk, msg, sig));
  EXPECT_FALSE(ed25519_verify(pk, "\x73", sig));
  std::string bad = sig;
  // A single flipped bit keeps the signature's length, so the refusal must come from the
  // verification and not from a size check.
  bad[0] ^= 1;
  EXPECT_FALSE(ed25519_verify(pk, msg, bad));
  EXPECT_FALSE(ed25519_verify("short", msg, sig));
}

}  // namespace
}  // namespace cv
