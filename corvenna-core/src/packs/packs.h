// Packs: what the companion knows about one game, read from JSON documents of
// format 1; the two built-in documents; the registry of built-in and stored
// packs with the plan of a synchronisation against the server's pack index.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_util.h"

namespace cv {

struct PackMatch {
  std::vector<std::string> process;       // executable names
  std::vector<std::string> window_title;  // title fragments
  std::vector<std::string> window_class;  // window class names
  bool operator==(const PackMatch&) const = default;
};

struct KnowledgeEntry {
  std::string name;
  std::string text;  // a Markdown note
  bool operator==(const KnowledgeEntry&) const = default;
};

// A parsed pack, copied freely. compliance and voice are JSON objects (keys
// sorted); rules and triggers any JSON value, an empty object when unset.
struct Pack {
  std::string id;
  std::string name;
  std::string version;
  std::string tier;
  std::string description;
  PackMatch match;
  std::vector<KnowledgeEntry> knowledge;
  std::string source;  // "builtin" or "server"
  JsonBox rules = JsonBox::object();
  JsonBox triggers = JsonBox::object();
  JsonBox compliance = JsonBox::object();
  JsonBox voice = JsonBox::object();
  std::map<std::string, std::string> prompts;
  bool runtime_generic = false;
  bool fallback = false;  // no process and no title rules: the generic mode's pack
  bool operator==(const Pack&) const = default;
};

// Absent when the document is not an object, its format is not 1, or its
// manifest lacks a known runtime; everything else is read leniently.
std::optional<Pack> parse_pack(const Json& doc, std::string_view source);

// The one rule by which a JSON value of a pack document or index becomes text.
std::string value_to_text(const Json& v);

// The compiled-in documents, parsed: generic first, then hearthstone.
std::vector<Pack> builtin_packs();
// The raw text of a built-in document ("generic" or "hearthstone"); empty for
// another name.
std::string_view builtin_pack_document(std::string_view id);

struct PackEntry {
  Pack pack;           // source "server"
  std::string sha256;  // of the stored document's bytes, lower-case hex
  bool operator==(const PackEntry&) const = default;
};

struct PackSummary {
  std::string id;
  std::string name;
  std::string version;
  std::string tier;
  std::string source;
  std::string description;
  bool runtime_generic = false;
  bool fallback = false;
  bool operator==(const PackSummary&) const = default;
};

struct PackIndexEntry {
  std::string id;
  std::string version;
  std::string sha256;
  bool operator==(const PackIndexEntry&) const = default;
};

struct PackIndex {
  std::optional<std::string> key_id;
  std::vector<PackIndexEntry> packs;
  // The reply carried a `packs` array. Only such an index may remove stored
  // packs: an empty body or a maintenance notice is not "nothing offered".
  bool listed = false;
};

struct PackSyncPlan {
  std::vector<PackIndexEntry> to_download;  // index order
  std::vector<std::string> to_remove;       // stored order
};

// Plain data; the pack store keeps the one registry behind its own lock.
struct PackRegistry {
  std::vector<Pack> builtin;
  std::vector<PackEntry> stored;  // first-added order, distinct ids

  // Replaces the stored entry with the same id in place, else appends.
  void upsert(Pack pack, std::string sha256);
  // Removes every stored entry with this id; true when one was removed.
  bool remove(std::string_view id);
  void clear() { stored.clear(); }
  std::vector<std::string> stored_ids() const;
  // Built-ins in order, stored packs replacing those of the same id or
  // appended, each then completed from the first fallback pack.
  std::vector<Pack> effective_packs() const;
  std::vector<PackSummary> summaries() const;
};

// Packs of the generic runtime that are not themselves the fallback inherit
// its prompts, triggers, compliance and voice where they carry none.
Pack complete_from_fallback(const Pack& pack, const Pack* fallback);

// Pack ids the server may offer: 2-40 of a-z, 0-9 and '-', not starting with '-'.
bool is_valid_pack_id(std::string_view id);

PackSyncPlan plan_pack_sync(const PackRegistry& registry, const std::vector<PackIndexEntry>& index);
PackIndex parse_pack_index(const Json& v);

}  // namespace cv
