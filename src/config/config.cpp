// Reading and writing the machine's configuration file. The writer lays the document out by hand
// so that the file looks the same whoever wrote it: five members in a fixed order, each on its own
// line, always present even when empty.
#include "config/config.h"

#include <array>
#include <utility>

#include "base/files.h"
#include "base/json_members.h"
#include "base/json_text.h"

namespace talvex::config {

namespace {

// The members in file order with the field each one holds; `config` may be const or not.
auto members(auto& config) {
  using Field = decltype(&config.Name);
  return std::to_array<std::pair<std::string_view, Field>>({
      {"name", &config.Name},
      {"server", &config.Server},
      {"server_host_key", &config.ServerHostKey},
      {"key_path", &config.KeyPath},
      {"target", &config.Target},
  });
}

std::string encode(const Config& config) {
  const auto fields = members(config);
  std::string out = "{\n";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    out += "  ";
    base::appendJsonString(out, fields[i].first);
    out += ": ";
    base::appendJsonString(out, *fields[i].second);
    out += i + 1 < fields.size() ? ",\n" : "\n";
  }
  out += "}\n";
  return out;
}

}  // namespace

base::Result<Config> Load(const std::string& path) {
  auto content = base::readFile(path);
  if (!content) return base::fail(std::move(content.error()));

  Config config;
  std::array<base::JsonTextMember, 5> wanted;
  const auto fields = members(config);
  for (std::size_t i = 0; i < fields.size(); ++i) wanted[i] = {fields[i].first, fields[i].second};
  if (auto read = base::readJsonTextMembers(*content, wanted); !read) {
    return base::wrapf(path + ": ", std::move(read.error()));
  }
  if (config.Name.empty() || config.Server.empty() || config.ServerHostKey.empty() || config.KeyPath.empty()) {
    return base::failf("{}: missing required fields", path);
  }
  if (config.Target.empty()) config.Target = kDefaultTarget;
  return config;
}

base::Result<void> Save(const std::string& path, const Config& config) {
  return base::writeFile(path, encode(config), 0640);
}

}  // namespace talvex::config
