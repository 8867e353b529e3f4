// The one call the drain makes into the speech service, declared here so the
// engine reaches it without including the service (speech/ sits above it).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace cv {

struct TtsState;

// Warms the cache: queues the text like synthesize and returns at once; the
// result, errors included, is dropped.
void prefetch_speech(const std::shared_ptr<TtsState>& state, std::string_view text, std::string_view voice,
                     double rate, uint8_t priority);

}  // namespace cv
