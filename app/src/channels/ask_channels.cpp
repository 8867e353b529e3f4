/*
 * Serves the page calls that put a question to the engine, open the settings window, read the
 * current game, speak text and try out the language model. Arguments arrive already decoded in
 * call.input and services come from call.shared. Quick arms return a Json, while the game and
 * speech arms pass their reply on to callbacks. Spoken text goes from the caller to the speech
 * worker and then to the runtime, where the finished file becomes a data URL.
 */
#include "channels/ask_channels.h"

#include <filesystem>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "engine/jobs.h"
#include "engine/runtime.h"
#include "engine/services.h"
#include "engine/shared.h"
#include "adapters/prompts.h"
#include "shell/settings_patch.h"
#include "shell/shell.h"
#include "speech/tts.h"
#include "speech/wav.h"

namespace cv {

namespace {

constexpr const char* kTestWithPicture = "用一句话说说这张截图里是什么。";
constexpr const char* kTestGreeting = "用一句话跟玩家打个招呼，说你准备好了。";

// A failed test is still a successful channel answer: the page receives ok false with the text,
// not a rejected call.
Json test_failure(const std::string& error) { return Json{{"error", error}, {"ok", false}}; }

}  // namespace

// Answers at once; the reply comes later as a spoken tip.
Result<Json> ask_channel(ChannelCall& call) {
  Shared& s = *call.shared;
  request_ask([&s](EngineMsg m) { return s.engine_tx.send(std::move(m)); }, std::get<QuestionArgs>(call.input).question);
  return Json(nullptr);
}

Result<Json> open_settings_channel(ChannelCall& call) {
  if (call.app != nullptr) call.app->open_settings(std::get<PageArgs>(call.input).page);
  return Json(nullptr);
}

void game_current_later(ChannelCall& call, ChannelReply reply) { engine_job_then(call.shared, state_job, reply); }

void tts_synth_later(ChannelCall& call, ChannelReply reply) {
  Shared& s = *call.shared;
  const SynthArgs& in = std::get<SynthArgs>(call.input);
  std::string voice;
  double rate = 1.0;
  {
    // Held only to copy the two values, so the lock is free again before the speech work starts.
    std::lock_guard<std::mutex> lock(s.settings->mu);
    const SettingsData& d = s.settings->store.data;
    voice = d.voice;
    rate = d.rate;
  }
  if (in.voice) voice = *in.voice;
  if (in.rate) rate = *in.rate;
  if (!s.tts) return reply(Result<Json>::err("语音线程已停止"));
  std::weak_ptr<Runtime> runtime = s.runtime;
  // Must come before the callbacks below copy reply: the timeout and the speech completion then
  // share one flag, the first to answer wins, and audio arriving after the timeout is dropped.
  reply = reply_once(std::move(reply));
  // A worker that never answers still ends the page's wait.
  if (auto rt = runtime.lock()) rt->after(kSpeechWait, [reply] { reply(Result<Json>::err("语音线程没响应")); });
  // The file is read and encoded off the speech thread, which runs the
  // completion between jobs.
  auto encode = answering_step(reply, [reply](const std::filesystem::path& path) {
    Result<std::string> url = wav_data_url(path);
    if (!url) return reply(Result<Json>::err(url.error()));
    reply(Json(std::move(url.value())));
  });
  // Priority 0: the caption on screen goes ahead of every prefetch.
  synthesize_async(s.tts, in.text, voice, rate, 0, answering_step(reply, [reply, runtime, encode](SynthReply path) {
                     if (!path) return reply(Result<Json>::err(path.error()));
                     if (auto rt = runtime.lock()) {
                       rt->spawn([encode, p = path.value()] { encode(p); });
                     } else {
                       // With the runtime gone there is no worker to take the file, so it is
                       // encoded on the completing thread and the page still gets its answer.
                       encode(path.value());
                     }
                   }));
}

Result<Json> tts_voices(ChannelCall& call) {
  // No speech worker reads as an empty voice list, not as an error.
  if (!call.shared->tts) return Json::array();
  return voice_list_json(list_voices_task(call.shared->tts));
}

Result<Json> llm_test(ChannelCall& call) {
  Shared& s = *call.shared;
  const bool vision = std::get<ModelTestArgs>(call.input).vision;
  LlmRequest req;
  req.purpose = "test";
  req.game = "unknown";
  req.system = hearthstone_system_prompt();
  req.user = vision ? kTestWithPicture : kTestGreeting;
  req.temperature = 0.4;
  req.timeout_ms = 25000;
  req.max_tokens = 80;
  if (vision) {
    // Checked before the model, so with vision set and both missing the error reported is the
    // screenshot's.
    if (!s.capture) return test_failure("截图不可用");
    Result<CapturedImage> shot = s.capture->capture_cursor_monitor();
    if (!shot) return test_failure(shot.error());
    req.image = std::move(shot.value());
  }
  if (!s.llm) return test_failure("语言模型不可用");
  const Result<LlmReply> reply = s.llm->chat(req);
  if (!reply) return test_failure(reply.error());
  return Json{{"model", reply.value().model}, {"ms", reply.value().ms}, {"ok", true}, {"text", reply.value().speech}};
}

}  // namespace cv
