/*
 * Answers the calls on settings, status, diagnostics and the run log. Settings are copied out
 * under their mutex and worked on after it is released, while changes go through the page patch
 * path. Diagnostics collects three engine answers in turn and joins them with what the settings,
 * backend, speech and packs report. The log export keeps the errno of the step that failed, so
 * that the user can be told a reason.
 */
#include "channels/settings_channels.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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
    // View and notice are taken under one lock, so they describe the same state of the store.
    std::lock_guard<std::mutex> lock(call.shared->settings->mu);
    view = call.shared->settings->store.view();
    notice = call.shared->settings->store.load_notice();
  }
  // Added to the copy only; the presets do not become part of the stored settings.
  view["providers"] = llm_provider_presets();
  // Shown on the home page: the settings in effect are not the stored ones.
  if (!notice.empty()) view["notice"] = std::move(notice);
  return view;
}

// Checked as a page's patch, then merged, saved and announced by the one
// patch path the shell uses too.
Result<Json> settings_set(ChannelCall& call) {
  const Json& patch = *std::get<PatchArgs>(call.input).patch;
  // This copy of the pointer keeps the App alive while the patch is applied.
  std::shared_ptr<App> app = call.shared->app;
  PatchEffects fx;
  if (app) {
    fx = shell_patch_effects(app, call.shared);
  } else {
    // Without a shell only the engine is told; the other effects keep their defaults.
    fx.send_engine = [s = call.shared](EngineMsg m) { return s->engine_tx.send(std::move(m)); };
  }
  return apply_page_settings_patch(*call.shared->settings, patch, fx);
}

void status_get_later(ChannelCall& call, ChannelReply reply) { engine_job_then(call.shared, status_job, reply); }

// The answer is null whether or not the job succeeded, so the page learns nothing of a failure
// here.
void tip_skipped_later(ChannelCall& call, ChannelReply reply) {
  TipSkipArgs skip = std::get<TipSkipArgs>(call.input);
  engine_job_then(
      call.shared, [skip = std::move(skip)](Engine& e) { tip_skipped_job(e, skip.id, skip.reason); },
      answering_step(reply, [reply](Status) { reply(Result<Json>(Json(nullptr))); }));
}

namespace {

// Why the own server cannot answer the model now, or empty: it needs an
// enrolled device or a login to enrol one, and a server that answers.
std::string own_server_issue(bool has_account, const Json& server) {
  if (!has_account) return "需要先登录";
  // Only an explicit false counts as a failure; a missing "ok" means nothing is known yet and
  // raises no issue. With an account, {"ok":false,"error":"x"} gives "x", {"ok":false} the general
  // text, and {} an empty string.
  const auto ok = server.find("ok");
  if (ok == server.end() || *ok != false) return "";
  const auto error = server.find("error");
  return error != server.end() && error->is_string() && !error->get<std::string>().empty() ? error->get<std::string>()
                                                                                            : "连不上服务器";
}

// Builds the whole answer from the engine's three results and the shared parts. The backend,
// speech and pack store may each be absent; their members then fall back to an empty object or a
// failed status.
Json diag_json(Shared& s, const ProcessUsage& usage, Json hs, Json state, uint64_t cards) {
  LlmConfig llm;
  bool has_account = false;
  {
    // Held only for the copies; the backend, speech and packs are asked after it is released, so
    // settings calls need not wait for them.
    std::lock_guard<std::mutex> lock(s.settings->mu);
    llm = s.settings->store.llm_config();
    has_account = !s.settings->store.device_token().empty() || s.settings->store.is_logged_in();
  }
  Json server = s.backend ? server_status_json(*s.backend) : Json::object();
  std::string model;
  std::string issue;
  if (llm.direct) {
    model = llm.model;
    if (llm.key_unreadable) issue = kUnreadableKeyText;
  } else {
    // A missing or non-string url leaves the brackets of the model label empty.
    const auto url = server.is_object() ? server.find("url") : server.end();
    model = "服务器（" + (url != server.end() && url->is_string() ? url->get<std::string>() : std::string()) + "）";
    // Looked for only when the configuration is ready. Otherwise llmReady is false while llmIssue
    // stays null.
    if (llm.ready && server.is_object()) issue = own_server_issue(has_account, server);
  }
  // One read, so the flag and the status never disagree.
  const NeuralStatus neural = s.tts ? s.tts->neural_status() : NeuralStatus::Failed;
  // A reason is read only for a real failure; with no speech object the status is Failed but
  // neuralReason is null.
  const std::string neural_why = s.tts && neural == NeuralStatus::Failed ? s.tts->neural_failure() : std::string();
  return Json{{"cpu", usage.cpu_percent},
              {"memMB", usage.mem_mb},
              {"hs", std::move(hs)},
              {"cards", cards},
              {"neural", neural == NeuralStatus::Ready},
              {"neuralStatus", neural_status_name(neural)},
              {"neuralReason", neural_why.empty() ? Json(nullptr) : Json(neural_why)},
              {"llmReady", llm.ready && issue.empty()},
              {"llmModel", model},
              {"llmIssue", issue.empty() ? Json(nullptr) : Json(issue)},
              {"server", std::move(server)},
              {"packs", s.packs ? packs_state_json(*s.packs) : Json::object()},
              {"state", std::move(state)}};
}

}  // namespace

