// Round trips of every connection-protocol record, and hostile encodings: each message cut short
// at every length, trailing bytes after messages that have no type-specific rest, a wrong number.
#include <gtest/gtest.h>

#include <functional>

#include "ssh/connection/records.h"
#include "ssh/connection/session_requests.h"
#include "ssh/wire/messages.h"

namespace talvex::ssh {
namespace {

// Each case holds a display name, a valid encoding, a decode-then-encode function for its type,
// and the length of its trailing rest.
struct Case {
  const char* name;
  Bytes encoded;
  // Decodes and re-encodes; nullopt when decoding fails.
  std::function<std::optional<Bytes>(ByteView)> roundTrip;
  // The length of the type-specific rest that ends the message and absorbs trailing bytes;
  // nullopt for messages without one.
  std::optional<size_t> rest;
};

// This wraps any message type's decode and encode into one shared signature, so cases() can hold
// messages of different types in one list.
template <typename Msg>
std::function<std::optional<Bytes>(ByteView)> via() {
  return [](ByteView b) -> std::optional<Bytes> {
    auto m = Msg::decode(b);
    if (!m) return std::nullopt;
    return m->encode();
  };
}

std::vector<Case> cases() {
  const Bytes payload = {1, 2, 3, 0, 0xff};
  // Every rest of 5 is the 5-byte payload. The open confirmation has an empty rest of 0: it has no
  // bytes to spare from truncation, but it still absorbs trailing bytes, so TrailingBytesFail
  // skips it.
  return {
      {"global request", GlobalRequestMsg{"keepalive@talvex", true, payload}.encode(), via<GlobalRequestMsg>(), 5},
      {"request success", RequestSuccessMsg{payload}.encode(), via<RequestSuccessMsg>(), 5},
      {"request failure", RequestFailureMsg{}.encode(), via<RequestFailureMsg>(), std::nullopt},
      {"channel open", ChannelOpenMsg{"direct-tcpip", 7, 2097152, 32768, payload}.encode(), via<ChannelOpenMsg>(), 5},
      {"open confirmation", ChannelOpenConfirmationMsg{7, 9, 1000, 500, {}}.encode(), via<ChannelOpenConfirmationMsg>(),
       0},
      {"open failure", ChannelOpenFailureMsg{7, 2, "dial 127.0.0.1:22: refused", "en"}.encode(),
       via<ChannelOpenFailureMsg>(), std::nullopt},
      {"window adjust", WindowAdjustMsg{3, 0xffffffff}.encode(), via<WindowAdjustMsg>(), std::nullopt},
      {"data", ChannelDataMsg{3, payload}.encode(), via<ChannelDataMsg>(), std::nullopt},
      {"extended data", ChannelExtendedDataMsg{3, 1, payload}.encode(), via<ChannelExtendedDataMsg>(), std::nullopt},
      {"eof", ChannelEofMsg{3}.encode(), via<ChannelEofMsg>(), std::nullopt},
      {"close", ChannelCloseMsg{3}.encode(), via<ChannelCloseMsg>(), std::nullopt},
      {"channel request", ChannelRequestMsg{3, "exec", true, payload}.encode(), via<ChannelRequestMsg>(), 5},
      {"channel success", ChannelSuccessMsg{3}.encode(), via<ChannelSuccessMsg>(), std::nullopt},
      {"channel failure", ChannelFailureMsg{3}.encode(), via<ChannelFailureMsg>(), std::nullopt},
  };
}

TEST(ConnectionRecords, EveryMessageRoundTrips) {
  for (const auto& c : cases()) {
    // Re-encoding must give back the same bytes exactly, so decoding must keep every field, the
    // rest included.
    auto again = c.roundTrip(c.encoded);
    ASSERT_TRUE(again.has_value()) << c.name;
    EXPECT_EQ(*again, c.encoded) << c.name;
  }
}

TEST(ConnectionRecords, FieldsSurviveTheWire) {
  Bytes extra = {9, 8, 7};
  // Decoded records are views: the encodings must outlive them.
  Bytes openBytes = ChannelOpenMsg{"tunnel@talvex", 42, 123456, 32768, extra}.encode();
  auto open = ChannelOpenMsg::decode(openBytes);
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->type, "tunnel@talvex");
  EXPECT_EQ(open->senderChannel, 42u);
  EXPECT_EQ(open->initialWindow, 123456u);
  EXPECT_EQ(open->maxPacket, 32768u);
  // extra is a view into openBytes, so it is copied into Bytes before the comparison.
  EXPECT_EQ(Bytes(open->extra.begin(), open->extra.end()), extra);

  Bytes failureBytes = ChannelOpenFailureMsg{5, 3, "unsupported channel type", ""}.encode();
  auto failure = ChannelOpenFailureMsg::decode(failureBytes);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->reason, 3u);
  EXPECT_EQ(failure->description, "unsupported channel type");
}

