// What the model is told about a real game: names the log or the card
// library gave, or what is known of a card, never its card id.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>

#include "adapters/hs_adapter.h"
#include "adapters/prompts.h"
#include "hearthstone/card_db.h"
#include "test_util.h"

namespace cv {
namespace {

// Every card id the log names.
std::set<std::string> card_ids_in(const std::string& text) {
  std::set<std::string> ids;
  static const std::regex id(R"((?:CardID|cardId)=([A-Za-z0-9_]+))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), id); it != std::sregex_iterator(); ++it)
    ids.insert((*it)[1].str());
  return ids;
}

struct Request {
  std::string purpose;
  std::string text;  // system and user prompt
};

// The game written into a live log as the client writes it, with no card
// library: every request the adapter makes along the way.
std::vector<Request> requests_over(const std::string& game) {
  TempDir dir;
  const auto log = dir.write("Logs/Power.log", "");
  RuntimeFlags flags;
  flags.llm_ready = true;
  const CardDb cards;
  const HsContext ctx{flags, cards, dir.path(), true};
  HsAdapter a(std::nullopt);
  std::vector<AdapterAction> out;
  a.set_source(log_source::Live{}, AdapterMode::Live, out);
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  a.poll({now, 0}, ctx, out);
  std::ofstream(log, std::ios::binary | std::ios::app) << game;
  for (int i = 0; i < 400; ++i) a.poll({now += 300, 86'000'000}, ctx, out);
  std::vector<Request> asks;
  for (const auto& o : out)
    if (const auto* l = std::get_if<action::Llm>(&o))
      asks.push_back({l->ask.purpose, l->ask.prompt.system + "\n" + l->ask.prompt.user});
  return asks;
}

TEST(HsRequests, NoCardIdReachesTheModelOverTheRealLogs) {
  for (const char* name : {"bg-partial-enus.Power.log", "bg-whole-game-converted.Power.log"}) {
    SCOPED_TRACE(name);
    CV_REQUIRE_SHARED_DATA(src, name);
    const std::string game = slurp(src);
    const auto ids = card_ids_in(game);
    ASSERT_GT(ids.size(), 20u);  // the partial log names 46
    const auto asks = requests_over(game);
    std::set<std::string> purposes;
    for (const auto& r : asks) {
      purposes.insert(r.purpose);
      for (const auto& id : ids) EXPECT_EQ(r.text.find(id), std::string::npos) << r.purpose << " names " << id << ":\n" << r.text;
    }
    EXPECT_TRUE(purposes.count("bg-hero"));
    if (std::string(name) == "bg-whole-game-converted.Power.log") {
      EXPECT_TRUE(purposes.count("bg-plan"));
      EXPECT_TRUE(purposes.count("bg-review"));
    }
  }
}

}  // namespace
}  // namespace cv
