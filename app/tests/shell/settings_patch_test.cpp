/*
 * Checks what applying a settings patch does to the stored settings and which effects it sets off,
 * in which order. Most tests build a Fixture, a settings store in its own temporary directory, and
 * pass callbacks from Effects that only write down their names; the store, the file and that list
 * are then compared. Patches go in by two ways: the shell's apply_settings_patch and the page's
 * apply_page_settings_patch, which also refuses certain fields and overlong texts. The last test
 * reads the page's source to keep the table of switches used here in step with it.
 */
#include "shell/settings_patch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include "settings/secrets.h"
#include "shell/hotkeys.h"
#include "shell/tray.h"
#include "test_util.h"

namespace cv {
namespace {

using nlohmann::json;

// Each effect recorded by name, in order.
struct Effects {
  // Compared as a whole list in several tests, so a missing, extra or reordered effect fails them.
  std::vector<std::string> seen;
  std::vector<EngineMsg> engine;
  json last_view;
  // The callbacks hold this, so the Effects object must stay in place and outlive them. Calling
  // fx() again does not clear anything: later patches add to the same seen.
  PatchEffects fx() {
    PatchEffects f;
    f.reregister_hotkeys = [this] { seen.push_back("hotkeys"); };
    f.resync_packs = [this] { seen.push_back("resync"); };
    f.send_engine = [this](EngineMsg m) {
      // The kind is read before the message is moved away on the next line. Whatever is not a Run
      // is noted as engine:settings.
      seen.push_back(std::holds_alternative<engine_msg::Run>(m) ? "engine:run" : "engine:settings");
      engine.push_back(std::move(m));
      return true;
    };
    f.refresh_tray = [this] { seen.push_back("tray"); };
    f.emit_settings = [this](const json& v) {
      seen.push_back("cv:settings");
      last_view = v;
    };
    return f;
  }
};

// The order of the members matters: dir must exist before cell loads from it, and it is destroyed
// after cell.
struct Fixture {
  TempDir dir;
  SettingsCell cell{SettingsStore::load(dir.path() / "settings.json", std::make_unique<NoSecretProtector>())};
  // Reads the file anew, so a check through it sees what was written and not merely what the store
  // holds in memory.
  json stored() { return json::parse(slurp(dir.path() / "settings.json")); }
};

TEST(ApplySettingsPatch, EachPartOfAPatchHasItsEffects) {
  struct Case {
    const char* name;
    json patch;
    std::vector<std::string> seen;
  };
  // The mute row shows the three effects common to these patches: engine, tray, announcement. The
  // other rows put one more in front. For hotkeys and hsPath it is enough that the field is in the
  // patch; its value need not differ.
  const Case cases[] = {
      {"mute", {{"muted", true}}, {"engine:settings", "tray", "cv:settings"}},
      {"hotkeys, even unchanged",
       {{"hotkeys", {{"ask", "Alt+Q"}}}},
       {"hotkeys", "engine:settings", "tray", "cv:settings"}},
      {"new server", {{"server", {{"url", "https://other.example.com"}}}},
       {"resync", "engine:settings", "tray", "cv:settings"}},
      {"hsPath, even unchanged", {{"hsPath", ""}}, {"engine:run", "engine:settings", "tray", "cv:settings"}},
  };
  for (auto& c : cases) {
    // New for each row, so seen holds the effects of this patch alone.
    Fixture f;
    Effects e;
    auto view = apply_settings_patch(f.cell, c.patch, e.fx());
    ASSERT_TRUE(view.ok()) << c.name << ": " << view.error();
    EXPECT_EQ(e.seen, c.seen) << c.name;
    // The view announced and the one returned to the caller must be the same.
    EXPECT_EQ(e.last_view, *view) << c.name;
  }
}

// Unlike hotkeys and hsPath, the server is compared with the stored one, after the spaces around
// it are dropped; only a different address sets off a resync.
TEST(ApplySettingsPatch, TheSameServerAfterTrimmingStartsNoResync) {
  Fixture f;
  const std::string url = f.cell.store.data.server.url;
  Effects e;
  ASSERT_TRUE(apply_settings_patch(f.cell, {{"server", {{"url", "  " + url + "  "}}}}, e.fx()).ok());
  EXPECT_EQ(std::count(e.seen.begin(), e.seen.end(), "resync"), 0);
}

TEST(ApplySettingsPatch, ARefusedPatchAnnouncesNothingAndChangesNothing) {
  Fixture f;
  // Muted starts out false (see ToggleMute), so it is turned on first: a refused patch that reset
  // it would show. The empty effects also show that a patch goes through without any callbacks.
  ASSERT_TRUE(apply_settings_patch(f.cell, {{"muted", true}}, {}).ok());
  const json before = f.stored();
  Effects e;
  auto r = apply_settings_patch(f.cell, {{"muted", "yes"}}, e.fx());
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  EXPECT_TRUE(e.seen.empty());
  EXPECT_EQ(f.stored(), before);
  // The value in memory must survive as well as the file.
  EXPECT_TRUE(f.cell.store.data.muted);
}

TEST(ToggleMute, TwiceReturnsToTheStartWithTwoAnnouncements) {
  Fixture f;
  Effects e;
  toggle_mute(f.cell, e.fx());
  EXPECT_TRUE(f.cell.store.data.muted);
  EXPECT_TRUE(f.stored()["muted"].get<bool>());
  toggle_mute(f.cell, e.fx());
  EXPECT_FALSE(f.cell.store.data.muted);
  EXPECT_EQ(std::count(e.seen.begin(), e.seen.end(), "cv:settings"), 2);
}

TEST(ApplySettingsPatch, TheTrayFollowsTheNewHotkeyAndVerbosity) {
  Fixture f;
  Effects e;
  auto fx = e.fx();
  std::vector<TrayItem> menu;
  fx.refresh_tray = [&] {
    // The callback locks the cell itself, so the patch must have released the lock by the time it
    // refreshes the tray, unless the mutex is recursive. It reads the store rather than an
    // argument, so the new values must already be in place.
    std::lock_guard lock(f.cell.mu);
    const auto& d = f.cell.store.data;
    menu = build_tray_menu({false, d.muted, verbosity_name(d.verbosity), d.hotkeys.ask});
  };
  ASSERT_TRUE(apply_settings_patch(f.cell, {{"hotkeys", {{"ask", "Alt+W"}}}, {"verbosity", "quiet"}}, fx).ok());
  // Stops here if the menu is shorter, before the fixed positions below are read.
  ASSERT_EQ(menu.size(), 8u);
  EXPECT_EQ(menu[1].text, "截图提问（Alt+W）");
  // The third child of this entry stands for quiet.
  EXPECT_TRUE(menu[4].children[2].checked);
}

TEST(RequestAsk, SendsOneRunJobAndNeverWaits) {
  std::vector<EngineMsg> sent;
  // The sender returns false, and still only one message may arrive: there is no second try.
  request_ask([&](EngineMsg m) { sent.push_back(std::move(m)); return false; }, "");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<engine_msg::Run>(sent[0]));
  request_ask(nullptr, "x");  // no engine: nothing happens
}

}  // namespace
}  // namespace cv

