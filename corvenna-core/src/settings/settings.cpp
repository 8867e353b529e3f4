/*
 * Converts the settings record between its C++ structs, a JSON value tree and the text of the
 * settings file. Each struct has a Record specialisation whose each() hands the members and their
 * JSON keys to a visitor. The read, tree and put overload sets handle leaf types directly and go
 * through each() for nested structs. Reading keeps the first error it meets and skips the rest, so
 * from_json gives either a complete record or a message. Nothing here touches the disk or keeps
 * state between calls.
 */
#include "settings/settings.h"

#include <nlohmann/json.hpp>

#include <climits>
#include <cstdio>

#include "base/json_writer.h"

namespace cv {

const char* verbosity_name(Verbosity v) {
  switch (v) {
    case Verbosity::Detailed: return "detailed";
    case Verbosity::Standard: return "standard";
    case Verbosity::Quiet: return "quiet";
  }
  // Reached only by a value outside the enumerators; it gets the name of the default level, so
  // what is written can still be read back.
  return "standard";
}

const char* llm_mode_name(LlmMode m) { return m == LlmMode::Direct ? "direct" : "server"; }

// Compares against verbosity_name instead of a second table, so the two directions agree. The
// match is exact and case-sensitive: "Quiet" gives nullopt.
std::optional<Verbosity> verbosity_from_name(std::string_view name) {
  for (Verbosity v : {Verbosity::Detailed, Verbosity::Standard, Verbosity::Quiet})
    if (name == verbosity_name(v)) return v;
  return std::nullopt;
}

std::optional<LlmMode> llm_mode_from_name(std::string_view name) {
  for (LlmMode m : {LlmMode::Server, LlmMode::Direct})
    if (name == llm_mode_name(m)) return m;
  return std::nullopt;
}

// The defaults are the member initialisers of the structs, so a default is changed there and not
// here.
SettingsData settings_defaults() { return SettingsData{}; }
LlmSettings llm_defaults() { return LlmSettings{}; }
Hotkeys hotkey_defaults() { return Hotkeys{}; }

namespace {

// One field list per record, in declared order; reading, the value tree and
// the file all walk the same list, so the three forms cannot drift apart.
template <class T>
struct Record;

template <>
struct Record<OverlaySettings> {
  static constexpr const char* name = "OverlaySettings";
  // Must equal the number of v() calls in each(); the compiler does not check it. It is the
  // longest array read() accepts for this record: too small refuses a full array, too large lets
  // surplus elements pass unnoticed.
  static constexpr size_t count = 4;
  // R is deduced, so one list serves a mutable record when reading and a const one when writing.
  template <class R, class V>
  static void each(R& r, V&& v) {
    v("x", r.x);
    v("y", r.y);
    v("expanded", r.expanded);
    v("hidden", r.hidden);
  }
};

template <>
struct Record<LlmSettings> {
  static constexpr const char* name = "LlmSettings";
  static constexpr size_t count = 7;
  template <class R, class V>
  static void each(R& r, V&& v) {
    v("mode", r.mode);
    v("provider", r.provider);
    v("name", r.name);
    v("baseURL", r.baseURL);
    v("model", r.model);
    v("visionModel", r.visionModel);
    v("apiKeyEnc", r.apiKeyEnc);
  }
};

template <>
struct Record<ServerSettings> {
  static constexpr const char* name = "ServerSettings";
  static constexpr size_t count = 9;
  template <class R, class V>
  static void each(R& r, V&& v) {
    v("url", r.url);
    v("registrationCode", r.registrationCode);
    v("deviceId", r.deviceId);
    v("tokenEnc", r.tokenEnc);
    v("username", r.username);
    v("userId", r.userId);
    v("userTokenEnc", r.userTokenEnc);
    v("keyPem", r.keyPem);
    v("keyId", r.keyId);
  }
};

template <>
struct Record<Features> {
  static constexpr const char* name = "Features";
  static constexpr size_t count = 7;
  template <class R, class V>
  static void each(R& r, V&& v) {
    v("heroPick", r.heroPick);
    v("combatPlan", r.combatPlan);
    v("review", r.review);
    v("detectGames", r.detectGames);
    v("genericScene", r.genericScene);
    v("genericHp", r.genericHp);
    v("genericStuck", r.genericStuck);
  }
};

template <>
struct Record<Hotkeys> {
  static constexpr const char* name = "Hotkeys";
  static constexpr size_t count = 5;
  template <class R, class V>
  static void each(R& r, V&& v) {
    v("ask", r.ask);
    v("type", r.type);
    v("repeat", r.repeat);
    v("mute", r.mute);
    v("toggle", r.toggle);
  }
};

template <>
struct Record<ReplaySettings> {
  static constexpr const char* name = "ReplaySettings";
  static constexpr size_t count = 2;
  template <class R, class V>
  static void each(R& r, V&& v) {
    v("file", r.file);
    v("speed", r.speed);
  }
};

template <>
struct Record<SettingsData> {
  static constexpr const char* name = "SettingsData";
  static constexpr size_t count = 13;
  template <class R, class V>
  static void each(R& r, V&& v) {
    v("verbosity", r.verbosity);
    v("voice", r.voice);
    v("neuralDefaultApplied", r.neuralDefaultApplied);
    v("rate", r.rate);
    v("volume", r.volume);
    v("muted", r.muted);
    v("hsPath", r.hsPath);
    v("overlay", r.overlay);
    v("llm", r.llm);
    v("server", r.server);
    v("features", r.features);
    v("hotkeys", r.hotkeys);
    v("replay", r.replay);
  }
};

// Record is only declared for other types, so Record<T>::name is ill-formed there and the concept
// is false. That keeps the record templates below from competing with the overloads for strings,
// numbers and enums.
template <class T>
concept IsRecord = requires { Record<T>::name; };

// ---- reading ----

using Err = std::optional<std::string>;

// A string as a debug print shows it: quoted, with escapes for the quote, the
// backslash and control characters.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string found(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + format_json_double(v.get<double>()) + "`";
    case Json::value_t::string: return "string " + quoted(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    default: return "map";
  }
}

// Reading the number 5 into a bool gives "invalid type: integer `5`, expected a boolean".
std::string invalid_type(const Json& v, std::string_view wanted) {
  return "invalid type: " + found(v) + ", expected " + std::string(wanted);
}

Err read(const Json& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get<std::string>();
  return std::nullopt;
}

Err read(const Json& v, bool& out) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  out = v.get<bool>();
  return std::nullopt;
}

