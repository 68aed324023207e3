// Encoding and decoding of the common request and channel-open payloads.
#include "ssh/connection/session_requests.h"

#include "ssh/wire/reader.h"
#include "ssh/wire/writer.h"

namespace talvex::ssh {

namespace {

// Reads every field through `read`, then insists on the end; errors name the payload.
template <typename T, typename F>
base::Result<T> decodeAll(ByteView data, const char* name, F read) {
  // The reader covers the payload alone, which carries no message number byte.
  Reader r(data);
  T out;
  base::Result<void> ok = read(r, out);
  // The end check runs only if every field was read, so the error reported is the first bad field;
  // trailing bytes also fail, wrapped as "ssh: malformed exec payload: ..." for exec.
  if (ok) ok = r.expectEnd();
  if (!ok) return base::wrapf(fmt::format("ssh: malformed {} payload: ", name), ok.error());
  return out;
}

// Field readers that assign and stop at the first failure.
struct Fields {
  // Each reader does nothing once `status` holds an error, so a chain of calls yields the first
  // failure and leaves later fields at their defaults.
  explicit Fields(Reader& reader) : r(reader) {}
  Reader& r;
  base::Result<void> status;
  Fields& u32(uint32_t& v) {
    if (status) {
      auto got = r.u32();
      if (got) v = *got; else status = std::unexpected(got.error());
    }
    return *this;
  }
  Fields& text(std::string& v) {
    if (status) {
      auto got = r.text();
      // Copies into a std::string, which is why these records can outlive the message, unlike the
      // views in records.h.
      if (got) v = std::string(*got); else status = std::unexpected(got.error());
    }
    return *this;
  }
  Fields& bytes(Bytes& v) {
    if (status) {
      auto got = r.string();
      // The modes are copied as raw bytes with their length prefix removed; encode adds the prefix
      // back through w.string.
      if (got) v.assign(got->begin(), got->end()); else status = std::unexpected(got.error());
    }
    return *this;
  }
};

}  // namespace

base::Result<PtyRequest> PtyRequest::decode(ByteView data) {
  return decodeAll<PtyRequest>(data, "pty-req", [](Reader& r, PtyRequest& p) {
    // Fields are read in wire order: term, columns, rows, pixel width, pixel height, then the
    // encoded modes.
    return Fields(r).text(p.term).u32(p.columns).u32(p.rows).u32(p.widthPixels).u32(p.heightPixels).bytes(p.modes).status;
  });
}

Bytes PtyRequest::encode() const {
  Writer w;
  w.string(term).u32(columns).u32(rows).u32(widthPixels).u32(heightPixels).string(modes);
  return w.take();
}

base::Result<WindowChange> WindowChange::decode(ByteView data) {
  return decodeAll<WindowChange>(data, "window-change", [](Reader& r, WindowChange& c) {
    return Fields(r).u32(c.columns).u32(c.rows).u32(c.widthPixels).u32(c.heightPixels).status;
  });
}

Bytes WindowChange::encode() const {
  // 16 is four u32 fields.
  Writer w(16);
  w.u32(columns).u32(rows).u32(widthPixels).u32(heightPixels);
  return w.take();
}

base::Result<ExecRequest> ExecRequest::decode(ByteView data) {
  return decodeAll<ExecRequest>(data, "exec", [](Reader& r, ExecRequest& e) { return Fields(r).text(e.command).status; });
}

Bytes ExecRequest::encode() const {
  Writer w;
  w.string(command);
  return w.take();
}

base::Result<EnvRequest> EnvRequest::decode(ByteView data) {
  return decodeAll<EnvRequest>(data, "env", [](Reader& r, EnvRequest& e) { return Fields(r).text(e.name).text(e.value).status; });
}

Bytes EnvRequest::encode() const {
  Writer w;
  w.string(name).string(value);
  return w.take();
}

base::Result<ExitStatus> ExitStatus::decode(ByteView data) {
  return decodeAll<ExitStatus>(data, "exit-status", [](Reader& r, ExitStatus& e) { return Fields(r).u32(e.status).status; });
}

Bytes ExitStatus::encode() const {
  // The payload is the single u32 status.
  Writer w(4);
  w.u32(status);
  return w.take();
}

base::Result<DirectTcpip> DirectTcpip::decode(ByteView data) {
  return decodeAll<DirectTcpip>(data, "direct-tcpip", [](Reader& r, DirectTcpip& d) {
    // Ports stay uint32 as on the wire; no range check is made here.
    return Fields(r).text(d.host).u32(d.port).text(d.originatorAddress).u32(d.originatorPort).status;
  });
}

Bytes DirectTcpip::encode() const {
  Writer w;
  w.string(host).u32(port).string(originatorAddress).u32(originatorPort);
  return w.take();
}

}  // namespace talvex::ssh
