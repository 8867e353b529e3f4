#include "engine/tasks.h"

#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "base/text.h"
#include "engine/loop_guard.h"
#include "engine/runtime.h"
#include "engine/services.h"
#include "generic/layouts.h"
#include "hearthstone/hs_locator.h"

namespace cv {

namespace {

constexpr uint64_t kLayoutTimeoutMs = 8000;

enum class Lane { Network, Question };

// Where requests go: the runtime's network pool (the user's question: its
// own lane), or a thread of their own when no runtime is plugged in.
void run_network_work(const Shared& shared, std::function<void()> work, Lane lane = Lane::Network) {
  if (shared.runtime) {
    if (lane == Lane::Question)
      shared.runtime->spawn_question(std::move(work));
    else
      shared.runtime->spawn_network(std::move(work));
    return;
  }
  try {
    std::thread(std::move(work)).detach();
  } catch (...) {
  }
}

std::string what_of(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "";
  }
}

// Sends LlmDone once: with the result, or, should the task be dropped or
// fail before it had one, with an error.
class LlmDoneOnce {
 public:
  LlmDoneOnce(EngineSender tx, uint64_t id) : tx_(std::move(tx)), id_(id) {}
  LlmDoneOnce(const LlmDoneOnce&) = delete;
  LlmDoneOnce& operator=(const LlmDoneOnce&) = delete;
  ~LlmDoneOnce() {
    if (!sent_) send(Result<LlmReply>::err(Runtime::task_failure_text("")));
  }
  void send(Result<LlmReply> r) {
    if (sent_) return;
    sent_ = true;
    tx_.send(engine_msg::LlmDone{id_, std::move(r)});
  }

 private:
  EngineSender tx_;
  uint64_t id_;
  bool sent_ = false;
};

Result<LlmReply> run_llm(const LlmAsk& ask, const Shared& shared, std::chrono::steady_clock::time_point started) {
  std::optional<CapturedImage> image;
  if (ask.capture) {
    Result<CapturedImage> shot = Result<CapturedImage>::err("截图失败");
    if (shared.capture) {
      try {
        // Only the user's own question may widen a failed window grab to the
        // whole monitor; unasked pictures stay on the game window.
        shot = shared.capture->capture_for_task(*ask.capture, ask.purpose == "ask");
      } catch (...) {
        return Result<LlmReply>::err(Runtime::task_failure_text(what_of(std::current_exception())));
      }
    }
    if (!shot) return Result<LlmReply>::err(shot.error());
    image = std::move(shot).value();
  }
  LlmRequest req = build_llm_request(ask);
  // The time-out counts from the ask (the key press), not from the send:
  // the picture and any wait before this took their share of it.
  const auto spent = std::chrono::steady_clock::now() - started;
  if (spent > std::chrono::steady_clock::duration::zero())
    req.spent_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count());
  const uint64_t jpeg = image ? image->jpeg_bytes : 0;
  req.image = std::move(image);
  if (!shared.llm) {
    LlmConfig cfg;
    if (shared.settings) {
      std::lock_guard lock(shared.settings->mu);
      cfg = shared.settings->store.llm_config();
    }
    return Result<LlmReply>::err(no_model_text(cfg), kNoModelStatus);
  }
  Result<LlmReply> r = shared.llm->chat(req);
  if (r) r->image_bytes = jpeg;
  return r;
}

}  // namespace

LlmRequest build_llm_request(const LlmAsk& ask) {
  LlmRequest req;
  req.purpose = ask.purpose;
  req.game = ask.game;
  req.system = ask.prompt.system;
  req.user = ask.prompt.user;
  req.temperature = ask.prompt.temperature.value_or(0.4);
  req.max_tokens = ask.prompt.max_tokens.value_or(300);
  req.timeout_ms = ask.timeout_ms;
  return req;
}

void llm_task(LlmAsk ask, SharedRef shared, std::chrono::steady_clock::time_point started) {
  const Shared& s = *shared;
  auto done = std::make_shared<LlmDoneOnce>(s.engine_tx, ask.request_id);
  const Lane lane = std::holds_alternative<LlmTaskQuestion>(ask.task) ? Lane::Question : Lane::Network;
  run_network_work(
      s,
      [ask = std::move(ask), shared = std::move(shared), done, started]() mutable {
        try {
          done->send(run_llm(ask, *shared, started));
        } catch (...) {
          done->send(Result<LlmReply>::err(Runtime::task_failure_text(what_of(std::current_exception()))));
        }
      },
      lane);
}

