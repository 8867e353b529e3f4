// The own server's pack endpoints on top of the fake own server: a signing
// key made by the test, the key reply, the signed index and the downloads,
// each scriptable per pack so a test can tamper with exactly one thing.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "support/fake_own_server.h"
#include "support/pack_signer.h"

namespace cv::test {

class FakePackServer {
 public:
  struct Served {
    std::string id;       // as listed in the index
    std::string version;
    std::string body;     // what the download answers
    std::optional<std::string> signature;  // the header; none = not sent
    std::string sha256;   // as listed in the index
    int status = 200;
    int delay_ms = 0;
  };

  explicit FakePackServer(FakeOwnServer& own) : own_(own), key_(std::make_unique<PackSigner>()) {
    own_.route("GET", "/keys/pack-signing", Cred::None, [this](const FakeCall&) {
      std::lock_guard lock(mu_);
      if (key_reply_) return FakeReply::json(*key_reply_);
      return FakeReply::json({{"publicKeyPem", key_->public_pem()}, {"keyId", key_->key_id()}});
    });
    own_.route("GET", "/packs", Cred::None, [this](const FakeCall&) {
      std::lock_guard lock(mu_);
      if (index_reply_) return FakeReply::json(*index_reply_);
      nlohmann::json list = nlohmann::json::array();
      for (const auto& id : order_) {
        const Served& s = packs_.at(id);
        list.push_back({{"id", s.id}, {"version", s.version}, {"sha256", s.sha256}});
      }
      nlohmann::json index = {{"packs", list}};
      if (index_key_) index["key"] = *index_key_;
      else if (!index_key_set_) index["key"] = key_->key_id();
      return FakeReply::json(index);
    });
    own_.route("GET", "/packs/([^/]+)/([^/]+)", Cred::None, [this](const FakeCall& c) {
      Served s;
      {
        std::lock_guard lock(mu_);
        auto it = packs_.find(c.groups[0]);
        if (it == packs_.end()) return FakeReply::message(404, "没有这个适配包");
        s = it->second;
      }
      FakeReply r = FakeReply::text(s.status, s.body, "application/json");
      if (s.signature) r.headers.push_back({"x-pack-signature", *s.signature});
      r.delay_ms = s.delay_ms;
      return r;
    });
  }

  // Its routes read this object's members from the own server's thread.
  ~FakePackServer() { own_.stop(); }

  const PackSigner& key() const { return *key_; }
  // A new signing key; packs published afterwards are signed with it and
  // the index names it.
  void rotate_key() {
    std::lock_guard lock(mu_);
    key_ = std::make_unique<PackSigner>();
  }

  // Listed, served and signed correctly with the current key.
  Served& publish(const std::string& id, const std::string& body, const std::string& version = "1") {
    std::lock_guard lock(mu_);
    if (!packs_.count(id)) order_.push_back(id);
    Served& s = packs_[id];
    s = Served{id, version, body, key_->sign(body), sha256_hex(body)};
    return s;
  }
  Served& pack(const std::string& id) {
    std::lock_guard lock(mu_);
    return packs_.at(id);
  }
  void unlist(const std::string& id) {
    std::lock_guard lock(mu_);
    packs_.erase(id);
    std::erase(order_, id);
  }
  // The index's "key": none leaves it out; unset names the current key.
  void set_index_key(std::optional<std::string> key) {
    std::lock_guard lock(mu_);
    index_key_ = std::move(key);
    index_key_set_ = true;
  }
  void set_index_reply(nlohmann::json v) {
    std::lock_guard lock(mu_);
    index_reply_ = std::move(v);
  }
  void set_key_reply(nlohmann::json v) {
    std::lock_guard lock(mu_);
    key_reply_ = std::move(v);
  }

  int downloads() const {
    int n = 0;
    for (const auto& c : own_.calls())
      if (c.method == "GET" && c.path.starts_with("/packs/")) ++n;
    return n;
  }

 private:
  FakeOwnServer& own_;
  std::mutex mu_;
  std::unique_ptr<PackSigner> key_;
  std::map<std::string, Served> packs_;
  std::vector<std::string> order_;
  std::optional<std::string> index_key_;
  bool index_key_set_ = false;
  std::optional<nlohmann::json> index_reply_;
  std::optional<nlohmann::json> key_reply_;
};

}  // namespace cv::test
