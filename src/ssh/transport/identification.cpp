// Reading and checking identification lines.
#include "ssh/transport/identification.h"

#include <algorithm>

#include "base/quote.h"

namespace talvex::ssh {

namespace {

bool printableAscii(std::string_view text) {
  // Only bytes from space to tilde pass, so control bytes, tab, DEL and bytes from 0x80 up are
  // rejected.
  return std::ranges::all_of(text, [](char c) { return c >= 0x20 && c <= 0x7e; });
}

}  // namespace

base::Result<void> checkOwnVersion(std::string_view version) {
  // A size of 8 means exactly "SSH-2.0-" with no software name after it.
  if (!version.starts_with("SSH-2.0-") || version.size() == 8)
    return base::failf("ssh: version {} does not start with \"SSH-2.0-\" and a software name", base::quote(version));
  // The 2 is the CR LF that is sent after the line, so with a 255-byte limit a version of 253
  // bytes is the longest allowed.
  if (version.size() + 2 > kMaxIdentificationLine)
    return base::failf("ssh: version {} is longer than {} bytes", base::quote(version), kMaxIdentificationLine - 2);
  if (!printableAscii(version)) return base::failf("ssh: version {} is not printable ASCII", base::quote(version));
  return {};
}

base::Result<size_t> IdentificationReader::feed(ByteView data) {
  size_t consumed = 0;
  // The loop stops once the version line is taken, so bytes after it stay unconsumed for the
  // packet layer.
  while (!done_ && consumed < data.size()) {
    ByteView rest = data.subspan(consumed);
    auto lf = std::ranges::find(rest, uint8_t('\n'));
    size_t take = lf == rest.end() ? rest.size() : size_t(lf - rest.begin()) + 1;
    // The check counts the LF and runs before appending, so the buffer never exceeds 255 bytes. A
    // 255-byte line with its CR LF passes; 256 bytes fail. Banner lines are bounded the same way.
    if (partial_.size() + take > kMaxIdentificationLine)
      return base::failf("ssh: identification line longer than {} bytes", kMaxIdentificationLine);
    partial_.append(asText(rest.first(take)));
    consumed += take;
    // Without an LF every byte has been buffered and the reader waits for more.
    if (lf == rest.end()) break;
    std::string line = std::move(partial_);
    partial_.clear();
    line.pop_back();
    // CR is optional, so lines that end in a bare LF are accepted too.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto r = takeLine(line); !r) return std::unexpected(r.error());
  }
  return consumed;
}

base::Result<void> IdentificationReader::takeLine(std::string_view line) {
  // Any line starting "SSH-" is taken as the version line; "SSH-1.99-" is accepted as well.
  if (line.starts_with("SSH-")) {
    if (!line.starts_with("SSH-2.0-") && !line.starts_with("SSH-1.99-"))
      return base::failf("ssh: peer speaks an unsupported protocol version: {}", base::quote(line));
    if (!printableAscii(line))
      return base::failf("ssh: peer's version line is not printable ASCII: {}", base::quote(line));
    version_ = std::string(line);
    done_ = true;
    return {};
  }
  if (!allowBannerLines_)
    return base::failf("ssh: peer sent {} where its version line (\"SSH-2.0-...\") belongs", base::quote(line));
  // The 65th non-version line fails. Banner text is not checked for printability.
  if (++linesSeen_ > kMaxBannerLines)
    return base::failf("ssh: peer sent more than {} lines before its version line", kMaxBannerLines);
  return {};
}

}  // namespace talvex::ssh
