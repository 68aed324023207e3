// Command dispatch: the sub-command table, the usage and version words, and the mapping of results
// to exit statuses (0 success or help, 1 a failed sub-command, 2 usage and option errors).
#include "cli/dispatch.h"

#include <cstdio>
#include <map>
#include <string>

#include "base/quote.h"
#include "cli/commands.h"
#include "cli/usage.h"

namespace talvex::cli {

namespace {

using Command = base::Result<void> (*)(const Arguments&);

const std::map<std::string, Command, std::less<>>& commandTable() {
  static const std::map<std::string, Command, std::less<>> table = {
      {"server", cmdServer},         {"keygen", cmdKeygen},   {"show-host-key", cmdShowHostKey},
      {"add-client", cmdAddClient},  {"add-admin", cmdAddAdmin}, {"enroll", cmdEnroll},
      {"client", cmdClient},
  };
  return table;
}

void write(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

int run(int argc, char** argv) {
  if (argc < 2) {
    write(stderr, usageText());
    return 2;
  }
  const std::string word = argv[1];
  if (word == "-h" || word == "help" || word == "--help") {
    write(stdout, usageText());
    return 0;
  }
  if (word == "version") {
    write(stdout, std::string(kVersion) + "\n");
    return 0;
  }
  auto command = commandTable().find(word);
  if (command == commandTable().end()) {
    write(stderr, "unknown command " + base::quote(word) + "\n\n" + usageText());
    return 2;
  }
  Arguments args(argv + 2, argv + argc);
  auto result = command->second(args);
  std::fflush(stdout);
  if (!result) {
    write(stderr, "error: " + result.error().message() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace talvex::cli
