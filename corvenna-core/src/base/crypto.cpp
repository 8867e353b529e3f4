/*
 * Hashes bytes and files, converts between bytes and hex or Base64 text, checks Ed25519 signatures
 * and draws random bytes. The whole-buffer and file digests both run through the streaming hasher,
 * which takes its chunks in order and is finished once. Key ids build on the rest: PEM text is
 * stripped to its Base64 body, decoded, compared with a fixed prefix and then hashed. Malformed
 * text comes back as an empty optional, and a signature check that cannot be carried out counts as
 * failed.
 */
#include "base/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fs_util.h"

namespace cv {

// Keeps the OpenSSL context type out of the header; the context is made in the constructor and
// freed in the destructor.
struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::update(std::string_view bytes) {
  // An empty view may carry a null pointer and adds nothing to the digest, so it never reaches
  // OpenSSL.
  if (!bytes.empty()) EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}

// Ends the stream: OpenSSL takes no further update on this context without a new init, so each
// object yields one digest.
Digest Sha256::finish() {
  Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, d.data(), &len);
  return d;
}

Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string sha256_hex(std::string_view bytes) {
  const Digest d = sha256(bytes);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Feeds the file to the hasher in 64 KiB pieces, so memory use does not grow with file size. The
// digest equals that of the whole content at once, however the reads happen to be split.
Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  std::error_code ec;
  const int fd = open_regular_file(path, ec);
  if (fd < 0) return Result<std::string>::err(ec.message());
  Sha256 h;
  std::vector<char> buf(65536);
  while (true) {
    const ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      // Saved before the close, which may overwrite errno.
      const int e = errno;
      ::close(fd);
      return Result<std::string>::err(std::error_code(e, std::generic_category()).message());
    }
    if (got == 0) break;
    h.update(std::string_view(buf.data(), static_cast<size_t>(got)));
  }
  ::close(fd);
  const Digest d = h.finish();
  return hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string hex_encode(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char would give a negative index after the shift. Byte
  // 0x0A becomes "0a", high half first.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Four characters for every started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The missing bytes count as zero bits. "A" is 0x41, so v is 0x410000, the two indexes are 16
    // and 16, and the result is "QQ==".
    const uint32_t v = p[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Whitespace is dropped first, so wrapped text decodes too. Blank input is a valid encoding of
// nothing and gives an empty string, not a failure.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') clean += c;
  if (clean.empty()) return std::string();
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t g = 0; g < clean.size(); g += 4) {
    // Padding is counted from the end of each group, not just the last one, so "QQ==QQ==" decodes
    // to "AA". A '=' further forward is not counted and fails in b64_value.
    int pad = 0;
    while (pad < 4 && clean[g + 3 - pad] == '=') ++pad;
    if (pad > 2) return std::nullopt;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = 0;
      // Padded places add six zero bits, which keeps the real bits aligned for the byte extraction
      // below.
      if (k < 4 - pad) {
        d = b64_value(clean[g + k]);
        if (d < 0) return std::nullopt;
      }
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

std::optional<std::string> pem_decode(std::string_view text) {
  std::string joined;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\f' || line.front() == '\r' || line.front() == '\v')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\f' || line.back() == '\r' || line.back() == '\v')) line.remove_suffix(1);
    // Lines starting with five dashes are dropped whatever their label says; the others are joined
    // into one Base64 text.
    if (!line.empty() && !line.starts_with("-----")) joined.append(line);
    if (end == text.size()) break;
    start = end + 1;
  }
  auto bytes = base64_decode(joined);
  // Unlike base64_decode, a text with no body is a failure here.
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

namespace {
const unsigned char kEd25519Prefix[12] = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
}

std::optional<std::string> ed25519_key_id(std::string_view pem) {
  auto der = pem_decode(pem);
  // The 12 prefix bytes plus a 32-byte key make the 44; the size is tested first so that memcmp
  // stays inside the buffer.
  if (!der || der->size() != 44 || std::memcmp(der->data(), kEd25519Prefix, 12) != 0) return std::nullopt;
  // The hash covers the prefix as well as the key. Sixteen hex digits are the first 8 bytes of the
  // digest.
  return sha256_hex(*der).substr(0, 16);
}

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  std::string_view raw = public_key;
  // A 44-byte key with another prefix keeps its length and is refused by the size test that
  // follows.
  if (raw.size() == 44 && std::memcmp(raw.data(), kEd25519Prefix, 12) == 0) raw.remove_prefix(12);
  if (raw.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = false;
  // No digest is named because Ed25519 does its own hashing, which is also why the message is
  // passed in one call.
  if (ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1) {
    // Only 1 means a valid signature; OpenSSL also reports errors through other values, so the
    // result must not be used as a plain truth value.
    ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// Asking for zero bytes gives an empty string without calling the generator.
std::optional<std::string> random_bytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) return std::nullopt;
  return out;
}

}  // namespace cv
