// An Ed25519 key made fresh by a test, standing in for the server's
// pack-signing key: its public key as PEM and signatures as Base64.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "base/crypto.h"

namespace cv::test {

class PackSigner {
 public:
  PackSigner() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key_) != 1) {
      EVP_PKEY_CTX_free(ctx);
      throw std::runtime_error("Ed25519 key generation failed");
    }
    EVP_PKEY_CTX_free(ctx);
  }
  ~PackSigner() { EVP_PKEY_free(key_); }
  PackSigner(const PackSigner&) = delete;
  PackSigner& operator=(const PackSigner&) = delete;

  // "-----BEGIN PUBLIC KEY-----" armour, LF line ends.
  std::string public_pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key_);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
  }
  // The 44-byte SubjectPublicKeyInfo.
  std::string public_der() const { return *pem_decode(public_pem()); }
  std::string key_id() const { return *ed25519_key_id(public_pem()); }

  std::string sign_raw(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig(64, '\0');
    size_t len = sig.size();
    if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) != 1 ||
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
      EVP_MD_CTX_free(ctx);
      throw std::runtime_error("Ed25519 signing failed");
    }
    EVP_MD_CTX_free(ctx);
    return sig;
  }
  std::string sign(std::string_view message) const { return base64_encode(sign_raw(message)); }

 private:
  EVP_PKEY* key_ = nullptr;
};

}  // namespace cv::test
