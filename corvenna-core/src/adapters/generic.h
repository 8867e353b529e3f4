// The adapter for games without a log reader: it watches sampled frames of
// the game window for lasting scene changes, a still picture and a low health
// bar, and learns where the health bar is drawn.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "session/adapter_io.h"
#include "generic/frame.h"
#include "session/game_session.h"
#include "generic/generic_config.h"
#include "generic/layouts.h"
#include "packs/packs.h"
#include "base/result.h"
#include "settings/runtime_flags.h"
#include "session/tips.h"

namespace cv {

// What the companion lends the adapter for one call.
struct ObserveContext {
  const RuntimeFlags& flags;
  LayoutCache& layouts;
};

enum class LayoutState : uint8_t { None, Ok, Failed };
const char* layout_state_name(LayoutState s);

class GenericAdapter {
 public:
  static constexpr size_t kTimelineMax = 20;

  // `now` is the creation time; a session in front starts its front time.
  GenericAdapter(Session session, std::optional<Pack> pack, GenericConfig config, int64_t now);

  // One sampled frame: scene change, stuck, health reading, layout search.
  void observe(Frame frame, int64_t now, const ObserveContext& ctx, std::vector<AdapterAction>& out);
  void on_llm_reply(const LlmTask& task, const Result<LlmReply>& result, int64_t now, const ObserveContext& ctx,
                    std::vector<AdapterAction>& out);
  // The own server's answer to a FetchLayout made with `generation`.
  void on_layout_reply(uint64_t generation, const std::optional<HpBarRegion>& region, int64_t now,
                       const ObserveContext& ctx, std::vector<AdapterAction>& out);
  void on_session(Session session, int64_t now);
  // The model settings or the login changed: a layout search that failed for
  // want of a model starts again.
  void model_setup_changed();

  StatusLine status_line() const;
  nlohmann::json state_json(int64_t now) const;
  ChatPrompt ask_prompt(const std::string& question, int64_t now) const;
  // The recent situation in one line, for prompts and the UI state.
  std::string recent_summary(int64_t now) const;
  void note(int64_t at, std::string text);
  std::string game_name() const;
  std::string game_key() const;

  // Asks the language model for the bar unless it is not ready; the next
  // search pass waits two minutes either way.
  void request_layout(int64_t now, bool llm_ready, std::vector<AdapterAction>& out);
  // Checks a candidate against the latest frame and takes it when it passes.
  bool apply_layout(const HpBarRegion& region, std::string_view source, std::vector<AdapterAction>& out);

  Session session;
  std::optional<int64_t> last_sample_at;  // written by the companion
  std::optional<int64_t> hp_pct;
  std::optional<int64_t> last_hp_tip_at;
  std::optional<int64_t> last_scene_ask_at;
  std::optional<int64_t> last_stuck_tip_at;
  std::optional<int64_t> front_since;
  std::deque<std::pair<int64_t, std::string>> timeline;  // oldest first
  std::deque<double> hp_readings;                         // the last 3 fills
  std::deque<std::pair<int64_t, int64_t>> hp_history;     // (time, percent)
  std::vector<int64_t> scene_ask_times;
  std::optional<Pack> pack;
  std::optional<std::vector<uint8_t>> previous_grid;
  std::optional<std::vector<uint8_t>> reference_grid;
  std::optional<std::string> reference_hash;
  std::optional<Frame> last_frame;
  GenericConfig config;
  std::optional<HpBarRegion> layout;
  uint64_t tip_count = 0;
  int64_t last_change_at = 0;
  int64_t next_layout_try_at = 0;
  uint64_t layout_generation = 0;
  uint32_t layout_attempts = 0;
  bool hp_armed = true;
  bool layout_search_pending = false;
  bool layout_awaits_model = false;  // the last question reached no model
  LayoutState layout_state = LayoutState::None;
  uint32_t scene_confirm_count = 0;

 private:
  const Pack* pack_ptr() const { return pack ? &*pack : nullptr; }
  std::optional<std::string> size_text() const;
  void scene_rule(const std::vector<uint8_t>& grid, int64_t now, const ObserveContext& ctx,
                  std::vector<AdapterAction>& out);
  bool scene_question_allowed(int64_t now, const ObserveContext& ctx);
  void stuck_rule(const Frame& frame, int64_t now, const ObserveContext& ctx, std::vector<AdapterAction>& out);
  void read_health(const Frame& frame, int64_t now, const ObserveContext& ctx, std::vector<AdapterAction>& out);
  void search_layout(int64_t now, const ObserveContext& ctx, std::vector<AdapterAction>& out);
  void on_layout_answer(const LlmTaskGenericLayout& task, const Result<LlmReply>& result, int64_t now,
                        const ObserveContext& ctx, std::vector<AdapterAction>& out);
};

}  // namespace cv