namespace cv {
namespace {

// The page's path refuses before anything is stored or announced; the
// shell's own patches (game folder, hotkeys) still go through.
TEST(ApplyPageSettingsPatch, RefusedPatchTouchesNothingAndTellsNobody) {
  Fixture f;
  Effects e;
  const json before = f.stored();
  // muted alone is accepted further down, so this shows that one forbidden field refuses the whole
  // patch, including its permitted part.
  auto r = apply_page_settings_patch(f.cell, {{"muted", true}, {"server", {{"keyPem", "PEM"}}}}, e.fx());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "页面不能修改设置项 server.keyPem");
  EXPECT_TRUE(e.seen.empty());
  EXPECT_EQ(f.stored(), before);

  auto page = apply_page_settings_patch(f.cell, {{"muted", true}}, e.fx());
  ASSERT_TRUE(page.ok()) << page.error();
  // Just one round of effects, as the refused patch before it left the list empty.
  EXPECT_EQ(e.seen, (std::vector<std::string>{"engine:settings", "tray", "cv:settings"}));
  auto shell = apply_settings_patch(f.cell, {{"hsPath", "/games/hs"}, {"hotkeys", {{"ask", "Alt+W"}}}}, e.fx());
  ASSERT_TRUE(shell.ok()) << shell.error();
  EXPECT_EQ(f.stored()["hsPath"], "/games/hs");
}

// A page's text may be as long as its field could need and no longer; a
// longer one changes nothing, so the file still loads as it was.
TEST(ApplyPageSettingsPatch, TextsLongerThanTheirFieldAreRefused) {
  // The address rows put this in place of the first 20 characters of the text, so the value begins
  // as a URL and keeps its length: at the cap of 2048 it is the head and 2028 times x.
  const std::string url_head = "https://own.example/";
  const struct {
    const char* field;  // as the refusal names it
    size_t cap;
    std::function<json(std::string)> shape;
  } cases[] = {
      {"llm.model", 256, [](std::string t) { return json{{"llm", {{"model", t}}}}; }},
      {"voice", 256, [](std::string t) { return json{{"voice", t}}; }},
      {"hotkeys.ask", 256, [](std::string t) { return json{{"hotkeys", {{"ask", t}}}}; }},
      {"server.url", 2048, [&](std::string t) { return json{{"server", {{"url", url_head + t.substr(url_head.size())}}}}; }},
      {"llm.baseURL", 2048, [&](std::string t) { return json{{"llm", {{"baseURL", url_head + t.substr(url_head.size())}}}}; }},
      {"llm.apiKey", 8192, [](std::string t) { return json{{"llm", {{"apiKey", t}}}}; }},
      {"replay.file", 4096, [](std::string t) { return json{{"replay", {{"file", t}}}}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    Fixture f;
    Effects e;
    // Raw bytes, so even a rewrite of the file with equal content and other formatting would be
    // noticed.
    const std::string before = slurp(f.dir.path() / "settings.json");
    // Far too long, 2097152 bytes, and too long by one: for voice that is 257 against a cap of
    // 256. The cap itself is accepted at the end of the loop.
    for (size_t size : {size_t{2} << 20, c.cap + 1}) {
      auto r = apply_page_settings_patch(f.cell, c.shape(std::string(size, 'x')), e.fx());
      ASSERT_FALSE(r.ok()) << size;
      EXPECT_EQ(r.error(), "设置格式不对：" + std::string(c.field) + " 太长（最多 " + std::to_string(c.cap) + " 字节）");
      EXPECT_TRUE(e.seen.empty());
      EXPECT_EQ(slurp(f.dir.path() / "settings.json"), before);
    }
    // A second store loads the file from disk and must have nothing to report about it.
    auto again = SettingsStore::load(f.dir.path() / "settings.json", std::make_unique<NoSecretProtector>());
    EXPECT_TRUE(again.load_notice().empty());
    auto at_cap = apply_page_settings_patch(f.cell, c.shape(std::string(c.cap, 'x')), e.fx());
    EXPECT_TRUE(at_cap.ok()) << at_cap.error();
  }
}

}  // namespace
}  // namespace cv

namespace cv {
namespace {

// The feature switches of the settings page, one patch each.
const char* const kPageSwitches[] = {"heroPick",    "combatPlan", "review",      "genericHp",
                                     "genericScene", "genericStuck", "detectGames"};

// Every patch shape the pages send (the settings page's controls and the
// overlay's mute and verbosity buttons), each accepted and saved: a field
// the page list lacks would flip on the page and silently not be kept.
TEST(ApplyPageSettingsPatch, EveryShapeThePagesSendIsSaved) {
  std::vector<std::pair<std::string, json>> shapes;
  // Each switch is turned off, which is a change only if it starts on; the comparison with before
  // fails otherwise.
  for (const char* s : kPageSwitches) shapes.emplace_back(std::string("switch ") + s, json{{"features", {{s, false}}}});
  const json more[] = {
      {{"verbosity", "quiet"}},
      {{"verbosity", "detailed"}},
      {{"voice", "neural:1"}},
      {{"rate", 1.35}},
      {{"volume", 0.4}},
      {{"muted", true}},
      {{"llm", {{"mode", "direct"}}}},
      {{"llm", {{"provider", "openai"}, {"baseURL", "https://api.example/v1"}, {"model", "m"}, {"visionModel", "v"}}}},
      {{"llm",
        {{"provider", "openai"}, {"baseURL", "https://api.example/v1"}, {"model", "m"}, {"visionModel", "v"},
         {"apiKey", "sk-typed"}}}},
      {{"server", {{"url", "https://own.example"}, {"registrationCode", "C1"}}}},
      {{"replay", {{"file", "/游戏/Logs/Power.log"}, {"speed", 16}}}},
  };
  for (const json& m : more) shapes.emplace_back(m.dump(), m);
  for (const auto& [name, patch] : shapes) {
    SCOPED_TRACE(name);
    Fixture f;
    Effects e;
    const json before = f.cell.store.data.to_json();
    auto view = apply_page_settings_patch(f.cell, patch, e.fx());
    ASSERT_TRUE(view.ok()) << view.error();
    const json stored = f.stored();
    // Flattened, a patch becomes paths and values: {"llm": {"mode": "direct"}} gives /llm/mode
    // with direct, so one loop handles patches of any depth. It has a name because items() refers
    // to the object, and a temporary could be gone while the loop runs.
    const json leaves = patch.flatten();
    for (const auto& [path, value] : leaves.items()) {
      const json::json_pointer at(path);
      if (path == "/llm/apiKey") {
        EXPECT_EQ((*view)["llm"]["hasKey"], true);  // kept protected, never as typed
        continue;
      }
      // A value equal to the starting one would pass the checks below even if the patch had been
      // ignored.
      EXPECT_NE(before.at(at), value) << path << ": the row changes nothing";
      ASSERT_TRUE(stored.contains(at)) << path;
      EXPECT_EQ(stored[at], value) << path;
      EXPECT_EQ((*view)[at], value) << path;
    }
    // Once per patch, however many fields it carries.
    EXPECT_EQ(std::count(e.seen.begin(), e.seen.end(), "engine:settings"), 1);
  }
}

// The table above follows the settings page: a switch the page gains is a
// switch this test must try.
TEST(ApplyPageSettingsPatch, TheSwitchesTriedAreThePagesSwitches) {
  const std::string page = slurp(std::filesystem::path(CV_UI_DIR) / "settings-games.js");
  const size_t start = page.find("const FEATURES = {");
  ASSERT_NE(start, std::string::npos) << "the page's switch table moved";
  // The table ends at the first }; after its start, so the page's table must not contain one
  // inside.
  const size_t end = page.find("};", start);
  ASSERT_NE(end, std::string::npos);
  const std::string block = page.substr(start, end - start);
  std::set<std::string> on_page;
  // Takes the text between each pair of single quotes. In a: 'review' the quotes are at 3 and 10,
  // so 6 characters from 4 are kept and the search goes on at 11. Anything else quoted in the
  // table would be taken for a switch too.
  for (size_t q = block.find('\''); q != std::string::npos; q = block.find('\'', q)) {
    const size_t close = block.find('\'', q + 1);
    if (close == std::string::npos) break;
    on_page.insert(block.substr(q + 1, close - q - 1));
    q = close + 1;
  }
  const std::set<std::string> tried(std::begin(kPageSwitches), std::end(kPageSwitches));
  // Compared as sets: order does not matter, but a switch found on only one side fails, whether
  // the page gained or lost it.
  EXPECT_EQ(on_page, tried);
}

}  // namespace
}  // namespace cv
