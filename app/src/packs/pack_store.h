// The one owner of the packs the engine may use: the built-in packs and the
// server packs stored under packs/ whose signatures verify against the pinned
// key, plus the synchronisation's state for the pages and a change listener.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/state.h"
#include "packs/packs.h"

namespace cv {

struct SettingsCell;
class Backend;

struct PackSyncStatus {
  std::optional<std::string> error;  // of the last failed run
  int64_t lastSync = 0;              // end of the last good run, ms since 1970; 0 = none yet
  bool syncing = false;
  bool keyMismatch = false;  // the index named another key than the pinned one
};

// Called with true when the installed packs changed, false when only the
// state record did.
using PacksListener = std::function<void(bool changed)>;

class PackStore {
 public:
  std::filesystem::path dir;  // <data>/packs; need not exist
  std::shared_ptr<SettingsCell> settings;
  std::shared_ptr<Backend> backend;
  LogLine log;

  // Each lock is taken alone, never across a request, a file operation or a
  // call of the listener.
  mutable std::mutex registry_mu;
  PackRegistry registry;
  mutable std::mutex status_mu;
  std::condition_variable status_cv;  // signalled when syncing turns false
  PackSyncStatus status;
  mutable std::mutex listener_mu;
  std::shared_ptr<const PacksListener> listener;
  // How a stored file is written, whole or not at all; empty: write_atomic.
  // Tests put a failing writer here to cut a save short.
  std::function<std::error_code(const std::filesystem::path&, std::string_view)> write_file;

  void say(std::string line) const {
    if (log) log(std::move(line));
  }
};

// Built-in packs only, initial state, no listener.
std::shared_ptr<PackStore> make_pack_store(std::filesystem::path dir, std::shared_ptr<SettingsCell> settings,
                                           std::shared_ptr<Backend> backend, LogLine log);

// Replaces the registry with the built-in packs plus every stored pack that
// verifies against the pinned key (none when no key is pinned). Writes only
// to finish a save that was cut short: a document that fits its pending
// signature gets it as <id>.sig.
void load_stored_packs(PackStore& store);

void set_packs_listener(PackStore& store, PacksListener listener);
// The effective pack list, a copy.
std::vector<Pack> list_packs(const PackStore& store);
// {error, keyId, keyMismatch, lastSync, packs, syncing} for the pages.
nlohmann::json packs_state_json(const PackStore& store);
// Calls the listener, if one is set, with no lock of the store held.
void notify_packs_changed(const PackStore& store, bool changed);

// The file names of a stored pack, for an id that is_valid_pack_id accepts.
std::filesystem::path pack_document_path(const PackStore& store, const std::string& id);
std::filesystem::path pack_signature_path(const PackStore& store, const std::string& id);
// A new version's signature, written before its document replaces the old
// one and renamed over the old signature after: whatever step a save stops
// at, one of the two signatures still fits the document beside it.
std::filesystem::path pack_pending_signature_path(const PackStore& store, const std::string& id);

}  // namespace cv
