// Go-style %q quoting for messages and logs: a text in double quotes in which quotes, backslashes,
// control characters, invalid UTF-8 and non-printable characters are escaped, so that a name
// supplied by a peer can never forge a log line or hide itself.
#pragma once

#include <string>
#include <string_view>

namespace talvex::base {

// The text in double quotes with Go's strconv.Quote escapes: \a \b \f \n \r \t \v \\ \", \x.. for
// other ASCII control bytes and for each byte of invalid UTF-8, \u.... or \U........ for other
// non-printable characters; printable characters are kept as UTF-8.
std::string quote(std::string_view text);

// Whether Go's unicode.IsPrint would call `rune` printable. Approximation: the non-printable set is
// the controls, the spaces other than U+0020, the format characters, surrogates, private use,
// noncharacters and the wholly unassigned planes 4 to 13 and plane 14 outside its variation
// selectors; scattered unassigned code points in planes 0 to 3 count as printable.
bool isPrintable(char32_t rune);

}  // namespace talvex::base
