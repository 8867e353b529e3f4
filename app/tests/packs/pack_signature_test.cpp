/*
 * Exercises verify_pack_signature, which takes a message, a Base64 signature and a key text, using
 * fresh key pairs from PackSigner. The tests vary one of the three inputs at a time and keep the
 * others valid, so a refusal can be put down to that input. Blanks and line breaks are tolerated
 * in the key and signature texts, while the message has to match byte for byte.
 */
#include "packs/pack_signature.h"

#include <gtest/gtest.h>

#include <string>

#include "base/crypto.h"
#include "support/pack_signer.h"

namespace cv {
namespace {

const std::string kDoc = "{\"format\":1,\"manifest\":{\"id\":\"demo\",\"runtime\":\"generic\"}}";

// The search resumes after the inserted text, so "to" may contain "from", as when "\n" becomes
// "\r\n". An empty "from" would match at every position and the loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

TEST(PackSignature, KeyTextFormsThatVerify) {
  test::PackSigner key;
  const std::string sig = key.sign(kDoc);
  const std::string pem = key.public_pem();
  const std::string bare = base64_encode(key.public_der());
  const struct {
    const char* what;
    std::string key_text;
  } cases[] = {
      {"armoured, LF", pem},
      {"armoured, CR LF", replace_all(pem, "\n", "\r\n")},
      {"lines padded with blanks", "  " + replace_all(pem, "\n", "  \n  ")},
      {"bare Base64 without armour", bare},
      {"bare Base64 broken into lines", bare.substr(0, 20) + "\n" + bare.substr(20)},
  };
  for (const auto& c : cases) EXPECT_TRUE(verify_pack_signature(kDoc, sig, c.key_text)) << c.what;
}

TEST(PackSignature, KeysThatAreRefused) {
  test::PackSigner key;
  const std::string sig = key.sign(kDoc);
  // The DER form is 44 bytes: a 12-byte header, then the 32 raw key bytes. The cases below cut and
  // patch at those offsets.
  const std::string der = key.public_der();

  // The 32 raw key bytes alone: right key, wrong form.
  EXPECT_FALSE(verify_pack_signature(kDoc, sig, base64_encode(der.substr(12))));
  // The same bytes under the X25519 object identifier 1.3.101.110.
  std::string x25519 = der;
  // Offset 8 is the last byte of the object identifier; 0x70 stands there for Ed25519.
  x25519[8] = 0x6E;
  EXPECT_FALSE(verify_pack_signature(kDoc, sig, base64_encode(x25519)));
  // One byte too many.
  EXPECT_FALSE(verify_pack_signature(kDoc, sig, base64_encode(der + std::string(1, '\0'))));
  // Not Base64 at all, and nothing.
  EXPECT_FALSE(verify_pack_signature(kDoc, sig, "-----BEGIN PUBLIC KEY-----\n%%%%\n-----END PUBLIC KEY-----\n"));
  EXPECT_FALSE(verify_pack_signature(kDoc, sig, ""));

  // A well-formed SubjectPublicKeyInfo whose y = 2 is not on the curve: it
  // has an id, yet nothing verifies against it.
  std::string off_curve = der.substr(0, 12) + std::string(1, '\x02') + std::string(31, '\0');
  // The id depends on the form of the key alone, so having one does not show that the key can
  // verify anything.
  EXPECT_TRUE(ed25519_key_id(base64_encode(off_curve)).has_value());
  EXPECT_FALSE(verify_pack_signature(kDoc, sig, base64_encode(off_curve)));
}

TEST(PackSignature, SignatureAndMessageMustMatchExactly) {
  test::PackSigner key;
  test::PackSigner other;
  const std::string pem = key.public_pem();
  const std::string raw = key.sign_raw(kDoc);
  const std::string sig = base64_encode(raw);

  EXPECT_TRUE(verify_pack_signature(kDoc, sig + "\n", pem)) << "a file written by an editor";
  EXPECT_TRUE(verify_pack_signature(kDoc, " \t" + sig + "\r\n", pem));
  EXPECT_TRUE(verify_pack_signature(kDoc, sig.substr(0, 40) + "\n" + sig.substr(40), pem)) << "broken into lines";

  EXPECT_FALSE(verify_pack_signature(kDoc, "", pem)) << "no signature header";
  // A raw signature is 64 bytes; this case has 63 and the next has 65, both in valid Base64.
  EXPECT_FALSE(verify_pack_signature(kDoc, base64_encode(raw.substr(0, 63)), pem));
  EXPECT_FALSE(verify_pack_signature(kDoc, base64_encode(raw + "x"), pem));
  // The Base64 of 64 bytes has 88 characters; 87 is not a multiple of four.
  EXPECT_FALSE(verify_pack_signature(kDoc, sig.substr(1), pem)) << "not Base64";
  EXPECT_FALSE(verify_pack_signature(kDoc, other.sign(kDoc), pem)) << "another key's signature";

  std::string changed = kDoc;
  // Byte 10 is the digit after "format":, so the flipped bit turns 1 into 0 and the text is still
  // valid JSON.
  changed[10] ^= 1;
  EXPECT_FALSE(verify_pack_signature(changed, sig, pem));
  // The line end that is tolerated after a signature counts as a change when it follows the
  // message.
  EXPECT_FALSE(verify_pack_signature(kDoc + "\n", sig, pem));
  EXPECT_FALSE(verify_pack_signature(std::string_view(kDoc).substr(0, kDoc.size() - 1), sig, pem));
}

TEST(PackSignature, NonCanonicalSIsRefused) {
  test::PackSigner key;
  const std::string raw = key.sign_raw(kDoc);
  // S + L, with L the group order 2^252 + 27742317777372353535851937790883648493
  // (little-endian bytes below): the same point, a non-canonical encoding.
  const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                   0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  std::string bumped = raw;
  unsigned carry = 0;
  // Adds the order to S, the second half of the signature, lowest byte first. If a byte of S is
  // 0x20, then 0x20 + 0xed = 0x10d stores 0x0d and carries 1.
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = static_cast<unsigned char>(raw[32 + i]) + order[i] + carry;
    bumped[32 + i] = static_cast<char>(sum & 0xFF);
    carry = sum >> 8;
  }
  // S is below L, so the sum is below 2^254 and fits in 32 bytes; a carry left over would mean
  // that the bumped value was cut.
  ASSERT_EQ(carry, 0u);
  // The untouched signature passes first, which leaves the changed S as the one reason for the
  // refusal below.
  EXPECT_TRUE(verify_pack_signature(kDoc, base64_encode(raw), key.public_pem()));
  EXPECT_FALSE(verify_pack_signature(kDoc, base64_encode(bumped), key.public_pem()));
}

}  // namespace
}  // namespace cv
