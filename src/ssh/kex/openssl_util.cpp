// Turns OpenSSL's thread-local error queue into a base::Error.
#include "ssh/kex/openssl_util.h"

#include <openssl/err.h>

namespace talvex::ssh::kex_detail {

base::Error opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return base::Error(fmt::format("ssh: {}", what));
  char reason[256];
  ERR_error_string_n(code, reason, sizeof reason);
  return base::Error(fmt::format("ssh: {}: {}", what, reason));
}

}  // namespace talvex::ssh::kex_detail
