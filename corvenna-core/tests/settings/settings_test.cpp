/*
 * Pins how settings travel between a SettingsData record, its pretty JSON text and a sorted JSON
 * tree. Text goes through a parser into from_json, which yields either a record or an error
 * message, and the tests compare both outcomes exactly. Reading starts from the defaults, so input
 * overrides just what it names. The wording of errors, the order of keys and the spacing are all
 * part of the checked behaviour, so a change to any of them shows up here.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <climits>
#include <functional>

#include "base/json_writer.h"

namespace cv {
namespace {

// The exact bytes expected: two-space indent, no newline after the last brace, whole doubles
// written with a fraction (1.0, 8.0), unset coordinates as null and Chinese text unescaped. Keys
// stand in record order, unlike the sorted tree from to_json, and arrays read by position follow
// this same order.
const char* const kDefaultText = R"({
  "verbosity": "standard",
  "voice": "neural:2",
  "neuralDefaultApplied": false,
  "rate": 1.0,
  "volume": 0.9,
  "muted": false,
  "hsPath": "",
  "overlay": {
    "x": null,
    "y": null,
    "expanded": false,
    "hidden": false
  },
  "llm": {
    "mode": "server",
    "provider": "dashscope",
    "name": "阿里云百炼（通义千问）",
    "baseURL": "https://dashscope.aliyuncs.com/compatible-mode/v1",
    "model": "qwen-plus",
    "visionModel": "qwen3-vl-plus",
    "apiKeyEnc": ""
  },
  "server": {
    "url": "http://127.0.0.1:8080",
    "registrationCode": "",
    "deviceId": "",
    "tokenEnc": "",
    "username": "",
    "userId": "",
    "userTokenEnc": "",
    "keyPem": "",
    "keyId": ""
  },
  "features": {
    "heroPick": true,
    "combatPlan": true,
    "review": true,
    "detectGames": true,
    "genericScene": true,
    "genericHp": true,
    "genericStuck": true
  },
  "hotkeys": {
    "ask": "Alt+Q",
    "type": "Alt+A",
    "repeat": "Alt+R",
    "mute": "Alt+M",
    "toggle": "Alt+H"
  },
  "replay": {
    "file": "",
    "speed": 8.0
  }
})";

// Parsing comes first and throws on malformed JSON, so inputs here must be well formed; a failed
// Result comes from from_json alone.
Result<SettingsData> read_text(const std::string& text) { return SettingsData::from_json(Json::parse(text)); }

TEST(SettingsText, DefaultRecordIsWrittenExactly) {
  EXPECT_EQ(settings_defaults().to_pretty_json(), kDefaultText);
  // A plainly constructed record has to equal the defaults, because tests below build their
  // expected values from SettingsData{} and change single fields.
  EXPECT_EQ(settings_defaults(), SettingsData{});
  EXPECT_EQ(settings_defaults().llm, llm_defaults());
  EXPECT_EQ(settings_defaults().hotkeys, hotkey_defaults());
}

TEST(SettingsText, UnusualRecordRoundTripsByteForByte) {
  SettingsData s;
  s.verbosity = Verbosity::Quiet;
  s.voice = "Microsoft \"Huihui\"";
  s.rate = 1.25;
  // This double needs all 17 significant digits: written as 0.3 it would read back as a different
  // number and the round trip would fail.
  s.volume = 0.30000000000000004;
  s.muted = true;
  s.hsPath = "C:\\Program Files (x86)\\Hearthstone";
  s.overlay.x = -120;
  s.overlay.y = INT32_MAX;
  s.overlay.hidden = true;
  s.llm.mode = LlmMode::Direct;
  s.llm.model = "tab\tnew\nline\x01";
  s.server.keyPem = "-----BEGIN PUBLIC KEY-----\nMCowBQ==\n-----END PUBLIC KEY-----\n";
  s.features.genericHp = false;
  // An empty hotkey is a value of its own and must not turn back into the default Alt+H when read.
  s.hotkeys.toggle = "";

  const std::string text = s.to_pretty_json();
  EXPECT_NE(text.find(R"("hsPath": "C:\\Program Files (x86)\\Hearthstone",)"), std::string::npos);
  EXPECT_NE(text.find(R"("model": "tab\tnew\nline\u0001",)"), std::string::npos);
  // The search text spans a line break, so it also fixes that x comes directly before y and that
  // nested members are indented by four spaces.
  EXPECT_NE(text.find("\"x\": -120,\n    \"y\": 2147483647,"), std::string::npos);
  EXPECT_NE(text.find("\"volume\": 0.30000000000000004,"), std::string::npos);
  EXPECT_EQ(text.substr(0, 2), "{\n");
  EXPECT_EQ(text.substr(text.size() - 2), "\n}");

  auto back = read_text(text);
  // Stops the test before a failed result is dereferenced below.
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(back->to_pretty_json(), text);
}

TEST(SettingsTree, KeysAreSortedAndValuesTyped) {
  const Json t = settings_defaults().to_json();
  std::vector<std::string> keys;
  for (auto it = t.begin(); it != t.end(); ++it) keys.push_back(it.key());
  // Sorted by byte value, so "hotkeys" precedes "hsPath" ('o' is below 's'), whereas the pretty
  // text starts with "verbosity".
  EXPECT_EQ(keys, (std::vector<std::string>{"features", "hotkeys", "hsPath", "llm", "muted", "neuralDefaultApplied",
                                            "overlay", "rate", "replay", "server", "verbosity", "voice", "volume"}));
  // The number must stay a float in the tree even when whole; stored as an integer it would be
  // written as 1, not 1.0.
  EXPECT_TRUE(t["rate"].is_number_float());
  EXPECT_TRUE(t["overlay"]["x"].is_null());
  EXPECT_EQ(t["llm"]["mode"], "server");
  SettingsData s;
  s.overlay.x = -5;
  EXPECT_TRUE(s.to_json()["overlay"]["x"].is_number_integer());
  EXPECT_EQ(dump_json(s.to_json()["overlay"]), R"({"expanded":false,"hidden":false,"x":-5,"y":null})");
}

TEST(SettingsRead, AcceptedShapes) {
  // Pairs a JSON text with its own check, since some inputs are compared with a whole record and
  // others by a few fields or the rewritten text.
  struct Case {
    const char* input;
    std::function<void(const SettingsData&)> check;
  };
  const Case cases[] = {
      {"{}", [](const SettingsData& s) { EXPECT_EQ(s, settings_defaults()); }},
      {"[]", [](const SettingsData& s) { EXPECT_EQ(s, settings_defaults()); }},
      {R"({"rate": 1})",
       [](const SettingsData& s) {
         // An integer is accepted where a double is expected and is written back as 1.0, so the
         // text may change form on the first save.
         EXPECT_EQ(s.rate, 1.0);
         EXPECT_NE(s.to_pretty_json().find("\"rate\": 1.0,"), std::string::npos);
       }},
      {R"({"overlay": {"x": -120, "y": null}})",
       [](const SettingsData& s) {
         EXPECT_EQ(s.overlay.x, -120);
         EXPECT_FALSE(s.overlay.y.has_value());
         EXPECT_NE(s.to_pretty_json().find("\"x\": -120,\n    \"y\": null,"), std::string::npos);
       }},
      {R"({"overlay": {"x": 2147483647, "y": -2147483648}})",
       [](const SettingsData& s) {
         // Both ends of the 32-bit range are accepted; the error table below tries one step beyond
         // each.
         EXPECT_EQ(s.overlay.x, INT32_MAX);
         EXPECT_EQ(s.overlay.y, INT32_MIN);
       }},
      {R"({"verbosity": {"quiet": null}})", [](const SettingsData& s) { EXPECT_EQ(s.verbosity, Verbosity::Quiet); }},
      {R"({"llm": {"mode": "direct"}})", [](const SettingsData& s) { EXPECT_EQ(s.llm.mode, LlmMode::Direct); }},
      {R"(["quiet"])",
       [](const SettingsData& s) {
         // The top level may be an array as well: its single element fills the first member,
         // verbosity, and the members it doesn't reach keep their defaults.
         SettingsData want;
         want.verbosity = Verbosity::Quiet;
         EXPECT_EQ(s, want);
       }},
      // Records inside may be arrays too, read by position.
      {R"({"overlay": [1, 2, true]})",
       [](const SettingsData& s) {
         // Positions follow record order: 1, 2 and true land in x, y and expanded, and the absent
         // fourth element leaves hidden false. In sorted order the 1 would meet expanded and be
         // refused as a boolean.
         EXPECT_EQ(s.overlay.x, 1);
         EXPECT_EQ(s.overlay.y, 2);
         EXPECT_TRUE(s.overlay.expanded);
         EXPECT_FALSE(s.overlay.hidden);
       }},
      // Keys are case-sensitive; unknown ones are skipped and not kept.
      {R"({"Rate": 3, "hasKey": true, "llm": {"hasKey": true}})",
       [](const SettingsData& s) {
         EXPECT_EQ(s, settings_defaults());
         EXPECT_EQ(s.to_pretty_json().find("Rate"), std::string::npos);
       }},
      // A partial sub-record keeps the other defaults, not empty texts.
      {R"({"llm": {"model": "qwen-max"}})",
       [](const SettingsData& s) {
         LlmSettings want = llm_defaults();
         want.model = "qwen-max";
         EXPECT_EQ(s.llm, want);
       }},
      {R"({"hotkeys": {"ask": ""}})",
       [](const SettingsData& s) {
         // An empty string that is present overrides the default, while the absent "type" key
         // keeps Alt+A.
         EXPECT_EQ(s.hotkeys.ask, "");
         EXPECT_EQ(s.hotkeys.type, "Alt+A");
       }},
      {R"({"rate": 1e300, "volume": -2})",
       [](const SettingsData& s) {
         // Reading checks types but not sensible ranges for doubles, so code that uses rate or
         // volume can meet values such as 1e300 or -2.
         EXPECT_EQ(s.rate, 1e300);
         EXPECT_EQ(s.volume, -2.0);
       }},
  };
  for (const auto& c : cases) {
    // Adds the input to any failure message, as all cases share the same assertion lines.
    SCOPED_TRACE(c.input);
    auto r = read_text(c.input);
    ASSERT_TRUE(r.ok()) << r.error();
    c.check(*r);
  }
}

TEST(SettingsRead, ErrorTexts) {
  // Each input is paired with its whole message. A wrong kind gives "invalid type", so 12.0 is
  // refused for an i32 though it is whole, while 2147483648 is an integer that doesn't fit and
  // gives "invalid value". An array that is too long is reported by its full length: 14 elements
  // for 13 members, once the first 13 have been read without error.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"muted": null})", "invalid type: null, expected a boolean"},
      {R"({"muted": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"voice": true})", "invalid type: boolean `true`, expected a string"},
      {R"({"voice": 7})", "invalid type: integer `7`, expected a string"},
      {R"({"hsPath": ["C:"]})", "invalid type: sequence, expected a string"},
      {R"({"hotkeys": {"mute": {}}})", "invalid type: map, expected a string"},
      {R"({"rate": "abc"})", "invalid type: string \"abc\", expected f64"},
      {R"({"rate": null})", "invalid type: null, expected f64"},
      {R"({"overlay": {"x": 12.0}})", "invalid type: floating point `12.0`, expected i32"},
      {R"({"overlay": {"x": 1e2}})", "invalid type: floating point `100.0`, expected i32"},
      {R"({"overlay": {"y": "3"}})", "invalid type: string \"3\", expected i32"},
      {R"({"overlay": {"x": 2147483648}})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"overlay": {"x": -2147483649}})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"verbosity": "loud"})", "unknown variant `loud`, expected one of `detailed`, `standard`, `quiet`"},
      {R"({"verbosity": "Quiet"})", "unknown variant `Quiet`, expected one of `detailed`, `standard`, `quiet`"},
      {R"({"llm": {"mode": "proxy"}})", "unknown variant `proxy`, expected `server` or `direct`"},
      {R"({"verbosity": {}})", "invalid value: map, expected map with a single key"},
      {R"({"verbosity": {"quiet": null, "detailed": null}})", "invalid value: map, expected map with a single key"},
      {R"({"verbosity": {"quiet": 1}})", "invalid type: integer `1`, expected unit"},
      {R"({"llm": {"mode": {"proxy": null}}})", "unknown variant `proxy`, expected `server` or `direct`"},
      {R"({"verbosity": 2})", "invalid type: integer `2`, expected string or map"},
      {R"({"llm": null})", "invalid type: null, expected struct LlmSettings"},
      {R"({"overlay": 5})", "invalid type: integer `5`, expected struct OverlaySettings"},
      {R"({"server": "x"})", "invalid type: string \"x\", expected struct ServerSettings"},
      {R"({"features": false})", "invalid type: boolean `false`, expected struct Features"},
      {R"({"hotkeys": 1.5})", "invalid type: floating point `1.5`, expected struct Hotkeys"},
      {R"("abc")", "invalid type: string \"abc\", expected struct SettingsData"},
      {R"(null)", "invalid type: null, expected struct SettingsData"},
      {R"([1,2,3,4,5,6,7,8,9,10,11,12,13])", "invalid type: integer `1`, expected string or map"},
      {R"(["standard","v",false,1,1,false,"",{},{},{},{},{},{},"extra"])",
       "invalid length 14, expected fewer elements in array"},
      {R"({"replay": {"speed": "16"}})", "invalid type: string \"16\", expected f64"},
      {R"({"features": [true,true,true,true,true,true,true,true]})",
       "invalid length 8, expected fewer elements in array"},
      // Members are checked in key order: "muted" sorts before "rate".
      {R"({"rate": "x", "muted": 1})", "invalid type: integer `1`, expected a boolean"},
  };
  for (auto [input, want] : cases) {
    SCOPED_TRACE(input);
    auto r = read_text(input);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), want);
  }
  // Strings in messages are quoted with escapes.
  auto r = read_text(R"({"muted": "a\"b\\c\nd"})");
  ASSERT_FALSE(r.ok());
  // The parser first decodes the escapes into a real quote, backslash and line break; the message
  // must escape them again, which keeps it on one line.
  EXPECT_EQ(r.error(), R"(invalid type: string "a\"b\\c\nd", expected a boolean)");
}

TEST(SettingsEnums, NamesRoundTrip) {
  // The enumerators are listed by hand, so a new one is covered only once it is added here.
  for (Verbosity v : {Verbosity::Detailed, Verbosity::Standard, Verbosity::Quiet})
    EXPECT_EQ(verbosity_from_name(verbosity_name(v)), v);
  for (LlmMode m : {LlmMode::Server, LlmMode::Direct}) EXPECT_EQ(llm_mode_from_name(llm_mode_name(m)), m);
  // Lookup is case-sensitive and an unknown or empty name yields no value instead of falling back
  // to a default.
  EXPECT_FALSE(verbosity_from_name("Standard"));
  EXPECT_FALSE(llm_mode_from_name(""));
}

}  // namespace
}  // namespace cv
