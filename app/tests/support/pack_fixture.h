// A data folder with a settings store and a pack store over it, and the pack
// documents the pack tests sign and store.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/settings_cell.h"
#include "packs/pack_store.h"
#include "settings/secrets.h"
#include "settings/settings_store.h"
#include "support/pack_signer.h"
#include "test_util.h"

namespace cv::test {

// A pack document of format 1 with the given manifest id, as a server would
// serve it (exact bytes matter: they are what is signed).
inline std::string pack_doc(const std::string& id, const std::string& version = "1.0.0", int format = 1,
                            const std::string& runtime = "generic") {
  return "{\n  \"format\": " + std::to_string(format) + ",\n  \"manifest\": {\"id\": \"" + id + "\", \"name\": \"" +
         id + " pack\", \"version\": \"" + version + "\", \"tier\": \"L1\", \"runtime\": \"" + runtime +
         "\", \"description\": \"about " + id + "\", \"match\": {\"process\": [\"" + id + "\"]}}\n}\n";
}

// Log lines kept for the test to read.
struct LogSink {
  mutable std::mutex mu;
  std::vector<std::string> lines;
  LogLine fn() {
    return [this](std::string l) {
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(std::move(l));
    };
  }
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }
  bool has(const std::string& line) const {
    for (const auto& l : all())
      if (l == line) return true;
    return false;
  }
  bool contains(const std::string& part) const {
    for (const auto& l : all())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

struct PackFixture {
  TempDir data;
  LogSink logs;
  std::shared_ptr<SettingsCell> settings;
  std::shared_ptr<PackStore> store;

  PackFixture() {
    settings = std::make_shared<SettingsCell>(
        SettingsStore::load(data.path() / "settings.json", std::make_unique<NoSecretProtector>()));
  }

  std::filesystem::path packs_dir() const { return data.path() / "packs"; }

  // A fresh store over the same folder and settings, as after a restart.
  PackStore& open(std::shared_ptr<Backend> backend = nullptr) {
    store = make_pack_store(packs_dir(), settings, std::move(backend), logs.fn());
    load_stored_packs(*store);
    return *store;
  }

  void pin(const PackSigner& key) {
    std::lock_guard<std::mutex> lock(settings->mu);
    EXPECT_TRUE(settings->store.set_pack_key(key.public_pem(), key.key_id()).ok());
  }
  std::string pinned_id() {
    std::lock_guard<std::mutex> lock(settings->mu);
    return settings->store.data.server.keyId;
  }

  void put(const std::string& name, const std::string& bytes) const { data.write("packs/" + name, bytes); }
  // <stem>.json and <stem>.sig as the synchronisation writes them.
  void put_signed(const std::string& stem, const std::string& doc, const PackSigner& key) const {
    put(stem + ".json", doc);
    put(stem + ".sig", key.sign(doc));
  }

  std::vector<std::string> listed_ids() const {
    std::vector<std::string> ids;
    const Json st = packs_state_json(*store);
    for (const auto& p : st["packs"]) ids.push_back(p["id"]);
    return ids;
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(packs_dir(), ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

}  // namespace cv::test