// For each message, every prefix shorter than the fixed fields must fail, starting from empty
// input. Cutting exactly at fixedEnd is not tested, because that leaves a valid empty rest. For
// example, the global request fails at every length below its size minus 5.
TEST(ConnectionRecords, TruncatedMessagesFail) {
  for (const auto& c : cases()) {
    // The variable rest may legitimately be cut; the fixed fields before it may not.
    size_t fixedEnd = c.encoded.size() - c.rest.value_or(0);
    for (size_t n = 0; n < fixedEnd; ++n) {
      EXPECT_FALSE(c.roundTrip(ByteView(c.encoded).first(n)).has_value()) << c.name << " cut to " << n;
    }
  }
}

// Only messages with no rest are tested. For the others, an extra byte just becomes part of the
// rest and decodes.
TEST(ConnectionRecords, TrailingBytesFail) {
  for (const auto& c : cases()) {
    if (c.rest) continue;
    Bytes longer = c.encoded;
    longer.push_back(0);
    EXPECT_FALSE(c.roundTrip(longer).has_value()) << c.name;
  }
}

TEST(ConnectionRecords, WrongMessageNumberFails) {
  // EOF and CLOSE differ only in their message number, so decoding the EOF bytes as CLOSE must
  // fail on that number alone.
  Bytes eof = ChannelEofMsg{1}.encode();
  EXPECT_FALSE(ChannelCloseMsg::decode(eof).has_value());
  EXPECT_FALSE(ChannelDataMsg::decode(Bytes{}).has_value());
}

TEST(ConnectionRecords, DataLengthBeyondTheMessageFails) {
  // A CHANNEL_DATA whose string claims more bytes than follow.
  Bytes hostile = {kMsgChannelData, 0, 0, 0, 1, 0, 0, 0x10, 0, 'a', 'b'};
  EXPECT_FALSE(ChannelDataMsg::decode(hostile).has_value());
}

TEST(ConnectionRecords, EncodeIntoReusesTheBuffer) {
  Bytes buffer;
  Bytes big(1000, 'x');
  // Encoding the 1000-byte message first gives the buffer room, so the smaller encoding fits
  // without reallocating. The equality check then shows no bytes from the first message remain.
  ChannelDataMsg{1, big}.encodeInto(buffer);
  const uint8_t* storage = buffer.data();
  Bytes small = {'h', 'i'};
  ChannelDataMsg{2, small}.encodeInto(buffer);
  EXPECT_EQ(buffer.data(), storage);
  EXPECT_EQ(buffer, ChannelDataMsg({2, small}).encode());
}

// Unlike the channel messages, these payloads have no rest that absorbs extra bytes. Each must
// decode exactly, and must fail with one byte added or one byte cut.
TEST(SessionRequests, RoundTripAndRejectTrailingBytes) {
  struct PayloadCase {
    const char* name;
    Bytes encoded;
    std::function<bool(ByteView)> decodes;
  };
  const PayloadCase payloads[] = {
      {"pty-req", PtyRequest{"xterm", 80, 24, 640, 192, {0}}.encode(),
       [](ByteView b) { return PtyRequest::decode(b).has_value(); }},
      {"window-change", WindowChange{100, 40, 0, 0}.encode(),
       [](ByteView b) { return WindowChange::decode(b).has_value(); }},
      {"exec", ExecRequest{"uname -a"}.encode(), [](ByteView b) { return ExecRequest::decode(b).has_value(); }},
      {"env", EnvRequest{"LANG", "C"}.encode(), [](ByteView b) { return EnvRequest::decode(b).has_value(); }},
      {"exit-status", ExitStatus{3}.encode(), [](ByteView b) { return ExitStatus::decode(b).has_value(); }},
      {"direct-tcpip", DirectTcpip{"web-1", 22, "10.0.0.1", 5555}.encode(),
       [](ByteView b) { return DirectTcpip::decode(b).has_value(); }},
  };
  for (const auto& p : payloads) {
    EXPECT_TRUE(p.decodes(p.encoded)) << p.name;
    Bytes longer = p.encoded;
    longer.push_back(1);
    EXPECT_FALSE(p.decodes(longer)) << p.name;
    EXPECT_FALSE(p.decodes(ByteView(p.encoded).first(p.encoded.size() - 1))) << p.name;
  }
  // The mode bytes pass through unchanged.
  auto pty = PtyRequest::decode(PtyRequest{"vt100", 132, 50, 1, 2, {53, 0, 0, 0, 1, 0}}.encode());
  ASSERT_TRUE(pty.has_value());
  EXPECT_EQ(pty->term, "vt100");
  EXPECT_EQ(pty->columns, 132u);
  EXPECT_EQ(pty->rows, 50u);
  EXPECT_EQ(pty->modes, (Bytes{53, 0, 0, 0, 1, 0}));
  // The host name comes back with its case exactly as given.
  auto tcp = DirectTcpip::decode(DirectTcpip{"WEB-1", 2222, "::1", 1}.encode());
  ASSERT_TRUE(tcp.has_value());
  EXPECT_EQ(tcp->host, "WEB-1");
  EXPECT_EQ(tcp->port, 2222u);
}

}  // namespace
}  // namespace talvex::ssh
