// The fixed description of the program that the shell needs before the first
// window exists: identity, page origin, content-security policy and which
// windows may use the shell's own page operations.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace cv {

struct AppConfig {
  std::string_view product_name = "Corvenna";
  std::string_view identifier = "com.corvenna.app";
  std::string_view version = "0.2.0";
  std::string_view description = "Corvenna · AI 游戏伴侣";
  std::string_view package_name = "corvenna";
  // Pages come from the compiled-in store under this scheme and host.
  std::string_view scheme = "corvenna";
  std::string_view host = "app";
  // Windows whose pages may listen to events and drag their window; every
  // other window gets none of the shell's own operations.
  std::array<std::string_view, 2> shell_windows = {"overlay", "settings"};
};

const AppConfig& app_config();

// The origin pages are served from: "corvenna://app".
std::string app_origin();
// A page's address under the origin: "overlay.html" -> "corvenna://app/overlay.html".
std::string app_page_url(std::string_view page);

// The policy every page is served under. `script_hashes` are the quoted
// 'sha256-...' sources of the shell's own injected scripts.
std::string content_security_policy(std::string_view script_hashes);

// The quoted CSP source of a script: 'sha256-' + Base64 of its SHA-256.
std::string csp_script_hash(std::string_view script);

bool window_may_use_shell(std::string_view label);

}  // namespace cv
