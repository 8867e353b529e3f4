// The small pieces start-up uses: pack labels and the pack sync schedule.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "packs/packs.h"
#include "shell/setup.h"

namespace cv {
namespace {

TEST(PackLabel, NameVersionAndBuiltInMark) {
  Pack builtin;
  builtin.name = "炉石传说";
  builtin.version = "1.0.0";
  builtin.source = "builtin";
  Pack server = builtin;
  server.source = "server";
  server.version = "2.1";
  Pack almost = builtin;
  almost.source = "Builtin";
  EXPECT_EQ(pack_label({builtin, server, almost}),
            (std::vector<std::string>{"炉石传说 1.0.0（内置）", "炉石传说 2.1", "炉石传说 1.0.0"}));
}

// Runs at once, then again each time the 1,800 s wait ends; nothing waits
// inside the loop itself.
TEST(StartupTasks, CardDataGoesOutBeforeThePackSync) {
  std::vector<std::string> ran;
  StartupTasks t;
  t.neural_voice = [&] { ran.push_back("voice"); };
  t.card_db = [&] { ran.push_back("cards"); };
  t.pack_sync = [&] { ran.push_back("packs"); };
  // A one-thread pool takes them in the order they were handed over.
  spawn_startup_tasks(std::move(t), [](std::function<void()> f) { f(); });
  EXPECT_EQ(ran, (std::vector<std::string>{"voice", "cards", "packs"}));
}

TEST(PackSyncLoop, SyncsAtOnceThenAfterEachWait) {
  int runs = 0;
  std::vector<std::chrono::seconds> waits;
  std::function<void()> pending;
  pack_sync_loop([&] { ++runs; },
                 [&](std::chrono::seconds d, std::function<void()> next) {
                   waits.push_back(d);
                   pending = std::move(next);
                 });
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0], std::chrono::seconds(1800));
  for (int i = 0; i < 3; ++i) {
    auto next = std::move(pending);
    pending = nullptr;
    ASSERT_TRUE(next);
    next();
  }
  EXPECT_EQ(runs, 4);
  EXPECT_EQ(waits.size(), 4u);
}

}  // namespace
}  // namespace cv
