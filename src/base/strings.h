// Small text helpers the standard library lacks: Unicode-aware trimming as Go's
// strings.TrimSpace, ASCII case mapping that ignores the locale, and splitting at a separator.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talvex::base {

// Whether `rune` is white space by Go's unicode.IsSpace: "\t\n\v\f\r ", U+0085, U+00A0 and the
// Unicode space separators (U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isSpace(char32_t rune);

// `text` without leading and trailing white space (isSpace); invalid UTF-8 is not space.
std::string trimSpace(std::string_view text);

// Only A-Z and a-z change; every other byte, UTF-8 included, is kept.
std::string toLowerAscii(std::string_view text);
std::string toUpperAscii(std::string_view text);

// The pieces between occurrences of `sep` (Go's strings.Split): "a,,b" gives "a", "", "b"; an
// empty text gives one empty piece; an empty `sep` splits after each UTF-8 character.
std::vector<std::string> split(std::string_view text, std::string_view sep);

}  // namespace talvex::base
