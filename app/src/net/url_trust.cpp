#include "net/url_trust.h"

#include <algorithm>

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstring>
#include <memory>

#include "base/text.h"

namespace cv {

namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct StrFree {
  void operator()(char* s) const { curl_free(s); }
};

bool has_part(CURLU* u, CURLUPart which) {
  char* raw = nullptr;
  const bool found = curl_url_get(u, which, &raw, 0) == CURLUE_OK && raw;
  curl_free(raw);
  return found;
}

std::string part(CURLU* u, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(u, which, &raw, 0) != CURLUE_OK || !raw) return {};
  std::unique_ptr<char, StrFree> held(raw);
  return std::string(raw);
}

// Curl has already turned 127.1, 0x7f000001 and the like into dotted quads
// and shortened IPv6 forms, so a strict reading of its host is enough.
bool loopback_host(const std::string& host) {
  if (to_lower_ascii(host) == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

Result<UrlReading> read_url(std::string_view url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return Result<UrlReading>::err("网络库初始化失败");
  // The flags a transfer parses CURLOPT_URL with: what it reads is where the
  // bytes go, whatever the text seems to say.
  const std::string text(url);
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Result<UrlReading>::err(curl_url_strerror(rc));
  UrlReading r;
  r.scheme = to_lower_ascii(part(u.get(), CURLUPART_SCHEME));
  r.host = part(u.get(), CURLUPART_HOST);
  r.loopback = loopback_host(r.host);
  r.credentials = has_part(u.get(), CURLUPART_USER) || has_part(u.get(), CURLUPART_PASSWORD);
  return r;
}

std::string url_without_password(std::string_view url) {
  const size_t scheme_end = url.find("://");
  const size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  // Everything up to the last "@" is user information, however a reader
  // splits it; everything after its first ":" counts as the password.
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::string_view user = authority.substr(0, std::min(authority.find(':'), at));
  std::string out(url.substr(0, start));
  if (!user.empty()) out.append(user).push_back('@');
  out.append(url.substr(start + at + 1));
  return out;
}

bool secure_route(const UrlReading& url) {
  return url.scheme == "https" || (url.scheme == "http" && url.loopback);
}

bool secure_route(std::string_view url) {
  const auto r = read_url(url);
  return r.ok() && secure_route(*r);
}

}  // namespace cv
