/*
 * Turns a libcurl code, an HTTP status or an error body into short Chinese sentences, keeping
 * foreign wording apart for the log. A reply outside 2xx goes through status_failure, which joins
 * the meaning of the status with whatever server_message can extract from the body. A transfer
 * that broke goes through transfer_cause instead, where the client's own Chinese text can win over
 * the sentence for the code. The functions share no state, so they can be called in any order.
 */
#include "net/http_failure.h"

#include <curl/curl.h>

#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_util.h"
#include "base/text.h"

namespace cv {

namespace {

// A server's message longer than this is a page or a dump, not a sentence.
constexpr size_t kMaxMessageChars = 80;
// Fewer characters of a note than this say nothing; it is left out instead.
constexpr size_t kMinNoteChars = 4;

// Counts ideographs alone: Chinese punctuation such as "，" (U+FF0C), kana and Latin letters are
// all outside these ranges.
bool is_han(char32_t cp) {
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
         (cp >= 0x20000 && cp <= 0x2FA1F);
}

// White space runs become one blank; the ends are trimmed.
std::string squeeze_spaces(std::string_view s) {
  std::string out;
  bool blank = false;
  for (size_t i = 0; i < s.size();) {
    const char32_t cp = utf8_next(s, i);
    if (is_unicode_space(cp) || cp < 0x20) {
      // Only noted here and written before the next visible character, so blanks at either end
      // never reach the output: " a \n b " gives "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    utf8_append(out, cp);
  }
  return out;
}

std::string html_title(std::string_view body) {
  // ASCII lower-casing keeps every byte in place, so offsets found in the copy also hold in body.
  // A title not closed within the first 64 KiB counts as none.
  const std::string lower = to_lower_ascii(body.substr(0, 64 * 1024));
  const size_t open = lower.find("<title");
  if (open == std::string::npos) return {};
  const size_t start = lower.find('>', open);
  if (start == std::string::npos) return {};
  const size_t end = lower.find("</title", start);
  if (end == std::string::npos) return {};
  std::string t(body.substr(start + 1, end - start - 1));
  // The few entities a title carries; anything else stays as written.
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "}, {"&lt;", "<"}, {"&gt;", ">"}};
  for (const auto& [from, to] : kEntities) {
    // Goes on behind the replacement, so a fresh "&" is not matched again by the same entity. A
    // decoded "<" or ">" later makes server_message drop the whole title.
    for (size_t at = 0; (at = t.find(from, at)) != std::string::npos; at += to.size()) t.replace(at, from.size(), to);
  }
  return t;
}

// The pointer leads into v and is good only while v lives unchanged. Null covers a non-object, a
// missing key and a value that is not a string.
const Json* string_member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it != v.end() && it->is_string() ? &*it : nullptr;
}

// The nested error is asked first, then the top level. An error object without a text message
// falls through: {"error":{"code":5},"msg":"x"} gives "x".
std::string json_message(const Json& v) {
  if (!v.is_object()) return {};
  if (const auto err = v.find("error"); err != v.end()) {
    if (const Json* m = string_member(*err, "message")) return m->get<std::string>();
    if (err->is_string()) return err->get<std::string>();
  }
  if (const Json* m = string_member(v, "message")) return m->get<std::string>();
  if (const Json* m = string_member(v, "msg")) return m->get<std::string>();
  return {};
}

}  // namespace

// One Han character is enough, so a mostly English message naming one Chinese word passes too;
// empty text does not.
bool reads_as_chinese(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (is_han(utf8_next(text, i))) return true;
  }
  return false;
}

std::string transfer_cause(int curl_code, bool while_reading) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return "找不到这个服务器地址，请检查地址拼写和网络";
    case CURLE_COULDNT_CONNECT: return "连接被拒绝，地址或端口不对，或服务没有启动";
    // libcurl reports one code for both waits; only the flag tells a silent connect from a reply
    // that stalled halfway.
    case CURLE_OPERATION_TIMEDOUT: return while_reading ? "回复收到一半就停了，等太久没有下文" : "等太久没有连上";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return "服务器的安全证书验证不通过";
    case CURLE_SSL_CONNECT_ERROR: return "HTTPS 安全连接建立不了";
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return "地址的写法不对";
    case CURLE_GOT_NOTHING: return "服务器什么也没回就断开了";
    case CURLE_SEND_ERROR: return "发送请求时连接断了";
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR: return while_reading ? "回复没收完连接就断了" : "连接中途断了";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return while_reading ? "回复没收完连接就断了" : "服务器的回复格式不对";
    default: return while_reading ? "回复没收完连接就断了" : "网络出错";
  }
}

