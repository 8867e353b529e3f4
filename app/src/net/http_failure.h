// A failed HTTP exchange told in Chinese: one sentence the user reads (the
// status kept, the cause said plainly), and the library's or the server's own
// words apart, for the end of the run log's line only. Every road that talks
// to a server (model, own server, packs, card data, voice models) words its
// failures here, so the card, the pages and the log say the same.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "net/http_client.h"

namespace cv {

// Who answered: the meaning of a status depends on it (a 401 from a model
// provider is a wrong key, from the own server a missing login).
enum class HttpPeer { Model, OwnServer, Download };

// The Chinese cause of a transfer that failed, from libcurl's code: refused,
// unknown host, certificate, cut short, time-out, ... `while_reading`: the
// reply had begun, so a broken connection cut its body short.
std::string transfer_cause(int curl_code, bool while_reading);

// The cause of a failed send: transfer_cause of its code, or the client's
// own Chinese text (too large, cancelled, bad header).
std::string transfer_cause(const HttpError& e);

// What a status outside 2xx means to the user, e.g. "API Key 不对或没有权限".
std::string status_meaning(int status, HttpPeer peer);

// The server's own short readable message in an error body: a JSON error's
// "error.message" (or "message", or "error" as a string), or an HTML page's
// <title>. Empty when there is none, or when it is long, holds markup or JSON.
std::string server_message(std::string_view body);

// True when the text holds a Han character: a message the user can read.
bool reads_as_chinese(std::string_view text);

// "head" + "（optional）", the optional part cut (at a character boundary,
// ended with "…") so the whole stays within max_chars; dropped when not even
// a few characters of it fit. The head is never cut.
std::string with_optional_note(std::string head, std::string_view optional, size_t max_chars);

// What the user reads, and the other side's own words behind it (libcurl's
// English, a server's English message), which only a log line may end with.
struct FailureWords {
  std::string text;
  std::string detail;
};

// The user's sentence for a reply outside 2xx: "{prefix} {status}：{meaning}",
// then the server's own message in brackets where it reads as Chinese. The
// server's other words (an English message, an HTML title) go to detail.
FailureWords status_failure(std::string_view prefix, int status, std::string_view body, HttpPeer peer);

// A log line's end: "；原文：" and the detail, or nothing.
std::string detail_tail(std::string_view detail);

// The longest failure text a caller puts after its own short prefix ("没问成："
// and the card's 90 characters; "AI 建议没拿到：" and the history's 80).
inline constexpr size_t kFailureTextChars = 70;

}  // namespace cv
