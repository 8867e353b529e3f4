/*
 * Turns JSON documents into packs, keeps built-in and stored ones in a registry and works out what
 * a sync with the server's index must fetch and drop. parse_pack refuses a document whose format,
 * manifest or runtime does not fit, then reads the remaining fields leniently. Stored packs stay
 * as parsed: what they inherit from the fallback is worked out anew at each effective_packs call,
 * so a replaced fallback takes effect at once. A sync goes from parse_pack_index to
 * plan_pack_sync, which only reports; the caller applies the plan through upsert and remove.
 */
#include "packs/packs.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_set>

#include "base/json_writer.h"

namespace cv {

std::string_view embedded_file(std::string_view name);

namespace {

// Strings as they are, numbers as their JSON text, anything else empty.
std::string read_text(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return dump_json(*it);
  return {};
}

std::vector<std::string> read_string_list(const Json& obj, const char* key) {
  std::vector<std::string> out;
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Falsy scalars count as "not set"; arrays and objects always count.
bool is_set(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return true;
}

// A missing key, null, false, 0 and "" all give an empty object, while an empty array counts as
// set and is returned as it is.
Json read_set_value(const Json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end() || !is_set(*it)) return Json::object();
  return *it;
}

// An array holds one prompt line per element, and a null element still takes up its line: ["a",
// null, "b"] gives "a", an empty line, then "b".
std::string prompt_text(const Json& v) {
  if (!v.is_array()) return value_to_text(v);
  std::string out;
  bool first = true;
  for (const auto& line : v) {
    if (!first) out += '\n';
    first = false;
    if (!line.is_null()) out += value_to_text(line);
  }
  return out;
}

// Gives one entry per array element, in order; an element that is not an object still yields an
// entry, with both fields empty.
std::vector<KnowledgeEntry> read_knowledge(const Json& doc) {
  std::vector<KnowledgeEntry> out;
  const auto it = doc.find("knowledge");
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    KnowledgeEntry k;
    if (e.is_object()) {
      if (const auto n = e.find("name"); n != e.end()) k.name = value_to_text(*n);
      if (const auto t = e.find("text"); t != e.end() && !t->is_null()) k.text = value_to_text(*t);
    }
    out.push_back(std::move(k));
  }
  return out;
}

// Overlays b's entries onto a, one level deep.
Json overlay(const Json& a, const Json& b) {
  // A non-object a counts as empty and a non-object b adds nothing, so the result is an object
  // whatever comes in. Unlike in merge_json, a nested object in b replaces the one in a whole.
  Json out = a.is_object() ? a : Json::object();
  if (b.is_object())
    for (auto it = b.begin(); it != b.end(); ++it) out[it.key()] = *it;
  return out;
}

}  // namespace

// Null is "null" on its own but empty inside an array, and nested arrays flatten into the same
// comma list: ["a", null, ["b", "c"]] gives "a,,b,c".
std::string value_to_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::object: return "[object Object]";
    case Json::value_t::array: {
      std::string out;
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (!e.is_null()) out += value_to_text(e);
      }
      return out;
    }
    default: return dump_json(v);  // bool and numbers
  }
}

