// Encoding and bounded parsing of the KEXINIT message (RFC 4253 section 7.1).
#include "ssh/kex/kex_init.h"

#include <algorithm>

#include "base/quote.h"
#include "ssh/wire/reader.h"
#include "ssh/wire/writer.h"

namespace talvex::ssh {

namespace {

// The message number of KEXINIT, written first by encodeKexInit and checked first by parseKexInit.
constexpr uint8_t kMsgKexInit = 20;

// The name-lists in wire order, for both directions of the conversion.
template <typename Init>
auto nameLists(Init& init) {
  // Pointers to the ten name-list fields in wire order. As a template it yields const pointers for
  // encoding and mutable ones for parsing, so both directions share one ordering.
  return std::array{&init.kexAlgorithms,
                    &init.hostKeyAlgorithms,
                    &init.ciphersClientToServer,
                    &init.ciphersServerToClient,
                    &init.macsClientToServer,
                    &init.macsServerToClient,
                    &init.compressionClientToServer,
                    &init.compressionServerToClient,
                    &init.languagesClientToServer,
                    &init.languagesServerToClient};
}

// Algorithm names are printable US-ASCII (RFC 4251 section 6); refusing anything else keeps control
// bytes out of the negotiation errors and logs that quote these lists.
bool printableName(std::string_view name) {
  // Accepts only 0x21 to 0x7e, so a space, DEL or any control byte is refused. Where char is
  // signed, bytes of 0x80 and above are negative and fail the test too.
  return std::ranges::all_of(name, [](char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

Bytes encodeKexInit(const KexInit& init) {
  Writer writer;
  writer.byte(kMsgKexInit).raw(ByteView(init.cookie));
  for (const auto* list : nameLists(init)) writer.nameList(*list);
  writer.boolean(init.firstKexPacketFollows).u32(init.reserved);
  return writer.take();
}

base::Result<KexInit> parseKexInit(ByteView message) {
  Reader reader(message);
  KexInit init;
  auto type = reader.byte();
  if (!type) return base::wrapf("ssh: parsing KEXINIT: ", type.error());
  if (*type != kMsgKexInit) return base::failf("ssh: parsing KEXINIT: message type {}, want {}", *type, kMsgKexInit);
  // The cookie is exactly as many raw bytes as the array holds (16), with no length prefix.
  auto cookie = reader.raw(init.cookie.size());
  if (!cookie) return base::wrapf("ssh: parsing KEXINIT: ", cookie.error());
  std::ranges::copy(*cookie, init.cookie.begin());
  for (auto* list : nameLists(init)) {
    auto names = reader.nameList();
    if (!names) return base::wrapf("ssh: parsing KEXINIT: ", names.error());
    for (const auto& name : *names) {
      // One bad name anywhere fails the whole parse, before that list is stored.
      if (!printableName(name)) return base::failf("ssh: parsing KEXINIT: bad algorithm name {}", base::quote(name));
    }
    *list = std::move(*names);
  }
  auto follows = reader.boolean();
  if (!follows) return base::wrapf("ssh: parsing KEXINIT: ", follows.error());
  init.firstKexPacketFollows = *follows;
  auto reserved = reader.u32();
  if (!reserved) return base::wrapf("ssh: parsing KEXINIT: ", reserved.error());
  // The reserved word is kept as read; a non-zero value is not refused.
  init.reserved = *reserved;
  // Trailing bytes after the reserved word make the parse fail.
  if (auto end = reader.expectEnd(); !end) return base::wrapf("ssh: parsing KEXINIT: ", end.error());
  return init;
}

}  // namespace talvex::ssh