std::string transfer_cause(const HttpError& e) {
  // The client's own refusals are worded already.
  if (e.kind != HttpErrorKind::Failed && e.kind != HttpErrorKind::Timeout && reads_as_chinese(e.cause)) return e.cause;
  // Code 0 is CURLE_OK, so there is no libcurl error to put into words. Without this line the
  // client's own text would be lost to the default "网络出错".
  if (e.code == 0 && reads_as_chinese(e.cause)) return e.cause;
  return transfer_cause(e.code, e.while_reading);
}

// Exact codes are tested before the ranges, so 404 keeps its own sentence for each peer, while an
// unlisted one such as 418 gets the general refusal.
std::string status_meaning(int status, HttpPeer peer) {
  const bool redirect = status >= 300 && status <= 399;
  const bool failed = status >= 500;
  switch (peer) {
    case HttpPeer::Model:
      if (status == 401 || status == 403) return "API Key 不对或没有权限，请检查大模型设置里的 Key";
      if (status == 404) return "接口地址或模型名不对，请检查大模型设置";
      if (status == 429) return "请求太多或额度已用完，请稍后再试或查看账户额度";
      if (status == 400) return "请求被拒绝，可能是模型名或参数不对";
      if (status == 413) return "请求内容太大，服务器不收";
      if (failed) return "大模型服务出错了，请稍后再试";
      if (redirect) return "接口地址转到了别处，请填写最终的地址";
      return "请求没有被接受";
    case HttpPeer::OwnServer:
      if (status == 401) return "需要重新登录";
      if (status == 403) return "没有权限";
      if (status == 404) return "服务器上找不到，地址可能不对";
      if (status == 429) return "请求太多或今天的额度已用完";
      if (failed) return "服务器出错了，请稍后再试";
      if (redirect) return "服务器地址转到了别处，请填写最终的地址";
      return "请求没有被接受";
    case HttpPeer::Download:
      if (status == 404) return "下载地址上没有这个文件";
      if (status == 401 || status == 403) return "下载服务器拒绝了请求";
      if (status == 429) return "下载太频繁，请稍后再试";
      if (failed) return "下载服务器出错了，请稍后再试";
      return "下载请求没有被接受";
  }
  // Reached only by a peer value that has no case above.
  return "请求没有被接受";
}

std::string server_message(std::string_view body) {
  const std::string_view t = trim(body);
  std::string m;
  // Only an object is read as JSON. If it does not parse, json_message sees a non-object and
  // returns empty text.
  if (t.starts_with("{")) {
    m = json_message(parse_json_bounded(t));
  } else {
    m = html_title(t);
  }
  m = squeeze_spaces(sanitize_utf8(m));
  // Counts characters, not bytes, and drops rather than cuts: 80 pass, 81 give nothing.
  if (m.empty() || char_count(m) > kMaxMessageChars) return {};
  // Also drops a plain sentence with a placeholder in it, such as "model {name} not found".
  if (m.find_first_of("<>{}") != std::string::npos) return {};
  return m;
}

std::string with_optional_note(std::string head, std::string_view optional, size_t max_chars) {
  const size_t used = char_count(head);
  // The brackets take two characters.
  if (optional.empty() || used + 2 + kMinNoteChars > max_chars) return head;
  // The check above leaves at least 4 here, so the unsigned subtraction cannot wrap. With a head
  // of 30 and a limit of 70, room is 38: a note of 50 is cut to 37 plus "…", and the whole is
  // exactly 70.
  const size_t room = max_chars - used - 2;
  std::string note = char_count(optional) <= room ? std::string(optional) : take_chars(optional, room - 1) + "…";
  return head + "（" + note + "）";
}

FailureWords status_failure(std::string_view prefix, int status, std::string_view body, HttpPeer peer) {
  std::string head = std::string(prefix) + " " + std::to_string(status) + "：" + status_meaning(status, peer);
  const std::string own = server_message(body);
  FailureWords e;
  // Empty text does not read as Chinese, so a body without a usable message takes the other branch
  // and leaves detail empty.
  if (reads_as_chinese(own)) {
    e.text = with_optional_note(std::move(head), own, kFailureTextChars);
  } else {
    e.text = std::move(head);
    e.detail = own;
  }
  return e;
}

// Empty detail gives an empty string, so a caller can append the result without testing first.
std::string detail_tail(std::string_view detail) {
  return detail.empty() ? std::string() : "；原文：" + std::string(detail);
}

}  // namespace cv