// Three jobs one after the other, each with its own wait; the first error
// is the answer.
void diag_get_later(ChannelCall& call, ChannelReply reply) {
  SharedRef s = call.shared;
  // Sampled once, before the first job, and carried by value through the steps.
  const ProcessUsage usage = process_usage(s->cpu_sample);
  engine_job_then(s, hs_status_job, answering_step(reply, [s, usage, reply](Result<Json> hs) {
    if (!hs) return reply(std::move(hs));
    engine_job_then(s, state_job, answering_step(reply, [s, usage, reply, hs = std::move(hs.value())](Result<Json> state) {
      if (!state) return reply(std::move(state));
      engine_job_then(s, cards_count_job,
                      answering_step(reply, [s, usage, reply, hs, state = std::move(state.value())](Result<uint64_t> cards) {
                        if (!cards) return reply(Result<Json>::err(cards.error()));
                        // The captures are const inside this lambda, so hs and state are copied
                        // into the parameters, not moved.
                        reply(diag_json(*s, usage, hs, state, cards.value()));
                      }));
    }));
  }));
}

Result<Json> log_get(ChannelCall& call) {
  Json out = Json::array();
  // Without a log the page gets an empty array, not an error.
  if (call.shared->log) {
    for (const std::string& line : call.shared->log->lines()) out.push_back(line);
  }
  return out;
}

std::string join_log_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The separator goes before each line but the first: "a" and "b" give "a\nb" with no feed at
    // the end, and an empty list gives an empty string.
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

namespace {

// The reason a user can act on, with the system's own words after it.
std::string export_error_text(int err, const std::filesystem::path& path) {
  const std::string sys = std::generic_category().message(err);
  const char* why = "写入失败";
  switch (err) {
    case EACCES:
    case EPERM: why = "没有权限写入这个位置"; break;
    case EROFS: why = "这个位置只读"; break;
    case ENOSPC:
    case EDQUOT: why = "磁盘空间不够"; break;
    case ENOENT:
    case ENOTDIR: {
      // Some folders (/proc, a mount that takes no new files) exist but
      // refuse a new file with the same error.
      std::error_code ec;
      // The error_code overload keeps this check from throwing. If the parent exists the place
      // refuses new files; if it is missing, or is a plain file, the folder is reported as absent.
      why = std::filesystem::is_directory(path.parent_path(), ec) ? "这个位置不能新建文件" : "文件夹不存在";
      break;
    }
    case EISDIR: why = "选中的是一个文件夹"; break;
    default: break;
  }
  return std::string(why) + "（" + sys + "）";
}

// 0, or the errno of the first step that failed.
int write_whole_file(const std::filesystem::path& path, const std::string& text) {
  // Creates the file or empties an existing one; the umask narrows the 0644 mode, and O_CLOEXEC
  // keeps the descriptor out of programs started meanwhile.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  size_t done = 0;
  // write may take fewer bytes than asked. Of 10000 bytes with 4096 taken, the next turn asks for
  // 5904 from offset 4096. An empty text skips the loop and leaves an empty file.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // Interrupted before a byte was written: done is unchanged, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return err;
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  return ::close(fd) != 0 ? errno : 0;
}

}  // namespace

Result<Json> log_export(ChannelCall& call) {
  if (call.app == nullptr) return Result<Json>::err("没有窗口，无法打开对话框");
  const std::optional<std::filesystem::path> path = pick_export_path(*call.app, export_file_name(export_stamp()));
  // A cancelled dialog is a normal answer with ok false and no file.
  if (!path) return Json{{"ok", false}};
  // Read after the dialog has closed, so lines logged while it was open are included.
  const std::string text = join_log_lines(call.shared->log ? call.shared->log->lines() : std::vector<std::string>{});
  return write_exported_log(*path, text);
}

Result<Json> write_exported_log(const std::filesystem::path& path, const std::string& text) {
  if (const int err = write_whole_file(path, text)) return Result<Json>::err(export_error_text(err, path));
  return Json{{"file", path.string()}, {"ok", true}};
}

}  // namespace cv