std::optional<Pack> parse_pack(const Json& doc, std::string_view source) {
  if (!doc.is_object()) return std::nullopt;
  const auto format = doc.find("format");
  // Compared as a double, so both 1 and 1.0 pass, while the string "1" is refused.
  if (format == doc.end() || !format->is_number() || format->get<double>() != 1.0) return std::nullopt;
  const auto manifest_it = doc.find("manifest");
  if (manifest_it == doc.end() || !manifest_it->is_object() || manifest_it->empty()) return std::nullopt;
  const Json& manifest = *manifest_it;
  const auto runtime = manifest.find("runtime");
  if (runtime == manifest.end() || !runtime->is_string()) return std::nullopt;
  const auto& runtime_name = runtime->get_ref<const std::string&>();
  if (runtime_name != "generic" && runtime_name != "hearthstone") return std::nullopt;

  Pack p;
  p.runtime_generic = runtime_name == "generic";
  if (const auto m = manifest.find("match"); m != manifest.end() && m->is_object()) {
    p.match.process = read_string_list(*m, "process");
    p.match.window_title = read_string_list(*m, "window_title");
    p.match.window_class = read_string_list(*m, "window_class");
  }
  // Neither window_class nor the runtime counts here: a pack with class rules alone is still
  // marked as a fallback.
  p.fallback = p.match.process.empty() && p.match.window_title.empty();

  // The default goes in first so that the manifest can override it; a compliance value that is not
  // an object leaves proactive_tips at true.
  Json compliance = Json::object();
  compliance["proactive_tips"] = true;
  if (const auto c = manifest.find("compliance"); c != manifest.end()) compliance = overlay(compliance, *c);
  p.compliance = std::move(compliance);

  p.knowledge = read_knowledge(doc);
  p.id = read_text(manifest, "id");
  p.name = read_text(manifest, "name");
  p.version = read_text(manifest, "version");
  p.tier = read_text(manifest, "tier");
  p.description = read_text(manifest, "description");

  if (const auto v = manifest.find("voice"); v != manifest.end() && v->is_object()) p.voice = *v;

  if (const auto pr = doc.find("prompts"); pr != doc.end() && pr->is_object())
    for (auto it = pr->begin(); it != pr->end(); ++it) p.prompts[it.key()] = prompt_text(*it);

  p.rules = read_set_value(doc, "rules");
  p.triggers = read_set_value(doc, "triggers");
  p.source = std::string(source);
  return p;
}

std::string_view builtin_pack_document(std::string_view id) {
  if (id == "generic") return embedded_file("generic.json");
  if (id == "hearthstone") return embedded_file("hearthstone.json");
  return {};
}

std::vector<Pack> builtin_packs() {
  std::vector<Pack> out;
  for (const char* id : {"generic", "hearthstone"}) {
    const std::string_view text = builtin_pack_document(id);
    // Only white space may follow the value; the strict parse checks that.
    const Json doc = parse_json_bounded(text);
    // A document that fails to parse, or that parse_pack refuses, is left out, so the list can be
    // shorter than the ids tried.
    if (doc.is_discarded()) continue;
    if (auto p = parse_pack(doc, "builtin")) out.push_back(std::move(*p));
  }
  return out;
}

// Replacing in place keeps the first-added order, which stored_ids and effective_packs pass on,
// and keeps ids distinct.
void PackRegistry::upsert(Pack pack, std::string sha256) {
  for (auto& e : stored) {
    if (e.pack.id == pack.id) {
      e.pack = std::move(pack);
      e.sha256 = std::move(sha256);
      return;
    }
  }
  stored.push_back(PackEntry{std::move(pack), std::move(sha256)});
}

bool PackRegistry::remove(std::string_view id) {
  const auto before = stored.size();
  std::erase_if(stored, [&](const PackEntry& e) { return e.pack.id == id; });
  return stored.size() != before;
}

std::vector<std::string> PackRegistry::stored_ids() const {
  std::vector<std::string> out;
  out.reserve(stored.size());
  for (const auto& e : stored) out.push_back(e.pack.id);
  return out;
}

// With built-ins generic and hearthstone and stored packs hearthstone and foo, the result is
// generic, the stored hearthstone, foo.
std::vector<Pack> PackRegistry::effective_packs() const {
  std::vector<Pack> list = builtin;
  for (const auto& e : stored) {
    const auto same = std::find_if(list.begin(), list.end(), [&](const Pack& p) { return p.id == e.pack.id; });
    if (same != list.end())
      *same = e.pack;
    else
      list.push_back(e.pack);
  }
  // Searched only after the stored packs are laid in, so a stored pack can itself become the
  // fallback. The pointer taken below aims into list, which must therefore not grow or be
  // reordered until the loop ends.
  const auto fb = std::find_if(list.begin(), list.end(), [](const Pack& p) { return p.fallback; });
  std::vector<Pack> out;
  out.reserve(list.size());
  const Pack* fallback = fb == list.end() ? nullptr : &*fb;
  for (const auto& p : list) out.push_back(complete_from_fallback(p, fallback));
  return out;
}

