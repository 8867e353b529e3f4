// One chat completion for the companion: straight to an OpenAI-compatible
// provider with the user's key, or through the own server's /llm/chat. No
// state between calls, no retries, no log lines; failures are one text.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "engine/services.h"
#include "engine/settings_cell.h"
#include "net/backend.h"
#include "net/http_client.h"

namespace cv {

// Blocks until the answer, a failure or req.timeout_ms (server mode: plus
// 5 s for the server's own round trip), less the req.spent_ms already gone.
Result<LlmReply> llm_chat(LlmRequest req, SettingsCell& settings, Backend& backend, HttpClient& http);

// The text parts of a content array, in order, without separators.
std::string join_text_parts(const nlohmann::json& parts);

// The LlmClient the engine's tasks call.
class ChatClient : public LlmClient {
 public:
  ChatClient(std::shared_ptr<SettingsCell> settings, std::shared_ptr<Backend> backend,
             std::shared_ptr<HttpClient> http)
      : settings_(std::move(settings)), backend_(std::move(backend)), http_(std::move(http)) {}
  Result<LlmReply> chat(const LlmRequest& req) override { return llm_chat(req, *settings_, *backend_, *http_); }

 private:
  std::shared_ptr<SettingsCell> settings_;
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<HttpClient> http_;
};

}  // namespace cv