// Integers are accepted too, so a speed written as 8 reads as 8.0.
Err read(const Json& v, double& out) {
  if (!v.is_number()) return invalid_type(v, "f64");
  out = v.get<double>();
  return std::nullopt;
}

Err read(const Json& v, std::optional<int32_t>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  // The unsigned test has to come first, because is_number_integer() is also true for unsigned
  // values and a huge one would turn negative when fetched as int64_t. 2147483647 fits, 3000000000
  // is refused, and a float such as 10.0 falls through to the type error.
  if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(INT32_MAX)) return "invalid value: integer `" + std::to_string(n) + "`, expected i32";
    out = static_cast<int32_t>(n);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    if (n < INT32_MIN || n > INT32_MAX) return "invalid value: integer `" + std::to_string(n) + "`, expected i32";
    out = static_cast<int32_t>(n);
    return std::nullopt;
  }
  return invalid_type(v, "i32");
}

// An enumeration is a value name, or an object whose single key is one and
// whose value is null.
template <class E, size_t N>
Err read_enum(const Json& v, E& out, const E (&values)[N], const char* (*name_of)(E), const std::string& expected) {
  // Points at text owned by v, either the string itself or the object's key, so no copy is made
  // and it stays valid for the whole call.
  const std::string* name = nullptr;
  if (v.is_string()) {
    name = &v.get_ref<const std::string&>();
  } else if (v.is_object()) {
    if (v.size() != 1) return std::string("invalid value: map, expected map with a single key");
    name = &v.begin().key();
  } else {
    return invalid_type(v, "string or map");
  }
  for (E e : values) {
    if (*name != name_of(e)) continue;
    // {"quiet": null} reads like "quiet", while {"quiet": 1} fails with "expected unit". The name
    // is matched first, so an unknown name is reported ahead of a bad value.
    if (v.is_object() && !v.begin().value().is_null()) return invalid_type(v.begin().value(), "unit");
    out = e;
    return std::nullopt;
  }
  return "unknown variant `" + *name + "`, expected " + expected;
}

