/*
 * Feeds a SessionTracker hand-built foreground windows, process lists and time stamps and checks
 * the events it hands back. Time is an argument, so the hold before a switch is tested without
 * sleeping. A call to on_foreground brings a new window, while evaluate judges the last one again
 * after `running` was changed. A Changed event starts, replaces or ends the session, and an
 * Updated event carries new details of the same one. Leaving `running` unset means no process list
 * is known, which is not the same as an empty list.
 */
#include "session/game_session.h"

#include <gtest/gtest.h>

namespace cv {
namespace {

// The window covers its monitor exactly, and in these tests that makes an executable unknown to
// the packs count as a generic game. The fixed default hwnd makes repeated calls describe the same
// window.
ForegroundInfo game(std::string exe, std::string title = "", uint64_t hwnd = 7) {
  ForegroundInfo f;
  f.exe = std::move(exe);
  f.title = std::move(title);
  f.class_name = "UnityWndClass";
  f.hwnd = hwnd;
  f.window_rect = ScreenRect{0, 0, 1920, 1080};
  f.monitor_rect = ScreenRect{0, 0, 1920, 1080};
  return f;
}

// As large as a game window, yet the tests expect it never to become a session itself.
ForegroundInfo desktop() {
  ForegroundInfo f;
  f.exe = "explorer";
  f.window_rect = ScreenRect{0, 0, 1920, 1080};
  return f;
}

// The reference points into the event, so the event must outlive it. An ended session has no value
// here and is read with std::get instead.
const Session& changed(const SessionEvent& e) {
  const auto* c = std::get_if<session_event::Changed>(&e);
  EXPECT_NE(c, nullptr);
  EXPECT_TRUE(c && c->session);
  return *c->session;
}

const Session& updated(const SessionEvent& e) {
  const auto* u = std::get_if<session_event::Updated>(&e);
  EXPECT_NE(u, nullptr);
  return u->session;
}

class SessionTest : public ::testing::Test {
 protected:
  // Tests rely on the order: index 0 alone yields generic sessions, index 1 is the Hearthstone
  // pack.
  std::vector<Pack> packs = builtin_packs();
  SessionTracker t;
};

TEST_F(SessionTest, HearthstoneInFrontIsAPackSessionAtOnce) {
  auto ev = t.on_foreground(game("Hearthstone.exe", "炉石传说"), packs, 1000);
  ASSERT_EQ(ev.size(), 1u);
  const Session& s = changed(ev[0]);
  EXPECT_EQ(s.key, "pack:hearthstone");
  EXPECT_EQ(s.exe_norm, "hearthstone");
  EXPECT_EQ(s.display_name, "炉石传说");
  EXPECT_TRUE(s.foreground);
  EXPECT_EQ(s.started_at, 1000);
  const auto info = session_info(s);
  EXPECT_EQ(info.kind, "pack");
  ASSERT_TRUE(info.pack);
  EXPECT_EQ(info.pack->id, "hearthstone");
  // Compared as text, so member order counts too. processName keeps the executable as reported,
  // unlike the normalised exe_norm.
  EXPECT_EQ(session_info_json(info),
            R"({"name":"炉石传说","kind":"pack","pack":{"id":"hearthstone","name":"炉石传说","tier":"L2"},)"
            R"("foreground":true,"processName":"Hearthstone.exe"})");
  EXPECT_EQ(session_info_json(std::nullopt), "null");
}

TEST_F(SessionTest, GenericGameBehindTheDesktopStaysAsBackground) {
  t.on_foreground(game("MyGame.exe", "My Game"), packs, 0);
  // Process names are listed in normalised form: MyGame.exe is "mygame".
  t.running = std::set<std::string>{"mygame"};
  auto ev = t.on_foreground(desktop(), packs, 500);
  ASSERT_EQ(ev.size(), 1u);
  const Session& s = updated(ev[0]);
  EXPECT_EQ(s.key, "generic:mygame");
  EXPECT_FALSE(s.foreground);
  EXPECT_TRUE(s.generic);
  EXPECT_EQ(s.game_id, "mygame");
  EXPECT_EQ(session_info_json(session_info(s)),
            R"({"name":"My Game","kind":"generic","pack":null,"foreground":false,"processName":"MyGame.exe"})");
  // Once its process is gone the session ends.
  t.running = std::set<std::string>{};
  std::vector<SessionEvent> ev2;
  t.evaluate(packs, 900, ev2);
  ASSERT_EQ(ev2.size(), 1u);
  EXPECT_FALSE(std::get<session_event::Changed>(ev2[0]).session);
}

TEST_F(SessionTest, SwitchWaitsForTheHoldWhileTheOldGameRuns) {
  t.running = std::set<std::string>{"gamea", "gameb"};
  t.on_foreground(game("gameA"), packs, 0);
  // B becomes a candidate at 10'000 while A still runs, so A is merely reported as background. The
  // hold is 2'000: nothing at 11'999, the switch at 12'000.
  auto ev = t.on_foreground(game("gameB"), packs, 10'000);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(updated(ev[0]).key, "generic:gamea");
  EXPECT_FALSE(updated(ev[0]).foreground);

  std::vector<SessionEvent> ev2;
  t.evaluate(packs, 11'999, ev2);  // the next process list, still inside the hold
  EXPECT_TRUE(ev2.empty());
  t.evaluate(packs, 12'000, ev2);
  ASSERT_EQ(ev2.size(), 1u);
  EXPECT_EQ(changed(ev2[0]).key, "generic:gameb");
  // The new session starts when the switch is made, not when B first came to the front.
  EXPECT_EQ(changed(ev2[0]).started_at, 12'000);
}

TEST_F(SessionTest, SwitchIsImmediateWhenTheOldProcessIsGone) {
  // A is missing from the list, so nothing is left to hold for and B takes over after 100.
  t.running = std::set<std::string>{"gameb"};
  t.on_foreground(game("gameA"), packs, 0);
  auto ev = t.on_foreground(game("gameB"), packs, 100);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(changed(ev[0]).key, "generic:gameb");
  EXPECT_FALSE(t.pending);
}

TEST_F(SessionTest, WithoutAProcessListOnlyTheHoldSwitches) {
  t.on_foreground(game("gameA"), packs, 0);
  EXPECT_FALSE(updated(t.on_foreground(game("gameB"), packs, 100)[0]).foreground);
  // Coming back to A clears the pending candidate, so B must wait afresh.
  EXPECT_TRUE(updated(t.on_foreground(game("gameA"), packs, 1500)[0]).foreground);
  EXPECT_FALSE(t.pending);
  t.on_foreground(game("gameB"), packs, 2000);
  // B's hold began at 2000, so 3999 is one short. The other hwnd shows that a second window of the
  // same executable does not restart the hold, or 4000 would be too early.
  auto ev = t.on_foreground(game("gameB", "", 8), packs, 3999);
  ASSERT_EQ(ev.size(), 0u);  // still A in the background: no change, no event
  ev = t.on_foreground(game("gameB"), packs, 4000);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(changed(ev[0]).key, "generic:gameb");
}

TEST_F(SessionTest, SameExecutableRecognisedByAPackSwitchesAtOnce) {
  t.running = std::set<std::string>{"hearthstone"};
  const auto f = game("Hearthstone.exe", "Loading");
  // Without the Hearthstone pack the same window reads as a generic game.
  std::vector<Pack> only_generic = {packs[0]};
  t.on_foreground(f, only_generic, 0);
  ASSERT_EQ(t.current->key, "generic:hearthstone");
  auto ev = t.on_foreground(f, packs, 50);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(changed(ev[0]).key, "pack:hearthstone");
}

TEST_F(SessionTest, BackgroundPackSession) {
  t.running = std::set<std::string>{"hearthstone", "explorer"};
  auto ev = t.on_foreground(desktop(), packs, 5000);
  ASSERT_EQ(ev.size(), 1u);
  const Session& s = changed(ev[0]);
  EXPECT_EQ(s.key, "pack:hearthstone");
  // With no window seen, the name from the process list is all there is to fill exe.
  EXPECT_EQ(s.exe, "hearthstone");
  EXPECT_FALSE(s.foreground);
  EXPECT_FALSE(s.window);
  EXPECT_TRUE(s.title.empty());
  // Its window coming to the front is the same session, only updated.
  ev = t.on_foreground(game("Hearthstone.exe", "炉石传说"), packs, 6000);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(updated(ev[0]).foreground);
  EXPECT_EQ(updated(ev[0]).started_at, 5000);
}

TEST_F(SessionTest, WindowMoveUpdatesMonitorChangeDoesNot) {
  t.on_foreground(game("gameA"), packs, 0);
  auto f = game("gameA");
  f.monitor_rect = ScreenRect{1920, 0, 1920, 1080};
  EXPECT_TRUE(t.on_foreground(f, packs, 10).empty());
  // The new monitor is stored silently; an event follows once the window itself has moved.
  EXPECT_EQ(t.current->monitor_rect, f.monitor_rect);
  f.window_rect = ScreenRect{10, 10, 1900, 1000};
  auto ev = t.on_foreground(f, packs, 20);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(updated(ev[0]).window_rect, f.window_rect);
}

TEST_F(SessionTest, PackChanges) {
  t.on_foreground(game("Hearthstone.exe", "炉石传说"), packs, 0);
  EXPECT_TRUE(t.on_packs_changed(packs, 10).empty());  // equal pack: nothing

  auto changed_packs = packs;
  changed_packs[1].prompts["game_hint"] = "新的提示";
  changed_packs[1].name = "炉石";
  auto ev = t.on_packs_changed(changed_packs, 20);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(updated(ev[0]).pack->prompts.at("game_hint"), "新的提示");
  EXPECT_EQ(updated(ev[0]).display_name, "炉石");

  // Removing the active pack ends the session; the window still looks like a game.
  ev = t.on_packs_changed({packs[0]}, 30);
  // The end comes first, then the generic session for the same window, without a hold.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_FALSE(std::get<session_event::Changed>(ev[0]).session);
  EXPECT_EQ(changed(ev[1]).key, "generic:hearthstone");
}

}  // namespace
}  // namespace cv
