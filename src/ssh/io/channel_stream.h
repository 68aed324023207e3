// A Stream over an SSH channel, so that another SSH connection can run inside it: the daemon logs in
// to a machine's sshd through that machine's tunnel channel, and a client may hop through a
// direct-tcpip channel of a jump host. End of data is the channel's EOF; closing the stream closes
// the channel.
#pragma once

#include <memory>
#include <string>

#include "ssh/io/channel.h"
#include "ssh/io/stream.h"

namespace talvex::ssh {

// `remoteAddress` is what the stream reports as its peer (a machine's name, "host:port").
std::unique_ptr<Stream> makeChannelStream(std::shared_ptr<Channel> channel, std::string remoteAddress);

}  // namespace talvex::ssh
