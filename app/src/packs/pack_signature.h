// Whether a server pack document was signed by the pinned pack-signing key.
#pragma once

#include <string_view>

namespace cv {

// message: the document's bytes exactly as served (and as stored on disk).
// signature: the Base64 of the 64-byte signature, white space at the ends
// allowed. public_key_pem: PEM (or bare Base64) of an Ed25519
// SubjectPublicKeyInfo. Any malformed input is simply false.
bool verify_pack_signature(std::string_view message, std::string_view signature, std::string_view public_key_pem);

}  // namespace cv