Err read(const Json& v, Verbosity& out) {
  static const Verbosity values[] = {Verbosity::Detailed, Verbosity::Standard, Verbosity::Quiet};
  return read_enum(v, out, values, verbosity_name, "one of `detailed`, `standard`, `quiet`");
}

Err read(const Json& v, LlmMode& out) {
  static const LlmMode values[] = {LlmMode::Server, LlmMode::Direct};
  return read_enum(v, out, values, llm_mode_name, "`server` or `direct`");
}

// The leaf overloads must stay declared above this template. The call in its body finds functions
// of this unnamed namespace by ordinary lookup at this point, so an overload added further down
// would not be seen.
template <IsRecord T>
Err read(const Json& v, T& out) {
  // Starting from a fresh T gives absent members their defaults whatever the caller passed in.
  // After an error out may be half filled and must not be used.
  out = T{};
  Err err;
  if (v.is_object()) {
    // The tree keeps keys sorted, so the first bad member in key order wins.
    for (auto it = v.begin(); it != v.end() && !err; ++it) {
      bool matched = false;
      // each() has no early exit, so matched turns the remaining visits into no-ops. A key that no
      // field claims leaves err empty and is passed over.
      Record<T>::each(out, [&](const char* key, auto& field) {
        if (matched || it.key() != key) return;
        matched = true;
        err = read(it.value(), field);
      });
    }
    return err;
  }
  // An array is read by position: [10, 20] for OverlaySettings sets x and y and leaves the two
  // flags at their defaults. Reordering a field list therefore changes what such an array means.
  // The length is checked last, so a bad element is reported before surplus ones.
  if (v.is_array()) {
    size_t i = 0;
    Record<T>::each(out, [&](const char*, auto& field) {
      if (!err && i < v.size()) err = read(v[i], field);
      ++i;
    });
    if (err) return err;
    if (v.size() > Record<T>::count)
      return "invalid length " + std::to_string(v.size()) + ", expected fewer elements in array";
    return std::nullopt;
  }
  return invalid_type(v, std::string("struct ") + Record<T>::name);
}

// ---- value tree ----

Json tree(const std::string& s) { return Json(s); }
Json tree(bool b) { return Json(b); }
Json tree(double d) { return Json(d); }
// An absent number is written as null, which read() turns back into an empty optional. A present
// one is stored as signed even when positive, so read() has to handle both integer kinds.
Json tree(const std::optional<int32_t>& n) { return n ? Json(static_cast<int64_t>(*n)) : Json(nullptr); }
Json tree(Verbosity v) { return Json(verbosity_name(v)); }
Json tree(LlmMode m) { return Json(llm_mode_name(m)); }

template <IsRecord T>
Json tree(const T& r) {
  Json out = Json::object();
  Record<T>::each(r, [&](const char* key, const auto& field) { out[key] = tree(field); });
  return out;
}

// ---- file text ----

void put(JsonWriter& w, const std::string& s) { w.value(std::string_view(s)); }
void put(JsonWriter& w, bool b) { w.value(b); }
void put(JsonWriter& w, double d) { w.value(d); }
void put(JsonWriter& w, const std::optional<int32_t>& n) {
  if (n)
    w.value(static_cast<int64_t>(*n));
  else
    w.null();
}
void put(JsonWriter& w, Verbosity v) { w.value(verbosity_name(v)); }
void put(JsonWriter& w, LlmMode m) { w.value(llm_mode_name(m)); }

// Emits members in field-list order, unlike the tree, whose keys are sorted. Reordering a list
// changes the file's text.
template <IsRecord T>
void put(JsonWriter& w, const T& r) {
  w.begin_object();
  Record<T>::each(r, [&](const char* key, const auto& field) {
    w.key(key);
    put(w, field);
  });
  w.end_object();
}

}  // namespace

// The tree holds every field, including the protected secrets and keyPem, so SettingsStore::view()
// has to strip them before handing it on.
Json SettingsData::to_json() const { return tree(*this); }

std::string SettingsData::to_pretty_json() const {
  JsonWriter w(true);
  put(w, *this);
  return w.take();
}

Result<SettingsData> SettingsData::from_json(Json value) {
  SettingsData out;
  // On failure the half-filled record is dropped and only the message leaves.
  if (Err e = read(value, out)) return Result<SettingsData>::err(std::move(*e));
  return out;
}

}  // namespace cv
