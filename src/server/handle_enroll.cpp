// Enrollment connections as far as this build serves them: the secret was right, but registering
// a machine's key over SSH is not offered yet, so the connection is closed at once.
#include "server/handlers.h"

namespace talvex::server {

asio::awaitable<void> handleEnroll(Server&, std::shared_ptr<ssh::Connection> conn, ssh::IncomingChannels,
                                   ssh::GlobalRequests) {
  conn->close();
  co_return;
}

}  // namespace talvex::server
