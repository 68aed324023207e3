// Fuzzes the configuration file reader: each input becomes the contents of one in-memory file (made
// once per process with memfd_create and rewritten per input), which config::Load reads by path as
// it reads /etc/talvex/config.json. A file that loads must have every required field.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config.h"
#include "fuzz_support.h"

using namespace talvex;

namespace {

struct ConfigFile {
  int fd;
  std::string path;
};

const ConfigFile& configFile() {
  static const ConfigFile file = [] {
    int fd = memfd_create("talvex-fuzz-config", 0);
    fuzz::check(fd >= 0, "memfd_create");
    return ConfigFile{fd, "/proc/self/fd/" + std::to_string(fd)};
  }();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ConfigFile& file = configFile();
  fuzz::check(ftruncate(file.fd, 0) == 0, "truncating the config file");
  fuzz::check(pwrite(file.fd, data, size, 0) == static_cast<ssize_t>(size), "writing the config file");
  auto config = config::Load(file.path);
  if (!config) return 0;
  fuzz::check(!config->Name.empty() && !config->Server.empty() && !config->ServerHostKey.empty() &&
                  !config->KeyPath.empty() && !config->Target.empty(),
              "a config loaded without a required field");
  return 0;
}
