/*
 * Builds the JSON table of model providers, one object per provider id, each holding a name, a
 * base URL, default text and vision models and the lists to pick from. The literals pass through
 * preset, which fixes the key names, and choices, which turns each list into an array of id and
 * label objects.
 */
#include "net/provider_presets.h"

#include <initializer_list>
#include <utility>

#include <nlohmann/json.hpp>

namespace cv {

namespace {

using Choices = std::initializer_list<std::pair<const char*, const char*>>;

nlohmann::json choices(Choices list) {
  // Starts as an array so that an empty list gives [] and not null; the order of the list is kept.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [id, label] : list) out.push_back({{"id", id}, {"label", label}});
  return out;
}

// Nothing checks that a default model is also in its list; keep the two in step when editing.
nlohmann::json preset(const char* name, const char* base_url, const char* model, const char* vision_model,
                      Choices models, Choices vision_models) {
  return {{"name", name},           {"baseURL", base_url},           {"model", model},
          {"visionModel", vision_model}, {"models", choices(models)}, {"visionModels", choices(vision_models)}};
}

}  // namespace

nlohmann::json llm_provider_presets() {
  // A default nlohmann object sorts its keys, so iteration runs from "ark" to "zhipu", not in the
  // order written below. The ids "dashscope" and "ark" are also what direct_chat compares
  // cfg.provider with. It appends "/chat/completions" to the base URL, so leave that part out
  // here.
  nlohmann::json p = nlohmann::json::object();
  // Models that serve both text and pictures, such as qwen3.8-max, must be entered in both lists.
  p["dashscope"] = preset("阿里云百炼（通义千问）", "https://dashscope.aliyuncs.com/compatible-mode/v1", "qwen-plus",
                          "qwen3-vl-plus",
                          {{"qwen-flash", "千问 Flash"},
                           {"qwen-plus", "千问 Plus"},
                           {"qwen-max", "千问 Max"},
                           {"qwen3.7-plus", "千问 3.7 Plus"},
                           {"qwen3.7-max", "千问 3.7 Max"},
                           {"qwen3.8-flash", "千问 3.8 Flash"},
                           {"qwen3.8-max", "千问 3.8 Max"}},
                          {{"qwen3-vl-plus", "千问 3 VL Plus"},
                           {"qwen-vl-plus", "千问 VL Plus"},
                           {"qwen3.7-plus", "千问 3.7 Plus"},
                           {"qwen3.8-flash", "千问 3.8 Flash"},
                           {"qwen3.8-max", "千问 3.8 Max"}});
  p["ark"] = preset("火山方舟（豆包）", "https://ark.cn-beijing.volces.com/api/v3", "doubao-seed-1-6-250615",
                    "doubao-seed-1-6-250615", {{"doubao-seed-1-6-250615", "豆包 Seed 1.6"}},
                    {{"doubao-seed-1-6-250615", "豆包 Seed 1.6"}});
  p["zhipu"] = preset("智谱（GLM）", "https://open.bigmodel.cn/api/paas/v4", "glm-4-plus", "glm-4v-plus",
                      {{"glm-4-flash", "GLM-4 Flash"}, {"glm-4-air", "GLM-4 Air"}, {"glm-4-plus", "GLM-4 Plus"}},
                      {{"glm-4v-flash", "GLM-4V Flash"}, {"glm-4v-plus", "GLM-4V Plus"}});
  p["openai"] = preset("OpenAI", "https://api.openai.com/v1", "gpt-4o-mini", "gpt-4o-mini",
                       {{"gpt-4o-mini", "GPT-4o mini"},
                        {"gpt-4o", "GPT-4o"},
                        {"gpt-4.1-mini", "GPT-4.1 mini"},
                        {"gpt-4.1", "GPT-4.1"}},
                       {{"gpt-4o-mini", "GPT-4o mini"},
                        {"gpt-4o", "GPT-4o"},
                        {"gpt-4.1-mini", "GPT-4.1 mini"},
                        {"gpt-4.1", "GPT-4.1"}});
  // Blank fields stay empty strings and the lists empty arrays, so this entry has the same shape
  // as the others.
  p["custom"] = preset("自定义（OpenAI 兼容接口）", "", "", "", {}, {});
  return p;
}

}  // namespace cv
