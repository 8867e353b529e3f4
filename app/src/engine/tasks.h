// Work the engine hands off: model requests, layout fetch and upload, frame
// captures, the drive scan and the pack store's change notice. Each piece
// holds its own reference to Shared and answers only by message.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "session/adapter_io.h"
#include "engine/shared.h"

namespace cv {

struct LlmRequest;

// The request as the client sends it: defaults 0.4 and 300 tokens.
LlmRequest build_llm_request(const LlmAsk& ask);

// Each ends in exactly one LlmDone, whatever fails on the way. The user's
// question runs on its own lane; its time-out counts from `started`.
void llm_task(LlmAsk ask, SharedRef shared,
              std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now());
// Ends in one Layout: the stored region, or none on any failure.
void fetch_layout_task(std::string game, std::string size, uint64_t request_id, SharedRef shared);
// Sends nothing; failures are dropped (the layout is already kept locally).
void upload_layout_task(std::string game, std::string size, HpBarRegion region, SharedRef shared);
// Thread bodies: each ends after sending one message.
void capture_thread(SharedRef shared, ScreenRect rect, uint32_t max_width, uint64_t capture_seq);
void hs_scan_thread(SharedRef shared);

// "/layouts/{game}/{size}", each part one percent-encoded path segment.
std::string layout_path(const std::string& game, const std::string& size);
nlohmann::json layout_upload_body(const HpBarRegion& region);

// The pack store's listener: "cv:packs" with the packs state, and, when the
// installed packs changed, the new list to the engine.
void packs_changed(const Shared& shared, bool changed, const std::function<nlohmann::json()>& packs_state);
std::function<void(bool)> make_packs_changed(SharedRef shared, std::function<nlohmann::json()> packs_state);

}  // namespace cv
