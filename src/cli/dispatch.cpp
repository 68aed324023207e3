// Command dispatch (being built).
#include "cli/dispatch.h"

#include <cstdio>

namespace talvex::cli {

int run(int, char**) {
  std::fputs("talvex " TALVEX_VERSION "\n", stdout);
  return 0;
}

}  // namespace talvex::cli
