// Fuzzes the authorized-key readers: the input as one authorized_keys line (the SSH library's
// parser) and as a whole authorized-key text (the application's set reader, with its option
// lookup). An entry that parses must name the same key as its own authorized-key text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "keys/authorized.h"
#include "ssh/keys/authorized_key.h"

using namespace talvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto line = ssh::parseAuthorizedKey(text)) {
    auto again = ssh::parseAuthorizedKey(ssh::authorizedKeyText(*line->key));
    fuzz::check(again.has_value() && ssh::sameKey(*again->key, *line->key), "a key's own line names another key");
  }
  if (auto set = keys::ParseAuthorized(text, "fuzz")) {
    for (const auto& [blob, entry] : *set) {
      fuzz::check(std::ranges::equal(ssh::asBytes(blob), entry.Key->blob()), "an entry filed under another key");
      (void)entry.Option("from");
      (void)entry.Option("command");
    }
  }
  return 0;
}
