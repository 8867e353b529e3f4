// The question's road below the windows, with every part real: a picture of
// an Xvfb screen goes through the engine's task to a loopback provider.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/engine_fixture.h"
#include "engine/tasks.h"
#include "net/ask_services.h"
#include "net/backend.h"
#include "net/http_client.h"
#include "support/loopback_server.h"

// Last: Xlib's macros (Status, None, ...) would clash with the headers above.
#include <X11/Xlib.h>

#include "support/x_desktop.h"

namespace cv {
namespace {

// Joins a World's settings, HTTP client and backend to a loopback provider and puts one window at
// a known place on the X screen. ask() then runs llm_task and takes the answer from the world's
// message queue.
class AskRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp at once, so d is still null when TearDown runs.
    if (!x.ok()) GTEST_SKIP() << "Xvfb cannot start here";
    provider.http().Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The handler runs on a server thread while the tests read bodies from their own, hence
        // the lock on both sides.
        std::lock_guard lock(mu);
        bodies.push_back(nlohmann::json::parse(req.body));
      }
      res.set_content(R"({"choices":[{"message":{"content":"左边是红色，右边是蓝色。"}}]})", "application/json");
    });
    provider.start();
    {
      std::lock_guard lock(world.shared->settings->mu);
      auto& s = world.shared->settings->store;
      s.data.llm.mode = LlmMode::Direct;
      s.data.llm.provider = "openai";
      s.data.llm.baseURL = provider.url("/v1");
      // The two model names differ so that the reply's model shows which one was chosen.
      s.data.llm.model = "text-m";
      s.data.llm.visionModel = "vision-m";
      ASSERT_TRUE(s.update({{"llm", {{"apiKey", "sk-road"}}}}));
    }
    world.shared->http = std::make_shared<HttpClient>();
    world.shared->backend = std::make_shared<Backend>("0.2.0", world.shared->settings, world.shared->http);
    install_ask_services(*world.shared);

    d = XOpenDisplay(x.display().c_str());
    ASSERT_NE(d, nullptr);
    XSetWindowAttributes a{};
    a.background_pixel = 0xFF0000;
    // Keeps a window manager from moving or framing the window, so it stays at 40,60.
    a.override_redirect = True;
    Window w = XCreateWindow(d, DefaultRootWindow(d), 40, 60, 320, 180, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWBackPixel | CWOverrideRedirect, &a);
    XMapWindow(d, w);
    // Waits until the X server has handled the create and map requests; they could otherwise still
    // sit in Xlib's buffer when the capture starts.
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  void TearDown() override {
    if (d) XCloseDisplay(d);
  }

  Result<LlmReply> ask(LlmAsk a) {
    a.request_id = 7;
    llm_task(std::move(a), world.shared);
    auto m = world.next(std::chrono::seconds(20));
    // ASSERT needs a void function, so a failure is recorded with EXPECT and returned as an error.
    EXPECT_TRUE(m);
    if (!m) return Result<LlmReply>::err("no answer");
    auto* done = std::get_if<engine_msg::LlmDone>(&*m);
    EXPECT_NE(done, nullptr);
    if (!done) return Result<LlmReply>::err("not LlmDone");
    EXPECT_EQ(done->id, 7u);
    return std::move(done->result);
  }

  test::LoopbackServer provider;
  test::World world;
  test::XDesktop x{test::XDesktopOptions{}};
  Display* d = nullptr;
  std::mutex mu;
  std::vector<nlohmann::json> bodies;
};

TEST_F(AskRoad, QuestionWithTheGameWindowReachesTheModelAsJpeg) {
  LlmAsk a;
  a.purpose = "ask";
  a.game = "测试游戏";
  a.prompt.system = "你是游戏助手";
  a.prompt.user = "这是什么？";
  // The same rectangle as the window made in SetUp.
  a.capture = CaptureWindow{ScreenRect{40, 60, 320, 180}, 1280};
  auto r = ask(a);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->speech, "左边是红色，右边是蓝色。");
  EXPECT_EQ(r->model, "vision-m");
  EXPECT_GT(r->image_bytes, 100u);

  std::lock_guard lock(mu);
  ASSERT_EQ(bodies.size(), 1u);
  // The user's message is second, after the system prompt, with the picture before the text.
  const auto& parts = bodies[0]["messages"][1]["content"];
  const std::string url = parts[0]["image_url"]["url"];
  // A JPEG starts with the bytes FF D8 FF, which base64 turns into /9j/.
  EXPECT_THAT(url, ::testing::StartsWith("data:image/jpeg;base64,/9j/"));
  EXPECT_EQ(parts[1]["text"], "这是什么？");
}

TEST_F(AskRoad, UnaskedPictureOfAVanishedWindowIsNotWidenedToTheScreen) {
  LlmAsk a;
  a.purpose = "generic-scene";
  a.prompt.user = "一句话点评";
  // Ends at -3360 across and -3640 down, so no part of it touches the screen.
  a.capture = CaptureWindow{ScreenRect{-4000, -4000, 640, 360}, 960};
  auto r = ask(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "截图失败");
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(bodies.empty());
  }

  // The user's own question falls back to the monitor under the cursor.
  a.purpose = "ask";
  auto asked = ask(a);
  ASSERT_TRUE(asked) << asked.error();
}

}  // namespace
}  // namespace cv
