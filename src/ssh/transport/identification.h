// The identification exchange (RFC 4253 section 4.2): each side sends "SSH-2.0-software comments"
// and CR LF before any packet. IdentificationReader takes the peer's bytes until its version line is
// complete; a server may send other lines first (banners), a client may not. Every line and the
// number of lines are bounded, so a peer cannot make us buffer without end before the first packet.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ssh/wire/bytes.h"

namespace talvex::ssh {

// The longest identification line, CR LF included (RFC 4253 section 4.2).
inline constexpr size_t kMaxIdentificationLine = 255;
// How many lines a server may send before its version line.
inline constexpr size_t kMaxBannerLines = 64;

// Checks a version line of ours (without CR LF): "SSH-2.0-" and a software name, printable ASCII,
// short enough to fit a line with its CR LF.
base::Result<void> checkOwnVersion(std::string_view version);

class IdentificationReader {
 public:
  // `allowBannerLines`: whether lines before the version line are accepted (true when the peer is a
  // server, that is, when we are the client).
  explicit IdentificationReader(bool allowBannerLines) : allowBannerLines_(allowBannerLines) {}

  // Consumes bytes from the front of `data` up to the end of the version line, buffering a partial
  // line. Returns how many bytes were consumed: all of `data` while the version line is incomplete,
  // and no byte after its line end.
  base::Result<size_t> feed(ByteView data);

  bool done() const { return done_; }
  // The peer's version line without its line end (what the exchange hash covers).
  const std::string& version() const { return version_; }

 private:
  base::Result<void> takeLine(std::string_view line);

  bool allowBannerLines_;
  bool done_ = false;
  size_t linesSeen_ = 0;
  std::string partial_;
  std::string version_;
};

}  // namespace talvex::ssh
