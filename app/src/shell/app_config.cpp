#include "shell/app_config.h"

#include <algorithm>

#include "base/crypto.h"

namespace cv {

const AppConfig& app_config() {
  static const AppConfig config;
  return config;
}

std::string app_origin() {
  const AppConfig& c = app_config();
  return std::string(c.scheme) + "://" + std::string(c.host);
}

std::string app_page_url(std::string_view page) {
  std::string url = app_origin();
  if (page.empty() || page.front() != '/') url += '/';
  url += page;
  return url;
}

std::string content_security_policy(std::string_view script_hashes) {
  std::string script_src = "script-src 'self'";
  if (!script_hashes.empty()) {
    script_src += ' ';
    script_src += script_hashes;
  }
  // The bridge talks through script message handlers, not the network, so
  // "ipc:" (a scheme nothing here serves) is all connect-src names: pages
  // reach no address at all.
  return "default-src 'self'; " + script_src +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; media-src 'self' data: blob:; connect-src ipc:";
}

std::string csp_script_hash(std::string_view script) {
  const Digest d = sha256(script);
  return "'sha256-" + base64_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())) + "'";
}

bool window_may_use_shell(std::string_view label) {
  const auto& w = app_config().shell_windows;
  return std::find(w.begin(), w.end(), label) != w.end();
}

}  // namespace cv
