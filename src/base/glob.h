// Shell-style glob matching of whole names, used for the machine lists that admins may reach.
// Matching is case-sensitive and works on characters (UTF-8 decoded), not bytes.
#pragma once

#include <string_view>

namespace talvex::base {

// Whether `pattern` matches all of `name`. `*` matches any run of characters but "/", `?` one
// character but "/", `[...]` one character of a class (items are characters or ranges lo-hi, a
// leading `^` negates), `\c` the character c (also inside a class, where "-" and "]" need it). A
// malformed pattern matches nothing, wherever the fault lies in it.
bool globMatch(std::string_view pattern, std::string_view name);

}  // namespace talvex::base
