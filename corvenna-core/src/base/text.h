// UTF-8 text helpers shared by every module that counts, trims or folds text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cv {

// Decodes one code point at s[i], advancing i. Invalid bytes decode as
// U+FFFD and advance by one byte.
char32_t utf8_next(std::string_view s, size_t& i);
void utf8_append(std::string& out, char32_t cp);

bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD, as a lossy decoder would.
std::string sanitize_utf8(std::string_view s);
// The same, copying only when something must change.
void sanitize_utf8_in_place(std::string& s);

// The White_Space property of Unicode.
bool is_unicode_space(char32_t cp);
bool is_ascii_space(char c);  // blank, TAB, LF, VT, FF, CR

std::string_view trim(std::string_view s);        // Unicode white space
std::string_view trim_ascii(std::string_view s);  // ASCII white space only

size_t char_count(std::string_view s);   // code points
size_t utf16_length(std::string_view s); // UTF-16 code units
// The first n code points (the whole text when it is shorter).
std::string take_chars(std::string_view s, size_t n);

char32_t to_lower_cp(char32_t cp);
std::string to_lower(std::string_view s);        // Unicode simple lower-casing
std::string to_lower_ascii(std::string_view s);  // A-Z only

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view needle);

// Percent-encodes every byte but letters, digits and ! ' ( ) * - . _ ~; a
// segment that would read as "." or ".." has its dots encoded as well.
std::string encode_path_segment(std::string_view text);

}  // namespace cv
