/*
 * Runs one blocking libcurl exchange per send call and turns its end into a response or a
 * classified error. send checks the address and the route for secrets, borrows an easy handle from
 * a pool, sets its options, performs the transfer and gives the handle back reset. Meanwhile
 * libcurl calls on_header, on_write and on_xfer, which fill a Transfer on send's stack; its flags
 * later tell why a transfer stopped. The mutex guards only the list of idle handles, so transfers
 * of several threads run side by side. HttpResponse::text decodes the body only when asked.
 */
#include "net/http_client.h"

#include <curl/curl.h>
#include <iconv.h>

#include <cerrno>
#include <chrono>

#include "base/text.h"
#include "net/url_trust.h"

namespace cv {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && to_lower_ascii(a) == to_lower_ascii(b);
}

// curl_global_init is not thread-safe; do it once before the first handle.
bool curl_ready() {
  // A local static is initialised once even when threads race to it. A failure is remembered too,
  // and every later send then reports it.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// State of one transfer, alive only while send runs. The flags are needed because a body that is
// too large and a sink that says stop both end in the same libcurl write error.
struct Transfer {
  const HttpRequest* req = nullptr;
  HttpResponse resp;
  bool too_large = false;
  bool sink_stopped = false;
  bool got_status = false;
  uint64_t received = 0;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // The data is not null-terminated; its length is size * n. Returning any other number than that
  // makes libcurl abort the transfer.
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx reply's headers are dropped.
    t->resp.headers.clear();
    t->got_status = true;
    return len;
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->resp.headers.push_back(
        {std::string(line.substr(0, colon)), std::string(trim_ascii(line.substr(colon + 1)))});
  }
  return len;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->received += len;
  if (t->req->on_body) {
    // The chunk points into libcurl's buffer and is valid only during this call, so a sink that
    // needs the bytes later must copy them.
    if (!t->req->on_body(std::string_view(data, len))) {
      t->sink_stopped = true;
      return 0;
    }
    return len;
  }
  // Checked before appending, so the body never outgrows the limit. With a limit of 10 and 8 bytes
  // held, a chunk of 2 is taken and a chunk of 3 ends the transfer.
  if (t->resp.body.size() + len > t->req->max_body_bytes) {
    t->too_large = true;
    return 0;
  }
  t->resp.body.append(data, len);
  return len;
}

int on_xfer(void* user, curl_off_t dltotal, curl_off_t /*dlnow*/, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A non-zero return ends the transfer with CURLE_ABORTED_BY_CALLBACK, which send reports as
  // Cancelled. libcurl also calls this while no data arrives, so a stalled request can be
  // abandoned too.
  if (t->req->cancel && t->req->cancel->load(std::memory_order_relaxed)) return 1;
  if (t->req->on_progress) t->req->on_progress(t->received, dltotal > 0 ? static_cast<uint64_t>(dltotal) : 0);
  return 0;
}

std::string convert_to_utf8(const std::string& bytes, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  // A charset iconv does not know is treated as UTF-8.
  if (cd == reinterpret_cast<iconv_t>(-1)) return sanitize_utf8(bytes);
  std::string out;
  // A guess that is generous for common charsets: 100 bytes get room for 416. The 16 keep the
  // buffer from being empty, and the loop enlarges it when the guess falls short.
  out.resize(bytes.size() * 4 + 16);
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char* dst = out.data();
  size_t out_left = out.size();
  while (in_left > 0) {
    // iconv moves in, dst and both counters past what it converted even when it then fails, so the
    // next turn goes on from the exact spot.
    if (iconv(cd, &in, &in_left, &dst, &out_left) != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      // resize may move the buffer, so the write position is kept as an offset and dst is set anew
      // from it.
      const size_t used = static_cast<size_t>(dst - out.data());
      out.resize(out.size() * 2);
      dst = out.data() + used;
      out_left = out.size() - used;
      continue;
    }
    // A malformed or truncated sequence: one replacement character per byte.
    if (out_left < 3) {
      const size_t used = static_cast<size_t>(dst - out.data());
      out.resize(out.size() * 2);
      dst = out.data() + used;
      out_left = out.size() - used;
    }
    *dst++ = '\xEF';
    *dst++ = '\xBF';
    *dst++ = '\xBD';
    out_left -= 3;
    // Skips one input byte only and tries again from the next, so good text after a bad byte is
    // still converted.
    ++in;
    --in_left;
  }
  iconv_close(cd);
  out.resize(static_cast<size_t>(dst - out.data()));
  return sanitize_utf8(out);
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& h : headers) {
    if (iequals(h.name, name)) found = h.value;
  }
  return found;
}

