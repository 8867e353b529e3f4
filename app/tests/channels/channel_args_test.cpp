// Reading the pages' arguments apart from the arms: the reader table against
// the dispatcher's, each channel's decoding of hostile arguments, cv_send's
// routing to the calling window, and every channel answering ill-typed
// arguments with its own texts rather than a failed task.
#include "channels/channel_args.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "channels/dispatcher.h"
#include "channels/page_send.h"
#include "engine/engine_fixture.h"
#include "engine/runtime.h"

namespace cv {
namespace {

TEST(ChannelArgs, ReaderTableNamesTheDispatchersChannelsInOrder) {
  std::vector<std::string_view> readers;
  for (const ChannelArgsEntry& e : channel_args_table()) readers.push_back(e.name);
  std::vector<std::string_view> arms;
  for (const ChannelEntry& e : channel_table()) arms.push_back(e.name);
  EXPECT_EQ(readers, arms);
  for (const char* name : {"Settings:get", "ask ", "replay", "", "win:min", "overlay:mouse"}) {
    EXPECT_FALSE(read_channel_args(name, Json::array()).has_value()) << name;
  }
}

TEST(ChannelArgs, HostileArgumentsTakeEachChannelsDefaults) {
  constexpr uint64_t kNone = kNoGameIndex;
  struct Case {
    const char* channel;
    Json args;
    ChannelArgs want;
  };
  const Case cases[] = {
      {"replay:start", Json::array(), ReplayStartArgs{"", kNone, 8}},
      {"replay:start", Json{{{"file", "a.log"}, {"index", 2}, {"speed", 0.5}}}, ReplayStartArgs{"a.log", 2, 0.5}},
      {"replay:start", Json{{{"file", 7}, {"index", -1}, {"speed", "fast"}}}, ReplayStartArgs{"", kNone, 8}},
      {"replay:start", Json{{{"index", 1.0}}}, ReplayStartArgs{"", kNone, 8}},
      {"replay:start", Json{{{"index", "3"}}}, ReplayStartArgs{"", kNone, 8}},
      {"replay:start", Json{{{"index", 18446744073709551615u}}}, ReplayStartArgs{"", kNone, 8}},
      {"replay:start", Json::array({Json::array({"a.log", 2})}), ReplayStartArgs{"", kNone, 8}},
      {"replay:speed", Json{"4"}, ReplaySpeedArgs{8}},
      {"replay:speed", Json{-3}, ReplaySpeedArgs{-3}},
      {"replay:list", Json{{{"file", "a.log"}}}, LogFileArgs{""}},
      {"tts:synth", Json{"你好", {{"voice", 5}, {"rate", "1.2"}}}, SynthArgs{"你好", std::nullopt, std::nullopt}},
      {"tts:synth", Json{42, {{"voice", "neural:1"}, {"rate", 1.4}}}, SynthArgs{"", "neural:1", 1.4}},
      {"tts:synth", Json{"x", Json::array({"neural:1", 1.4})}, SynthArgs{"x", std::nullopt, std::nullopt}},
      {"open-settings", Json{Json::array({"llm"})}, PageArgs{std::nullopt}},
      {"open-settings", Json{"<img src=x>"}, PageArgs{"<img src=x>"}},
      {"llm:test", Json{{{"vision", "true"}}}, ModelTestArgs{false}},
      {"llm:test", Json{true}, ModelTestArgs{false}},
      {"auth:login", Json{"u"}, CredentialArgs{"u", ""}},
      {"auth:register", Json{nullptr, Json::array({"p"})}, CredentialArgs{"", ""}},
      {"ask", Json{{{"q", "x"}}}, QuestionArgs{""}},
      {"settings:set", Json::array(), PatchArgs{Json(nullptr)}},
      {"settings:set", Json{"muted"}, PatchArgs{Json("muted")}},
      {"status:get", Json{{{"anything", 1}}}, NoArgs{}},
      {"tip:skipped", Json{{{"id", 7}, {"reason", "回放太快，没来得及播"}}}, TipSkipArgs{7, "回放太快，没来得及播"}},
      {"tip:skipped", Json{{{"id", -7}, {"reason", 3}}}, TipSkipArgs{0, ""}},
      {"tip:skipped", Json{{{"id", 7.5}}}, TipSkipArgs{0, ""}},
      {"tip:skipped", Json{7, "x"}, TipSkipArgs{0, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.channel) + " " + c.args.dump());
    const std::optional<ChannelArgs> got = read_channel_args(c.channel, c.args);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == c.want);
  }
}

class RecordingWindows final : public SendTarget {
 public:
  void minimize(const std::string& window) override { ops.push_back("min " + window); }
  void close(const std::string& window) override { ops.push_back("close " + window); }
  void toggle_overlay() override { ops.push_back("toggle"); }
  void store_hit_rect(const HitRect& r) override { rects.push_back(r); }
  std::vector<std::string> ops;
  std::vector<HitRect> rects;
};

TEST(PageSend, WindowChannelsActOnTheCallingWindowOnly) {
  RecordingWindows w;
  route_send(w, "settings", "win:min", Json{"overlay"});
  route_send(w, "settings", "win:close", Json{{{"window", "overlay"}}});
  route_send(w, "overlay", "win:min", Json::array());
  route_send(w, "overlay", "overlay:hide", Json{"settings"});
  for (const char* miss : {"WIN:MIN", "win:min ", "overlay", "win:", "overlay:mouse\n", ""}) {
    route_send(w, "overlay", miss, Json{{{"x", 1}}});
  }
  EXPECT_EQ(w.ops, (std::vector<std::string>{"min settings", "close settings", "min overlay", "toggle"}));
  EXPECT_TRUE(w.rects.empty());
  route_send(w, "settings", "overlay:mouse", Json{{{"x", 1e308}, {"y", -0.0}, {"width", true}, {"height", "4"}}});
  ASSERT_EQ(w.rects.size(), 1u);
  EXPECT_EQ(w.rects[0], (HitRect{1e308, 0, 0, 0}));
  EXPECT_TRUE(w.ops.size() == 4u) << "the rectangle touches no window";
}

TEST(ChannelArgs, EveryChannelAnswersIllTypedArgumentsWithItsOwnTexts) {
  test::World w;
  test::GameEnv env(w);  // the log config and any game search stay in the temp folder
  test::RunningEngine engine(w, false);
  const Json hostile[] = {
      Json::array(),
      Json{nullptr, nullptr},
      Json{42, true, "x"},
      Json{Json::array({Json::object()}), Json{{"voice", Json::array()}, {"rate", nullptr}}},
      Json{{{"file", 1}, {"index", -5}, {"speed", "8"}, {"vision", "yes"}, {"muted", "no"}}},
  };
  const std::string failed = Runtime::task_failure_text("");
  for (const ChannelEntry& e : channel_table()) {
    for (const Json& args : hostile) {
      SCOPED_TRACE(std::string(e.name) + " " + args.dump());
      const Result<Json> r = dispatch_invoke(nullptr, w.shared, std::string(e.name), args);
      if (!r.ok()) {
        EXPECT_NE(r.error().rfind(failed, 0), 0u) << r.error();
      }
    }
  }
  // A patch that is not an object changes nothing.
  auto view = dispatch_invoke(nullptr, w.shared, "settings:get", Json::array());
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->at("muted"), false);
}

}  // namespace
}  // namespace cv
