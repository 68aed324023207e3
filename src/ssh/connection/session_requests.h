// The type-specific data of the channel requests and channel types an application meets most: the
// session requests of RFC 4254 section 6 and the direct-tcpip open of section 7.2. They travel as the
// `data` of a ChannelRequestMsg or the `extra` of a ChannelOpenMsg; decoding consumes them to their
// end. These records own their text, so an application may keep them.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "ssh/wire/bytes.h"

namespace talvex::ssh {

// "pty-req" (RFC 4254 section 6.2). `modes` is the encoded terminal modes (section 8); a lone
// TTY_OP_END (a single 0 byte) means none.
struct PtyRequest {
  std::string term;
  uint32_t columns = 0;
  uint32_t rows = 0;
  uint32_t widthPixels = 0;
  uint32_t heightPixels = 0;
  Bytes modes;
  static base::Result<PtyRequest> decode(ByteView data);
  Bytes encode() const;
};

// "window-change" (RFC 4254 section 6.7).
struct WindowChange {
  uint32_t columns = 0;
  uint32_t rows = 0;
  uint32_t widthPixels = 0;
  uint32_t heightPixels = 0;
  static base::Result<WindowChange> decode(ByteView data);
  Bytes encode() const;
};

// "exec" (RFC 4254 section 6.5); "subsystem" has the same layout with a subsystem name.
struct ExecRequest {
  std::string command;
  static base::Result<ExecRequest> decode(ByteView data);
  Bytes encode() const;
};

// "env" (RFC 4254 section 6.4).
struct EnvRequest {
  std::string name;
  std::string value;
  static base::Result<EnvRequest> decode(ByteView data);
  Bytes encode() const;
};

// "exit-status" (RFC 4254 section 6.10).
struct ExitStatus {
  uint32_t status = 0;
  static base::Result<ExitStatus> decode(ByteView data);
  Bytes encode() const;
};

// The extra data of a "direct-tcpip" open (RFC 4254 section 7.2); "forwarded-tcpip" (section 7.2)
// has the same layout with the connected and originator addresses.
struct DirectTcpip {
  std::string host;
  uint32_t port = 0;
  std::string originatorAddress;
  uint32_t originatorPort = 0;
  static base::Result<DirectTcpip> decode(ByteView data);
  Bytes encode() const;
};

}  // namespace talvex::ssh