// Built from the effective packs, so a stored pack that replaces a built-in shows its own version
// and source; completion leaves the summarised fields alone.
std::vector<PackSummary> PackRegistry::summaries() const {
  std::vector<PackSummary> out;
  for (const auto& p : effective_packs())
    out.push_back(PackSummary{p.id, p.name, p.version, p.tier, p.source, p.description, p.runtime_generic,
                              p.fallback});
  return out;
}

Pack complete_from_fallback(const Pack& pack, const Pack* fallback) {
  if (fallback == nullptr || !pack.runtime_generic || pack.fallback) return pack;
  Pack out = pack;
  out.prompts = fallback->prompts;
  // The pack's own prompts go in last and win by name; prompts found only in the fallback stay.
  for (const auto& [name, text] : pack.prompts) out.prompts[name] = text;
  // Triggers merge at every depth, so a pack can change one nested setting and keep its siblings;
  // compliance and voice are overlaid at the top level only.
  out.triggers = merge_json(*fallback->triggers, *pack.triggers);
  out.compliance = overlay(*fallback->compliance, *pack.compliance);
  out.voice = overlay(*fallback->voice, *pack.voice);
  return out;
}

bool is_valid_pack_id(std::string_view id) {
  // The length check must come first, since front() needs a non-empty id.
  if (id.size() < 2 || id.size() > 40) return false;
  const auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(id.front())) return false;
  return std::all_of(id.begin(), id.end(), [&](char c) { return lower_or_digit(c) || c == '-'; });
}

// With a (hash h1) and b stored and an index offering a (hash h2) and c, the plan downloads a and
// c and removes b. An empty index puts every stored id in to_remove, so check PackIndex::listed
// before acting on the removals.
PackSyncPlan plan_pack_sync(const PackRegistry& registry, const std::vector<PackIndexEntry>& index) {
  PackSyncPlan plan;
  std::unordered_set<std::string> offered;
  for (const auto& e : index) {
    if (!is_valid_pack_id(e.id)) continue;
    offered.insert(e.id);
    // Only the hash decides, compared as exact text; a changed version with the same hash triggers
    // no download.
    const bool up_to_date = std::any_of(registry.stored.begin(), registry.stored.end(), [&](const PackEntry& s) {
      return s.pack.id == e.id && s.sha256 == e.sha256;
    });
    if (!up_to_date) plan.to_download.push_back(e);
  }
  for (auto& id : registry.stored_ids())
    if (!offered.contains(id)) plan.to_remove.push_back(std::move(id));
  return plan;
}

PackIndex parse_pack_index(const Json& v) {
  PackIndex out;
  if (!v.is_object()) return out;
  if (const auto k = v.find("keyId"); k != v.end() && k->is_string() && !k->get_ref<const std::string&>().empty())
    out.key_id = k->get<std::string>();
  const auto packs = v.find("packs");
  if (packs == v.end() || !packs->is_array()) return out;
  // Set before the entries are read, so an empty array, or one whose entries are all skipped,
  // still counts as a listing.
  out.listed = true;
  for (const auto& e : *packs) {
    if (!e.is_object()) continue;
    const auto id = e.find("id");
    const auto sha = e.find("sha256");
    // An entry without a text id and a text hash is skipped alone and the rest are still read. The
    // id's form is not checked here; plan_pack_sync does that.
    if (id == e.end() || !id->is_string() || sha == e.end() || !sha->is_string()) continue;
    PackIndexEntry entry;
    entry.id = id->get<std::string>();
    if (const auto ver = e.find("version"); ver != e.end()) entry.version = value_to_text(*ver);
    entry.sha256 = sha->get<std::string>();
    out.packs.push_back(std::move(entry));
  }
  return out;
}

}  // namespace cv