std::string layout_path(const std::string& game, const std::string& size) {
  return "/layouts/" + encode_path_segment(game.empty() ? "unknown" : game) + "/" + encode_path_segment(size);
}

nlohmann::json layout_upload_body(const HpBarRegion& region) {
  nlohmann::json body = nlohmann::json::object();
  body["layout"]["hp_bar"] = hp_bar_to_json(region);
  return body;
}

void fetch_layout_task(std::string game, std::string size, uint64_t request_id, SharedRef shared) {
  const Shared& s = *shared;
  run_network_work(s, [game = std::move(game), size = std::move(size), request_id, shared = std::move(shared)] {
    std::optional<HpBarRegion> region;
    try {
      if (shared->server) {
        auto r = shared->server->call_json(HttpMethod::Get, layout_path(game, size), nullptr, kLayoutTimeoutMs, true);
        // Every failure, a 404 included, reads as "nothing stored".
        if (r && r->is_object()) {
          const auto it = r->find("layout");
          if (it != r->end() && !it->is_null()) region = HpBarRegion::from_json(*it);
        }
      }
    } catch (...) {
      region.reset();
    }
    shared->engine_tx.send(engine_msg::Layout{request_id, region});
  });
}

void upload_layout_task(std::string game, std::string size, HpBarRegion region, SharedRef shared) {
  const Shared& s = *shared;
  run_network_work(s, [game = std::move(game), size = std::move(size), region, shared = std::move(shared)] {
    if (!shared->server) return;
    try {
      const nlohmann::json body = layout_upload_body(region);
      (void)shared->server->call_json(HttpMethod::Put, layout_path(game, size), &body, kLayoutTimeoutMs, true);
    } catch (...) {
    }
  });
}

namespace {

// Grabs run on threads of their own, one a capture, and captures come again
// and again while a game is on: one guard for all of them keeps a grab that
// throws every time to one line. A new log (another program state) starts
// with a fresh guard.
struct CaptureFaults {
  std::mutex mu;
  std::weak_ptr<Logger> log_of;
  std::optional<LoopGuard> guard;
};

CaptureFaults& capture_faults() {
  static CaptureFaults* faults = new CaptureFaults();  // never destroyed: detached threads use it
  return *faults;
}

}  // namespace

void capture_thread(SharedRef shared, ScreenRect rect, uint32_t max_width, uint64_t capture_seq) {
  std::optional<Frame> frame;
  std::exception_ptr failed;
  try {
    if (shared->capture) frame = shared->capture->grab_screen_rect(rect, max_width);
  } catch (...) {
    frame.reset();
    failed = std::current_exception();
  }
  {
    // The guard's turn replays the grab's outcome: a throw is reported (once
    // a streak), a good grab ends the streak.
    CaptureFaults& faults = capture_faults();
    std::lock_guard<std::mutex> lock(faults.mu);
    if (!faults.guard || faults.log_of.lock() != shared->log) {
      faults.guard.emplace("截图线程", LoopGuard::Log{});
      faults.log_of = shared->log;
    }
    faults.guard->run(
        [&] {
          if (failed) std::rethrow_exception(failed);
        },
        [&shared](std::string line) { shared->log_line(std::move(line)); });
  }
  shared->engine_tx.send(engine_msg::Frame{std::move(frame), capture_seq});
}

void hs_scan_thread(SharedRef shared) {
  std::optional<std::filesystem::path> dir;
  try {
    dir = scan_drives_for_install();
  } catch (const std::exception& e) {
    dir.reset();
    shared->log_line(std::string("找炉石目录出错：") + e.what());
  } catch (...) {
    dir.reset();
    shared->log_line("找炉石目录出错");
  }
  shared->engine_tx.send(engine_msg::HsInstall{std::move(dir)});
}

void packs_changed(const Shared& shared, bool changed, const std::function<nlohmann::json()>& packs_state) {
  if (packs_state) (void)shared.emit("cv:packs", dump_json(packs_state()));
  if (changed) shared.engine_tx.send(engine_msg::Packs{shared.installed_packs()});
}

std::function<void(bool)> make_packs_changed(SharedRef shared, std::function<nlohmann::json()> packs_state) {
  // Weak: the pack store that keeps this listener is itself held by Shared.
  return [weak = std::weak_ptr<Shared>(shared), packs_state = std::move(packs_state)](bool changed) {
    if (auto s = weak.lock()) packs_changed(*s, changed, packs_state);
  };
}

}  // namespace cv
