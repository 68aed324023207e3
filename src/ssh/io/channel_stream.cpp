// The channel-backed Stream.
#include "ssh/io/channel_stream.h"

namespace talvex::ssh {

namespace {

// Forwards each Stream call to the Channel. Only the data stream is exposed: stderr is never read
// here, and both streams share one window.
class ChannelStream final : public Stream {
 public:
  ChannelStream(std::shared_ptr<Channel> channel, std::string remoteAddress)
      : channel_(std::move(channel)), remote_(std::move(remoteAddress)) {}

  asio::awaitable<base::Result<size_t>> readSome(std::span<uint8_t> buffer) override { return channel_->read(buffer); }
  asio::awaitable<base::Result<void>> write(ByteView data) override { return channel_->write(data); }
  asio::awaitable<base::Result<void>> closeWrite() override { return channel_->closeWrite(); }
  void close() override { channel_->close(); }
  asio::any_io_executor executor() const override { return channel_->executor(); }
  std::string remoteAddress() const override { return remote_; }

 private:
  // Owning the channel keeps it open for the stream's life. Destroying the last reference closes
  // it, as close() does.
  std::shared_ptr<Channel> channel_;
  std::string remote_;
};

}  // namespace

std::unique_ptr<Stream> makeChannelStream(std::shared_ptr<Channel> channel, std::string remoteAddress) {
  return std::make_unique<ChannelStream>(std::move(channel), std::move(remoteAddress));
}

}  // namespace talvex::ssh
