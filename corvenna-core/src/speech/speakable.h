// Turns a language model's answer into one short line that can be spoken
// and shown as a caption.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cv {

// The answer without control and bidi characters, reasoning blocks, code
// fences, mark-up, list markers and line breaks, at most `limit` characters (plus a closing "…" when cut
// inside a sentence).
std::string to_speech_text(std::string_view answer, size_t limit);

// The text with every block from `open` to the next `close` removed; an
// unclosed block stays.
std::string strip_blocks(std::string_view text, std::string_view open, std::string_view close);

// One line without its leading list marker. A mark that begins a number
// ("-5", "3.5倍", "3、5号") is part of the number, not a marker.
std::string next_speech_line(std::string_view line);

// Appends the pending white space to out, or one "，" when it held a line
// break, and empties it.
void flush_space(std::string& out, std::string& pending);

}  // namespace cv
