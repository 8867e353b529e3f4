/*
 * Sends settings patches through dispatch_invoke and compares what each one leaves behind: the
 * reply, settings.json on disk and the message queued for the engine. An accepted patch must show
 * in all three. A refused one must return an error, leave the stored settings as they were and
 * send the engine nothing. The first test makes both kinds of call on one world, while the second
 * runs a table of patches, each on a world of its own.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "channels/dispatcher.h"
#include "engine/engine_fixture.h"

namespace cv {
namespace {

TEST(SettingsSetChannel, SavesAnswersTheViewAndTellsTheEngineOrPassesTheRefusal) {
  test::World w;
  auto r = dispatch_invoke(nullptr, w.shared, "settings:set", Json::parse(R"([{"muted":true}])"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["muted"], true);
  EXPECT_TRUE(Json::parse(slurp(w.shared->data_dir / "settings.json"))["muted"].get<bool>());
  // Taking this message off the queue also matters for the second call: if it stayed there, the
  // later check that nothing arrived would find it.
  auto m = w.next();
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(std::holds_alternative<engine_msg::SettingsChanged>(*m));

  auto bad = dispatch_invoke(nullptr, w.shared, "settings:set", Json::parse(R"([{"muted":"no"}])"));
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().empty());
  // Silence can only be judged over a limited wait, here 200 ms.
  EXPECT_FALSE(w.next(std::chrono::milliseconds(200)).has_value());
  // Still true from the first call, so the refused patch neither cleared nor replaced the value in
  // memory.
  EXPECT_TRUE(w.shared->settings->store.data.muted);
}

}  // namespace
}  // namespace cv

namespace cv {
namespace {

// A page may change what its controls show; the fields the program keeps
// for itself (pinned key, enrolment, tokens, stored secrets, bookkeeping)
// are refused whole, so no page can make the view say the server is trusted.
TEST(SettingsSetChannel, PagesChangeOnlyTheFieldsTheyOwn) {
  // The refused field also picks the branch in the loop. It is matched as a substring of the
  // error, so "server.user" accepts a refusal naming either server.userId or server.username.
  struct Case {
    const char* name;
    const char* patch;
    const char* refused;  // a word of the refusal; null: accepted
  };
  const Case cases[] = {
      {"mute", R"({"muted": true})", nullptr},
      {"verbosity", R"({"verbosity": "quiet"})", nullptr},
      {"voice, rate and volume", R"({"voice": "neural:1", "rate": 1.3, "volume": 0.4})", nullptr},
      {"a feature switch", R"({"features": {"heroPick": false, "genericStuck": false}})", nullptr},
      {"the model source", R"({"llm": {"mode": "direct"}})", nullptr},
      {"the provider with a typed key",
       R"({"llm": {"provider": "openai", "baseURL": "https://api.example/v1", "model": "m", "visionModel": "v",
                   "apiKey": "sk-typed"}})",
       nullptr},
      {"the server and its code", R"({"server": {"url": "https://own.example", "registrationCode": "C1"}})", nullptr},
      {"pinned key", R"({"server": {"keyPem": "-----BEGIN PUBLIC KEY-----\nAA\n-----END PUBLIC KEY-----\n"}})",
       "server.keyPem"},
      {"pinned key id", R"({"server": {"keyId": "0123456789abcdef"}})", "server.keyId"},
      {"device id", R"({"server": {"deviceId": "dev-1"}})", "server.deviceId"},
      {"device token", R"({"server": {"tokenEnc": "dpapi:AAAA"}})", "server.tokenEnc"},
      {"login token", R"({"server": {"userTokenEnc": "dpapi:AAAA"}})", "server.userTokenEnc"},
      {"user", R"({"server": {"userId": "u1", "username": "mallory"}})", "server.user"},
      {"stored model key", R"({"llm": {"apiKeyEnc": "dpapi:AAAA"}})", "llm.apiKeyEnc"},
      {"migration flag", R"({"neuralDefaultApplied": false})", "neuralDefaultApplied"},
      {"game folder (picked through its dialog)", R"({"hsPath": "/tmp"})", "hsPath"},
      {"hotkeys", R"({"hotkeys": {"ask": "Alt+W"}})", nullptr},
      {"overlay place", R"({"overlay": {"x": 5}})", "overlay"},
      {"an owned field beside a refused one", R"({"muted": true, "server": {"keyId": "0123456789abcdef"}})",
       "server.keyId"},
      {"the server record by position",
       R"({"server": ["https://own.example", "", "", "", "", "", "", "PEM", "0123456789abcdef"]})", "server"},
      {"the whole record by position",
       R"(["standard", "neural:2", true, 1.0, 0.9, false, "", {}, {}, {"keyPem": "PEM", "keyId": "0123456789abcdef"}])",
       "对象"},
      {"a sub-record replaced by null", R"({"llm": null})", "llm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world for each row keeps an accepted patch from leaking into later rows, whose last
    // checks count on muted starting out false.
    test::World w;
    const std::string before = slurp(w.shared->data_dir / "settings.json");
    // The patch becomes the single element of the argument list, so a patch that is itself an
    // array arrives nested as the first argument and isn't spread over several.
    auto r = dispatch_invoke(nullptr, w.shared, "settings:set", Json::array({Json::parse(c.patch)}));
    if (!c.refused) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_NE(slurp(w.shared->data_dir / "settings.json"), before);
      EXPECT_TRUE(w.next().has_value());
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.refused), std::string::npos) << r.error();
    EXPECT_EQ(slurp(w.shared->data_dir / "settings.json"), before);
    EXPECT_FALSE(w.next(std::chrono::milliseconds(100)).has_value()) << "the engine was told";
    auto view = dispatch_invoke(nullptr, w.shared, "settings:get", Json::array());
    ASSERT_TRUE(view.ok());
    EXPECT_EQ((*view)["server"]["trusted"], false);
    EXPECT_EQ((*view)["server"]["registered"], false);
    // This matters most for the row that pairs muted true with server.keyId: the permitted half
    // must not be applied when the other half is refused.
    EXPECT_EQ((*view)["muted"], false);
  }
}

}  // namespace
}  // namespace cv
