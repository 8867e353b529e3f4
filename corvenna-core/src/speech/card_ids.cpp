#include "speech/card_ids.h"

namespace cv {
namespace {

bool is_word_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Card ids: a set code in capitals, then digits, parts joined by "_".
// Without the underscores: two runs of digits (BG20HERO283), or a set code
// of the game's own (TB..., BG...) with digits.
bool card_id_like(std::string_view w) {
  if (w.size() < 4 || w[0] < 'A' || w[0] > 'Z') return false;
  size_t digit_runs = 0;
  bool in_digits = false;
  bool underscore = false;
  for (char c : w) {
    const bool digit = c >= '0' && c <= '9';
    if (digit && !in_digits) ++digit_runs;
    in_digits = digit;
    underscore = underscore || c == '_';
  }
  if (digit_runs == 0) return false;
  if (underscore || digit_runs >= 2) return true;
  return w.substr(0, 2) == "TB" || w.substr(0, 2) == "BG";
}

}  // namespace

std::string drop_card_ids(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (!is_word_byte(text[i])) {
      // A blank left doubled by a dropped word goes.
      if (!(text[i] == ' ' && (out.empty() || out.back() == ' '))) out += text[i];
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && is_word_byte(text[end])) ++end;
    const std::string_view word = text.substr(i, end - i);
    i = end;
    if (!card_id_like(word)) {
      out.append(word);
    } else if (!out.empty() && out.back() == ' ' && (i == text.size() || (!is_word_byte(text[i]) && text[i] != ' '))) {
      out.pop_back();  // no blank before the punctuation that followed it
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace cv
