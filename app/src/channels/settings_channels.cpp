#include "channels/settings_channels.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "channels/channel_helpers.h"
#include "engine/jobs.h"
#include "engine/shared.h"
#include "net/account.h"
#include "net/provider_presets.h"
#include "packs/pack_store.h"
#include "shell/settings_patch.h"
#include "shell/setup.h"
#include "shell/shell.h"
#include "speech/tts.h"

namespace cv {

Result<Json> settings_get(ChannelCall& call) {
  Json view;
  std::string notice;
  {
    std::lock_guard<std::mutex> lock(call.shared->settings->mu);
    view = call.shared->settings->store.view();
    notice = call.shared->settings->store.load_notice();
  }
  view["providers"] = llm_provider_presets();
  // Shown on the home page: the settings in effect are not the stored ones.
  if (!notice.empty()) view["notice"] = std::move(notice);
  return view;
}

// Checked as a page's patch, then merged, saved and announced by the one
// patch path the shell uses too.
Result<Json> settings_set(ChannelCall& call) {
  const Json& patch = *std::get<PatchArgs>(call.input).patch;
  std::shared_ptr<App> app = call.shared->app;
  PatchEffects fx;
  if (app) {
    fx = shell_patch_effects(app, call.shared);
  } else {
    fx.send_engine = [s = call.shared](EngineMsg m) { return s->engine_tx.send(std::move(m)); };
  }
  return apply_page_settings_patch(*call.shared->settings, patch, fx);
}

void status_get_later(ChannelCall& call, ChannelReply reply) { engine_job_then(call.shared, status_job, reply); }

namespace {

Json diag_json(Shared& s, const ProcessUsage& usage, Json hs, Json state, uint64_t cards) {
  LlmConfig llm;
  {
    std::lock_guard<std::mutex> lock(s.settings->mu);
    llm = s.settings->store.llm_config();
  }
  Json server = s.backend ? server_status_json(*s.backend) : Json::object();
  std::string model;
  if (llm.direct) {
    model = llm.model;
  } else {
    const auto url = server.is_object() ? server.find("url") : server.end();
    model = "服务器（" + (url != server.end() && url->is_string() ? url->get<std::string>() : std::string()) + "）";
  }
  // One read, so the flag and the status never disagree.
  const NeuralStatus neural = s.tts ? s.tts->neural_status() : NeuralStatus::Failed;
  return Json{{"cpu", usage.cpu_percent},
              {"memMB", usage.mem_mb},
              {"hs", std::move(hs)},
              {"cards", cards},
              {"neural", neural == NeuralStatus::Ready},
              {"neuralStatus", neural_status_name(neural)},
              {"llmReady", llm.ready},
              {"llmModel", model},
              {"server", std::move(server)},
              {"packs", s.packs ? packs_state_json(*s.packs) : Json::object()},
              {"state", std::move(state)}};
}

}  // namespace

// Three jobs one after the other, each with its own wait; the first error
// is the answer.
void diag_get_later(ChannelCall& call, ChannelReply reply) {
  SharedRef s = call.shared;
  const ProcessUsage usage = process_usage(s->cpu_sample);
  engine_job_then(s, hs_status_job, answering_step(reply, [s, usage, reply](Result<Json> hs) {
    if (!hs) return reply(std::move(hs));
    engine_job_then(s, state_job, answering_step(reply, [s, usage, reply, hs = std::move(hs.value())](Result<Json> state) {
      if (!state) return reply(std::move(state));
      engine_job_then(s, cards_count_job,
                      answering_step(reply, [s, usage, reply, hs, state = std::move(state.value())](Result<uint64_t> cards) {
                        if (!cards) return reply(Result<Json>::err(cards.error()));
                        reply(diag_json(*s, usage, hs, state, cards.value()));
                      }));
    }));
  }));
}

Result<Json> log_get(ChannelCall& call) {
  Json out = Json::array();
  if (call.shared->log) {
    for (const std::string& line : call.shared->log->lines()) out.push_back(line);
  }
  return out;
}

std::string join_log_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

Result<Json> log_export(ChannelCall& call) {
  if (call.app == nullptr) return Result<Json>::err("没有窗口，无法打开对话框");
  const std::optional<std::filesystem::path> path = pick_export_path(*call.app, export_file_name(export_stamp()));
  if (!path) return Json{{"ok", false}};
  const std::string text = join_log_lines(call.shared->log ? call.shared->log->lines() : std::vector<std::string>{});
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) {
    const int err = errno;
    return Result<Json>::err(std::error_code(err ? err : EIO, std::generic_category()).message());
  }
  return Json{{"file", path->string()}, {"ok", true}};
}

}  // namespace cv
