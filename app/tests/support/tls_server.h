// A real HTTPS server on 127.0.0.1 whose certificate was made by the test
// itself (self-signed, for 127.0.0.1): no system trust store knows it, so a
// client that checks its peer must refuse it. cert_pem() lets a test trust it
// on purpose.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace cv::test {

namespace tls_detail {

// The constructor makes a P-256 key and a certificate signed with it, and hands both to an httplib
// server. Handlers are added through http(), then start() binds a free port and listens on a
// thread of its own until stop(). base() and url() give a usable address only after start(), since
// the port is 0 before.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};

// The certificate is both issuer and subject in the context, as it signs itself. X509_add_ext adds
// a copy, so the extension made here is freed here.
inline void add_ext(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace tls_detail

class TlsServer {
 public:
  TlsServer() : key_(EVP_EC_gen("P-256")), cert_(X509_new()) {
    if (!key_ || !cert_) throw std::runtime_error("cannot make a test certificate");
    // The field counts from zero: 2 means X.509 v3, which extensions need.
    X509_set_version(cert_.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert_.get()), 3600);
    X509_set_pubkey(cert_.get(), key_.get());
    X509_NAME* name = X509_get_subject_name(cert_.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert_.get(), name);
    // OpenSSL matches an IP address against this entry, not against the CN.
    tls_detail::add_ext(cert_.get(), NID_subject_alt_name, "IP:127.0.0.1");
    tls_detail::add_ext(cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
    // Signed last, because the signature covers every field set above.
    if (X509_sign(cert_.get(), key_.get(), EVP_sha256()) == 0) throw std::runtime_error("cannot sign");
    server_ = std::make_unique<httplib::SSLServer>(cert_.get(), key_.get());
    if (!server_->is_valid()) throw std::runtime_error("TLS server not valid");
  }
  // The thread uses server_, and destroying a joinable std::thread would end the process.
  ~TlsServer() { stop(); }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  httplib::Server& http() { return *server_; }

  void start() {
    server_->set_keep_alive_timeout(1);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits for at most about 1 s (500 x 2 ms).
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  void stop() {
    // False before start() and after a first stop(), so repeated calls do nothing.
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return base() + path; }

  std::string cert_pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert_.get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The bytes belong to the BIO and carry no terminator, so they are copied by length before it
    // is freed.
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
  }

 private:
  std::unique_ptr<EVP_PKEY, tls_detail::KeyFree> key_;
  std::unique_ptr<X509, tls_detail::CertFree> cert_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace cv::test