std::string HttpResponse::charset() const {
  const auto ct = header("Content-Type");
  if (!ct) return {};
  // For text/html; Charset="GBK" the part up to the first semicolon is dropped, the name matches
  // in any letter case, the quotes come off and the result is gbk.
  std::string_view rest(*ct);
  while (true) {
    const size_t semi = rest.find(';');
    // Each turn drops the text through one semicolon, so the loop ends here once no parameter is
    // left.
    if (semi == std::string_view::npos) return {};
    rest.remove_prefix(semi + 1);
    std::string_view param = trim_ascii(rest.substr(0, rest.find(';')));
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (!iequals(trim_ascii(param.substr(0, eq)), "charset")) continue;
    std::string_view value = trim_ascii(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return to_lower_ascii(value);
  }
}

std::string HttpResponse::text() const {
  const std::string cs = charset();
  // ASCII is a subset of UTF-8, so these need no conversion, only the replacement of malformed
  // sequences.
  if (cs.empty() || cs == "utf-8" || cs == "utf8" || cs == "us-ascii") return sanitize_utf8(body);
  return convert_to_utf8(body, cs);
}

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options) : options_(std::move(options)) { (void)curl_ready(); }

HttpClient::~HttpClient() {
  // Frees only handles that lie idle. A handle lent to a running send is not in the list, so every
  // send must have returned before the client is destroyed.
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* HttpClient::take_handle() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      // Takes the handle returned last, whose connections are the likeliest to be still open.
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void HttpClient::give_back(void* handle) {
  // curl_easy_reset keeps the handle's live connections for the next request.
  curl_easy_reset(static_cast<CURL*>(handle));
  std::lock_guard lock(mu_);
  // The limit is on idle handles, not on requests at once: with a limit of 8, twelve parallel
  // sends each get a handle, and when they finish eight are kept and four are closed with their
  // connections.
  if (idle_.size() < options_.max_idle_handles) {
    idle_.push_back(handle);
    return;
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

HttpResult HttpClient::send(const HttpRequest& req) {
  if (!curl_ready()) return HttpError{HttpErrorKind::Failed, "HTTP 客户端初始化失败", false};
  // Read the address as the transfer will, before anything is sent.
  const auto where = read_url(req.url);
  // This and the route check return before a handle is taken, so they have nothing to give back.
  if (!where.ok()) {
    return HttpError{HttpErrorKind::Failed, "地址不能用：" + where.error(), false};
  }
  bool secret = req.carries_secret || where->credentials;
  for (const auto& hd : req.headers) secret = secret || iequals(hd.name, "Authorization");
  if (secret && !secure_route(*where)) {
    return HttpError{HttpErrorKind::Insecure,
                     "密钥和密码只经 https:// 发送，不加密的地址只能指向本机，" + where->host + " 不是本机", false};
  }

  CURL* h = static_cast<CURL*>(take_handle());
  if (!h) return HttpError{HttpErrorKind::Failed, "HTTP 客户端初始化失败", false};

  Transfer t;
  t.req = &req;
  // Starts out empty because libcurl does not fill it for every failure; an empty buffer later
  // selects the general text for the error code.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* headers = nullptr;
  bool has_content_type = false;
  bool bad_header = false;
  for (const auto& hd : req.headers) {
    // A name or value with a line break would smuggle further headers in.
    if (hd.name.empty() || hd.name.find_first_of(":\r\n") != std::string::npos ||
        hd.value.find_first_of("\r\n") != std::string::npos || hd.value.find('\0') != std::string::npos) {
      bad_header = true;
      break;
    }
    if (iequals(hd.name, "Content-Type")) has_content_type = true;
    // "Name;" is curl's way to send a header with an empty value.
    const std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
    // curl_slist_append copies the string, so line may go out of scope. The list itself must live
    // until the transfer ends.
    headers = curl_slist_append(headers, line.c_str());
  }
  if (bad_header) {
    curl_slist_free_all(headers);
    give_back(h);
    return HttpError{HttpErrorKind::Failed, "请求头里有不能用的字符", false};
  }
  // curl would add its own form type to a POST and ask for 100-continue
  // before large bodies; neither is wanted.
  if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
  // A name with a colon and nothing after it tells libcurl to leave out the header it would add by
  // itself.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // This machine is reached directly: a proxy from the environment would
  // carry a plain-http secret off it.
  if (where->loopback) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for its time-outs, which would not work with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout_ms));
  uint64_t bound = req.timeout_ms;
  // With a maximum of 500, a request for 15000 or for 0 (no bound) gets 500, and one for 200 keeps
  // 200.
  if (options_.max_timeout_ms > 0 && (bound == 0 || bound > options_.max_timeout_ms)) bound = options_.max_timeout_ms;
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(bound));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_xfer);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // libcurl calls on_xfer only when this is 0; otherwise neither cancel nor on_progress would
  // work.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  const std::string method = to_lower_ascii(req.method);
  if (method == "get") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "head") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so req.body must stay unchanged until the
    // transfer ends. The explicit size lets the body be empty or contain null bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // Changes only the word in the request line: a PUT is set up as a POST, body included, and
    // sent under its own name.
    if (method != "post") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  const auto start = std::chrono::steady_clock::now();
  const CURLcode rc = curl_easy_perform(h);
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  long status = 0;
  // Read before give_back, after which another thread may already be using the handle.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  // The error buffer and the callbacks point into this frame: unhook them.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  give_back(h);

  // Means that the exchange was completed, not that the server agreed: a 404 comes back as a
  // response too.
  if (rc == CURLE_OK) {
    t.resp.status = static_cast<int>(status);
    return std::move(t.resp);
  }

  HttpError e;
  e.code = static_cast<int>(rc);
  e.while_reading = t.got_status;
  if (t.got_status) e.status = static_cast<int>(status);
  e.cause = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  while (!e.cause.empty() && (e.cause.back() == '\n' || e.cause.back() == ' ')) e.cause.pop_back();
  // The flags are looked at before the code, because libcurl would only speak of a failed write
  // here.
  if (t.too_large) {
    e.kind = HttpErrorKind::TooLarge;
    e.cause = "回复超过 " + std::to_string(req.max_body_bytes) + " 字节";
  } else if (t.sink_stopped || rc == CURLE_ABORTED_BY_CALLBACK) {
    e.kind = HttpErrorKind::Cancelled;
    e.cause = "请求已取消";
  } else if (rc == CURLE_OPERATION_TIMEDOUT && bound > 0 && static_cast<uint64_t>(elapsed_ms) + 50 >= bound) {
    // Only the caller's own bound counts as its time-out; the connect
    // time-out striking earlier is a failure to connect.
    e.kind = HttpErrorKind::Timeout;
  } else {
    // With a bound of 60000 and a connect time-out of 20000, a dead host stops at about 20000;
    // 20050 is below 60000, so it lands here. With a bound of 15000, a stop at 14980 gives 15030
    // and counts as Timeout.
    e.kind = HttpErrorKind::Failed;
  }
  // Error texts may hold system messages in another encoding, and callers build user messages from
  // them.
  e.cause = sanitize_utf8(e.cause);
  return e;
}

}  // namespace cv
