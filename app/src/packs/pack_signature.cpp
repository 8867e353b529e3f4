#include "packs/pack_signature.h"

#include <cstring>

#include "base/crypto.h"
#include "base/text.h"

namespace cv {

namespace {

// SEQUENCE { SEQUENCE { OID 1.3.101.112 } BIT STRING (33 bytes, 0 unused bits) }
constexpr unsigned char kSpkiPrefix[12] = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};

}  // namespace

bool verify_pack_signature(std::string_view message, std::string_view signature, std::string_view public_key_pem) {
  const auto der = pem_decode(public_key_pem);
  // Only the full SubjectPublicKeyInfo counts: bare 32-byte keys and other
  // algorithms are refused here, before the verifier sees anything.
  if (!der || der->size() != 44 || std::memcmp(der->data(), kSpkiPrefix, sizeof kSpkiPrefix) != 0) return false;
  const auto sig = base64_decode(trim(signature));
  if (!sig || sig->size() != 64) return false;
  return ed25519_verify(std::string_view(*der).substr(12), message, *sig);
}

}  // namespace cv
