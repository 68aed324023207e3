// Encoding and decoding of the RFC 4254 messages. Every decoder checks the message number, reads
// each field through the bounded Reader and rejects trailing bytes; the request and channel-open
// messages end in a type-specific rest, which is theirs to keep.
#include "ssh/connection/records.h"

#include "ssh/wire/messages.h"
#include "ssh/wire/reader.h"
#include "ssh/wire/writer.h"

namespace talvex::ssh {

namespace {

// Opens a reader on `message` after checking its number byte.
base::Result<Reader> open(ByteView message, uint8_t number) {
  Reader r(message);
  auto got = r.byte();
  if (!got) return std::unexpected(got.error());
  // The number byte is checked before any field is read, so a message sent to the wrong decoder
  // fails with both message names rather than with a field error.
  if (*got != number) {
    return base::failf("ssh: expected {}, got {}", messageName(number), messageName(*got));
  }
  return r;
}

// Wraps a field error with the message's name so that a log line says which message was bad.
base::Error bad(uint8_t number, const base::Error& cause) {
  return base::Error::wrap("ssh: malformed " + messageName(number) + ": ", cause);
}

// Runs `read` on a reader opened for `number`; any failure, trailing bytes included, names the message.
template <typename T, typename F>
base::Result<T> decodeWith(ByteView message, uint8_t number, F read) {
  // Failures from open are returned as they are because they already name the expected message;
  // only field errors and trailing-byte errors go through bad.
  auto r = open(message, number);
  if (!r) return std::unexpected(r.error());
  T out;
  auto ok = read(*r, out);
  if (!ok) return std::unexpected(bad(number, ok.error()));
  // Runs only after every field was read, so for the fixed-layout messages any byte left over is
  // rejected here.
  auto end = r->expectEnd();
  if (!end) return std::unexpected(bad(number, end.error()));
  return out;
}

// Assigns a field, remembering the first failure: keeps the decoders one line per field.
template <typename T, typename V>
bool take(base::Result<V> got, T& field, base::Result<void>& status) {
  // Once a field has failed, later calls leave their fields untouched and return false, so an &&
  // chain stops at the first bad field and `status` keeps that first error.
  if (!status) return false;
  if (!got) {
    status = std::unexpected(got.error());
    return false;
  }
  field = *got;
  return true;
}

// Shared by EOF, CLOSE, SUCCESS and FAILURE, whose body is the recipient channel alone; Only gives
// decodeWith a default-constructible record to fill.
base::Result<uint32_t> recipientOnly(ByteView message, uint8_t number) {
  struct Only {
    uint32_t id = 0;
  };
  auto out = decodeWith<Only>(message, number, [](Reader& r, Only& o) -> base::Result<void> {
    base::Result<void> s;
    take(r.u32(), o.id, s);
    return s;
  });
  if (!out) return std::unexpected(out.error());
  return out->id;
}

// Five bytes: the number byte followed by the recipient as a u32.
Bytes recipientMessage(uint8_t number, uint32_t recipient) {
  Writer w(5);
  w.byte(number).u32(recipient);
  return w.take();
}

// Writes `v` most significant byte first, the uint32 order of the SSH wire: 0x01020304 becomes 01
// 02 03 04.
void putU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

}  // namespace

base::Result<GlobalRequestMsg> GlobalRequestMsg::decode(ByteView message) {
  return decodeWith<GlobalRequestMsg>(message, kMsgGlobalRequest, [](Reader& r, GlobalRequestMsg& m) {
    base::Result<void> s;
    take(r.text(), m.type, s) && take(r.boolean(), m.wantReply, s);
    // Runs even when a field failed; the returned status still carries that failure, so decodeWith
    // discards the record.
    m.data = r.takeRest();
    return s;
  });
}

Bytes GlobalRequestMsg::encode() const {
  // The number byte, the type's 4-byte length and text, the boolean byte, then the rest.
  Writer w(1 + 4 + type.size() + 1 + data.size());
  w.byte(kMsgGlobalRequest).string(type).boolean(wantReply).raw(data);
  return w.take();
}

base::Result<RequestSuccessMsg> RequestSuccessMsg::decode(ByteView message) {
  return decodeWith<RequestSuccessMsg>(message, kMsgRequestSuccess, [](Reader& r, RequestSuccessMsg& m) {
    // The whole body is response-specific, so nothing is checked beyond the number byte.
    m.data = r.takeRest();
    return base::Result<void>{};
  });
}

Bytes RequestSuccessMsg::encode() const {
  Writer w(1 + data.size());
  w.byte(kMsgRequestSuccess).raw(data);
  return w.take();
}

base::Result<RequestFailureMsg> RequestFailureMsg::decode(ByteView message) {
  // There are no fields, so any byte after the number is rejected by expectEnd as trailing data.
  return decodeWith<RequestFailureMsg>(message, kMsgRequestFailure,
                                       [](Reader&, RequestFailureMsg&) { return base::Result<void>{}; });
}

Bytes RequestFailureMsg::encode() const { return Bytes{kMsgRequestFailure}; }

base::Result<ChannelOpenMsg> ChannelOpenMsg::decode(ByteView message) {
  return decodeWith<ChannelOpenMsg>(message, kMsgChannelOpen, [](Reader& r, ChannelOpenMsg& m) {
    base::Result<void> s;
    take(r.text(), m.type, s) && take(r.u32(), m.senderChannel, s) && take(r.u32(), m.initialWindow, s) &&
        take(r.u32(), m.maxPacket, s);
    // `extra` stays a view into `message`, left for a channel-type decoder such as
    // DirectTcpip::decode.
    m.extra = r.takeRest();
    return s;
  });
}

Bytes ChannelOpenMsg::encode() const {
  // 12 covers the three u32 fields that follow the type string.
  Writer w(1 + 4 + type.size() + 12 + extra.size());
  w.byte(kMsgChannelOpen).string(type).u32(senderChannel).u32(initialWindow).u32(maxPacket).raw(extra);
  return w.take();
}

base::Result<ChannelOpenConfirmationMsg> ChannelOpenConfirmationMsg::decode(ByteView message) {
  return decodeWith<ChannelOpenConfirmationMsg>(
      message, kMsgChannelOpenConfirmation, [](Reader& r, ChannelOpenConfirmationMsg& m) {
        base::Result<void> s;
        take(r.u32(), m.recipientChannel, s) && take(r.u32(), m.senderChannel, s) &&
            take(r.u32(), m.initialWindow, s) && take(r.u32(), m.maxPacket, s);
        m.extra = r.takeRest();
        return s;
      });
}

Bytes ChannelOpenConfirmationMsg::encode() const {
  // 17 is the number byte plus four u32 fields.
  Writer w(17 + extra.size());
  w.byte(kMsgChannelOpenConfirmation).u32(recipientChannel).u32(senderChannel).u32(initialWindow).u32(maxPacket);
  w.raw(extra);
  return w.take();
}

base::Result<ChannelOpenFailureMsg> ChannelOpenFailureMsg::decode(ByteView message) {
  return decodeWith<ChannelOpenFailureMsg>(message, kMsgChannelOpenFailure, [](Reader& r, ChannelOpenFailureMsg& m) {
    base::Result<void> s;
    // The description and language tag are views into `message`, so a caller that keeps them past
    // the message must copy them.
    take(r.u32(), m.recipientChannel, s) && take(r.u32(), m.reason, s) && take(r.text(), m.description, s) &&
        take(r.text(), m.language, s);
    return s;
  });
}

Bytes ChannelOpenFailureMsg::encode() const {
  // 17 is the number byte, two u32 fields and the two 4-byte string lengths.
  Writer w(17 + description.size() + language.size());
  w.byte(kMsgChannelOpenFailure).u32(recipientChannel).u32(reason).string(description).string(language);
  return w.take();
}

base::Result<WindowAdjustMsg> WindowAdjustMsg::decode(ByteView message) {
  return decodeWith<WindowAdjustMsg>(message, kMsgChannelWindowAdjust, [](Reader& r, WindowAdjustMsg& m) {
    base::Result<void> s;
    take(r.u32(), m.recipientChannel, s) && take(r.u32(), m.bytesToAdd, s);
    return s;
  });
}

Bytes WindowAdjustMsg::encode() const {
  // 9 is the number byte and two u32 fields.
  Writer w(9);
  w.byte(kMsgChannelWindowAdjust).u32(recipientChannel).u32(bytesToAdd);
  return w.take();
}

base::Result<ChannelDataMsg> ChannelDataMsg::decode(ByteView message) {
  return decodeWith<ChannelDataMsg>(message, kMsgChannelData, [](Reader& r, ChannelDataMsg& m) {
    base::Result<void> s;
    // r.string() reads a length-prefixed field, so `data` is exactly the declared length, and any
    // bytes after it fail expectEnd.
    take(r.u32(), m.recipientChannel, s) && take(r.string(), m.data, s);
    return s;
  });
}

void ChannelDataMsg::encodeInto(Bytes& out) const {
  // Number at offset 0, recipient at 1 to 4, data length at 5 to 8, data from offset 9
  // (kChannelDataHeader); 100 data bytes give a 109-byte message.
  out.resize(kChannelDataHeader + data.size());
  out[0] = kMsgChannelData;
  putU32(&out[1], recipientChannel);
  putU32(&out[5], uint32_t(data.size()));
  if (!data.empty()) std::copy(data.begin(), data.end(), out.begin() + kChannelDataHeader);
}

Bytes ChannelDataMsg::encode() const {
  Bytes out;
  encodeInto(out);
  return out;
}

base::Result<ChannelExtendedDataMsg> ChannelExtendedDataMsg::decode(ByteView message) {
  return decodeWith<ChannelExtendedDataMsg>(
      message, kMsgChannelExtendedData, [](Reader& r, ChannelExtendedDataMsg& m) {
        base::Result<void> s;
        take(r.u32(), m.recipientChannel, s) && take(r.u32(), m.dataType, s) && take(r.string(), m.data, s);
        return s;
      });
}

void ChannelExtendedDataMsg::encodeInto(Bytes& out) const {
  // Same layout as CHANNEL_DATA with the data type at 5 to 8, which moves the length to 9 to 12
  // and the data to offset 13.
  out.resize(kChannelExtendedDataHeader + data.size());
  out[0] = kMsgChannelExtendedData;
  putU32(&out[1], recipientChannel);
  putU32(&out[5], dataType);
  putU32(&out[9], uint32_t(data.size()));
  if (!data.empty()) std::copy(data.begin(), data.end(), out.begin() + kChannelExtendedDataHeader);
}

Bytes ChannelExtendedDataMsg::encode() const {
  Bytes out;
  encodeInto(out);
  return out;
}

base::Result<ChannelEofMsg> ChannelEofMsg::decode(ByteView message) {
  auto id = recipientOnly(message, kMsgChannelEof);
  if (!id) return std::unexpected(id.error());
  return ChannelEofMsg{*id};
}
Bytes ChannelEofMsg::encode() const { return recipientMessage(kMsgChannelEof, recipientChannel); }

base::Result<ChannelCloseMsg> ChannelCloseMsg::decode(ByteView message) {
  auto id = recipientOnly(message, kMsgChannelClose);
  if (!id) return std::unexpected(id.error());
  return ChannelCloseMsg{*id};
}
Bytes ChannelCloseMsg::encode() const { return recipientMessage(kMsgChannelClose, recipientChannel); }

base::Result<ChannelRequestMsg> ChannelRequestMsg::decode(ByteView message) {
  return decodeWith<ChannelRequestMsg>(message, kMsgChannelRequest, [](Reader& r, ChannelRequestMsg& m) {
    base::Result<void> s;
    take(r.u32(), m.recipientChannel, s) && take(r.text(), m.type, s) && take(r.boolean(), m.wantReply, s);
    // The request-specific rest is kept unparsed for decoders such as PtyRequest or ExecRequest.
    m.data = r.takeRest();
    return s;
  });
}

Bytes ChannelRequestMsg::encode() const {
  // The number byte, the recipient, the type's length and text, the boolean byte, then the rest.
  Writer w(1 + 4 + 4 + type.size() + 1 + data.size());
  w.byte(kMsgChannelRequest).u32(recipientChannel).string(type).boolean(wantReply).raw(data);
  return w.take();
}

base::Result<ChannelSuccessMsg> ChannelSuccessMsg::decode(ByteView message) {
  auto id = recipientOnly(message, kMsgChannelSuccess);
  if (!id) return std::unexpected(id.error());
  return ChannelSuccessMsg{*id};
}
Bytes ChannelSuccessMsg::encode() const { return recipientMessage(kMsgChannelSuccess, recipientChannel); }

base::Result<ChannelFailureMsg> ChannelFailureMsg::decode(ByteView message) {
  auto id = recipientOnly(message, kMsgChannelFailure);
  if (!id) return std::unexpected(id.error());
  return ChannelFailureMsg{*id};
}
Bytes ChannelFailureMsg::encode() const { return recipientMessage(kMsgChannelFailure, recipientChannel); }

}  // namespace talvex::ssh
