// JSON string literals as our file and seed formats write them. The writers build their documents
// by hand, member by member, because the formats fix the member order and the layout; only the
// string escaping is shared, and it escapes exactly as Go's encoding/json does with HTML escaping
// on, so that documents written by other implementations of these formats compare byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace talvex::base {

// Appends `text` as a JSON string literal, quotes included: \" \\ \n \r \t; other control bytes
// as \u00xx; <, > and & as \u003c, \u003e, \u0026; U+2028 and U+2029 as \u2028 and \u2029; each
// byte of invalid UTF-8 as \ufffd. Everything else is kept as it is.
void appendJsonString(std::string& out, std::string_view text);

// The same, as a new string.
std::string jsonString(std::string_view text);

}  // namespace talvex::base
