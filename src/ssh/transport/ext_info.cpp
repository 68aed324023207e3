// Encoding and parsing of SSH_MSG_EXT_INFO.
#include "ssh/transport/ext_info.h"

#include <fmt/ranges.h>

#include "base/strings.h"
#include "ssh/wire/messages.h"
#include "ssh/wire/reader.h"
#include "ssh/wire/writer.h"

namespace talvex::ssh {

namespace {
constexpr std::string_view kServerSigAlgs = "server-sig-algs";
// Each extension takes at least its two length fields.
constexpr size_t kMinExtensionSize = 8;
}  // namespace

Bytes encodeExtInfo(const std::vector<Extension>& extensions) {
  Writer w;
  // The count comes first, then each extension as two length-prefixed strings, so a value may hold
  // any bytes.
  w.byte(kMsgExtInfo).u32(uint32_t(extensions.size()));
  for (const auto& ext : extensions) w.string(ext.name).string(ext.value);
  return w.take();
}

base::Result<std::vector<Extension>> parseExtInfo(ByteView message) {
  Reader r(message);
  auto type = r.byte();
  if (!type || *type != kMsgExtInfo) return base::fail("ssh: not an SSH_MSG_EXT_INFO message");
  auto count = r.u32();
  if (!count) return base::wrapf("ssh: parsing SSH_MSG_EXT_INFO: ", count.error());
  // Each extension needs at least its two u32 lengths (8 bytes). A larger count cannot fit, and
  // rejecting it keeps reserve() from allocating for a forged count. Example: 16 bytes left allow
  // at most 2 extensions, so a count of 3 fails. Dividing rather than multiplying cannot overflow.
  if (*count > r.remaining() / kMinExtensionSize)
    return base::failf("ssh: SSH_MSG_EXT_INFO claims {} extensions in {} bytes", *count, r.remaining());
  std::vector<Extension> out;
  out.reserve(*count);
  for (uint32_t i = 0; i < *count; ++i) {
    // Names are read as text and values as raw bytes.
    auto name = r.text();
    if (!name) return base::wrapf("ssh: parsing SSH_MSG_EXT_INFO: ", name.error());
    auto value = r.string();
    if (!value) return base::wrapf("ssh: parsing SSH_MSG_EXT_INFO: ", value.error());
    out.push_back({std::string(*name), Bytes(value->begin(), value->end())});
  }
  // Bytes left after the last extension make the whole message fail.
  if (auto end = r.expectEnd(); !end) return base::wrapf("ssh: parsing SSH_MSG_EXT_INFO: ", end.error());
  return out;
}

Extension serverSigAlgsExtension(const std::vector<std::string>& algorithms) {
  // The value is the name-list's text itself, without a second length prefix.
  return {std::string(kServerSigAlgs), toBytes(fmt::format("{}", fmt::join(algorithms, ",")))};
}

// Only the first extension with this name is used; later duplicates are ignored.
base::Result<std::optional<std::vector<std::string>>> findServerSigAlgs(const std::vector<Extension>& extensions) {
  for (const auto& ext : extensions) {
    if (ext.name != kServerSigAlgs) continue;
    std::vector<std::string> names;
    // An empty value gives an empty list, that is, present with no names, not one empty name.
    if (!ext.value.empty()) names = base::split(asText(ext.value), ",");
    for (const auto& name : names) {
      // Any empty piece that split returns fails the whole extension.
      if (name.empty()) return base::fail("ssh: empty name in server-sig-algs");
    }
    return std::optional(std::move(names));
  }
  // Absence is a success holding nullopt, which differs from present-but-empty.
  return std::optional<std::vector<std::string>>();
}

}  // namespace talvex::ssh
