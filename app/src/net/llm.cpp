#include "net/llm.h"

#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/json_util.h"
#include "base/text.h"
#include "net/http_failure.h"
#include "net/url_trust.h"
#include "speech/speakable.h"

namespace cv {

namespace {

constexpr size_t kSpeechLimit = 140;

struct Answer {
  std::string text;
  std::string model;
};

Json temperature_json(double t) { return std::isfinite(t) ? Json(t) : Json(nullptr); }

// Empty, blank, or nothing but a reasoning block: there is nothing to say.
bool no_answer(const std::string& text) {
  return trim(text).empty() || trim(strip_blocks(text, "<think>", "</think>")).empty();
}

const Json& member(const Json& v, const char* key) {
  static const Json kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

std::string timeout_text(uint64_t timeout_ms) { return "大模型超时（" + std::to_string(timeout_ms / 1000) + " 秒）"; }

// What is left of a budget once `spent` of it is gone (at least 1 ms: 0 means
// no bound to the HTTP library).
uint64_t left_of(uint64_t budget, uint64_t spent) { return spent < budget ? budget - spent : 1; }

Result<Answer> direct_chat(const LlmRequest& req, const LlmConfig& cfg, HttpClient& http) {
  std::string base = cfg.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + "/chat/completions";
  // The key travels in every request: never in the clear to another machine.
  // A bare "host:port/v1" is http to the HTTP library, so its reading counts;
  // an address it cannot read at all fails in the client with its reason.
  if (const auto where = read_url(url); where.ok() && !secure_route(*where)) {
    return Result<Answer>::err("大模型接口地址不是 https://（会按 " + where->scheme +
                               "://" + where->host +
                               " 明文发送），API Key 不能这样发往别的电脑：请改用 https:// 开头的地址"
                               "（只有本机地址可以用 http://）");
  }
  const std::string& model = req.image ? cfg.vision_model : cfg.model;

  Json user;
  if (req.image) {
    user = Json::array({Json{{"type", "image_url"}, {"image_url", {{"url", req.image->data_url}}}},
                        Json{{"type", "text"}, {"text", req.user}}});
  } else {
    user = req.user;
  }
  Json body = {
      {"model", model},
      {"messages", Json::array({Json{{"role", "system"}, {"content", req.system}},
                                Json{{"role", "user"}, {"content", std::move(user)}}})},
      {"max_tokens", req.max_tokens},
      {"temperature", temperature_json(req.temperature)},
      {"stream", false},
  };
  if (cfg.provider == "dashscope") body["enable_thinking"] = false;
  if (cfg.provider == "ark") body["thinking"] = {{"type", "disabled"}};

  HttpRequest hr;
  hr.method = "POST";
  hr.url = url;
  hr.headers = {{"Authorization", "Bearer " + cfg.api_key}, {"Content-Type", "application/json"}};
  hr.body = body.dump();
  hr.timeout_ms = left_of(req.timeout_ms, req.spent_ms);
  HttpResult sent = http.send(hr);
  if (!sent) {
    const HttpError& e = sent.error();
    if (e.kind == HttpErrorKind::Timeout) return Result<Answer>::err(timeout_text(req.timeout_ms));
    if (e.while_reading) return Result<Answer>::err("大模型的" + transfer_cause(e) + "，请再试一次", e.status);
    return Result<Answer>::err("连不上大模型接口（" + transfer_cause(e) + "）");
  }
  const HttpResponse& resp = sent.response();
  const std::string text = resp.text();
  // What the user hears: the status and its meaning, never the page or JSON
  // the server sent.
  if (resp.status < 200 || resp.status > 299)
    return Result<Answer>::err(status_failure("接口返回", resp.status, text, HttpPeer::Model).text, resp.status);
  const Json reply = parse_json_bounded(text);
  if (reply.is_discarded()) return Result<Answer>::err("接口返回的不是 JSON");

  const Json& choices = member(reply, "choices");
  const Json& first = choices.is_array() && !choices.empty() ? choices[0] : Json();
  const Json& content = member(member(first, "message"), "content");
  Answer a;
  if (content.is_string()) {
    a.text = content.get<std::string>();
  } else if (content.is_array()) {
    a.text = join_text_parts(content);
  }
  if (no_answer(a.text)) return Result<Answer>::err("大模型没有返回内容");
  a.model = model;
  return a;
}

Result<Answer> server_chat(const LlmRequest& req, Backend& backend) {
  Json body = {
      {"purpose", req.purpose}, {"game", req.game},           {"system", req.system},
      {"user", req.user},       {"maxTokens", req.max_tokens}, {"temperature", temperature_json(req.temperature)},
  };
  if (req.image) body["image"] = req.image->data_url;
  const uint64_t budget = req.timeout_ms + 5000;
  const uint64_t left = left_of(budget, req.spent_ms);
  auto r = server_call_json("/llm/chat", &body, left, backend, HttpMethod::Post, true);
  // The time-out names the whole wait, counted from the ask.
  if (!r && r.error() == server_timeout_text(left)) return Result<Answer>::err(server_timeout_text(budget));
  if (!r) return r.error_info();
  const Json& v = *r;
  Answer a;
  if (const Json& t = member(v, "text"); t.is_string()) a.text = t.get<std::string>();
  if (no_answer(a.text)) return Result<Answer>::err("大模型没有返回内容");
  const Json& m = member(v, "model");
  const std::string model = m.is_string() ? m.get<std::string>() : std::string();
  const Json& p = member(v, "provider");
  const std::string provider = p.is_string() ? p.get<std::string>() : std::string();
  a.model = provider.empty() ? model : provider + ":" + model;
  return a;
}

}  // namespace

std::string join_text_parts(const Json& parts) {
  std::string out;
  if (!parts.is_array()) return out;
  for (const auto& part : parts) {
    const Json& t = member(part, "text");
    if (t.is_string()) out += t.get_ref<const std::string&>();
  }
  return out;
}

Result<LlmReply> llm_chat(LlmRequest req, SettingsCell& settings, Backend& backend, HttpClient& http) {
  LlmConfig cfg;
  {
    std::lock_guard lock(settings.mu);
    cfg = settings.store.llm_config();
  }
  if (!cfg.ready) return Result<LlmReply>::err(no_model_text(cfg), kNoModelStatus);
  // Its time ran out before it could be sent (a slow picture, a long wait).
  if (req.spent_ms >= req.timeout_ms) return Result<LlmReply>::err(timeout_text(req.timeout_ms));
  const auto start = std::chrono::steady_clock::now();

  auto answer = cfg.direct ? direct_chat(req, cfg, http) : server_chat(req, backend);
  // 401: no login, or the key or device was refused; no model saw the request.
  if (!answer) return Result<LlmReply>::err(answer.error(), answer.status() == 401 ? kNoModelStatus : answer.status());

  LlmReply reply;
  reply.speech = to_speech_text(answer->text, kSpeechLimit);
  reply.text = std::move(answer->text);
  reply.model = std::move(answer->model);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  reply.ms = elapsed.count() > 0
                 ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())
                 : 0;
  reply.image_bytes = req.image ? req.image->jpeg_bytes : 0;
  return reply;
}

}  // namespace cv
