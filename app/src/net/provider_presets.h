// The OpenAI-compatible providers the settings page offers for direct mode:
// display name, base URL, default models and the models to choose from.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace cv {

// Fixed data, built afresh on each call; keyed by provider id.
nlohmann::json llm_provider_presets();

}  // namespace cv
