#pragma once
// The call frames of platform/com. All integers are little-endian and every
// field is written and read on its own.
//
//   request   u32  length of what follows (28 + arguments)
//             u64  object handle (0 with kSlotCreate)
//             16   interface id (GUID wire form)
//             u32  method slot (the interface's slot number, kSlotCreate or
//                  kSlotRelease)
//             ...  arguments
//   reply     u32  length of what follows (4 + arguments)
//             i32  HRESULT
//             ...  arguments (the out arguments)
//
// A whole frame, length field included, is at most kMaxFrameBytes.
//
// An argument is a one-byte tag followed by its value:
//   kTagInt32   4 bytes
//   kTagInt64   8 bytes
//   kTagString  u32 count of UTF-16 units, then the units (UTF-16LE); a null
//               string travels as an empty one
//   kTagBlob    u32 count of bytes, then the bytes
// Texts are UTF-8 on both sides and UTF-16LE only on the wire (unpaired
// surrogates and invalid UTF-8 become U+FFFD).
//
// The server opens every connection with a reply frame without arguments,
// the greeting: S_OK, E_ACCESSDENIED when the caller's account is not
// allowed, RPC_S_SERVER_TOO_BUSY when it serves too many connections; it
// closes the connection after any greeting but S_OK. A create request
// answers S_OK with the new object's handle (kTagInt64), or the class
// factory's failure (E_NOINTERFACE for an interface the class lacks). A
// release request (the object's handle and interface, no arguments) drops
// the object; closing the connection drops all of its objects.
//
// ArgWriter and ArgReader are plain values owned by their user; an
// ArgReader points into bytes that must outlive it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/com/guid.h"
#include "platform/types.h"

namespace plat::com {

constexpr size_t kMaxFrameBytes = 8u * 1024u * 1024u;
constexpr size_t kRequestHeaderBytes = 4 + 8 + kGuidWireBytes + 4;
constexpr size_t kReplyHeaderBytes = 4 + 4;

constexpr uint32_t kSlotCreate = 0xFFFFFF00u;
constexpr uint32_t kSlotRelease = 0xFFFFFF01u;

constexpr uint8_t kTagInt32 = 1;
constexpr uint8_t kTagInt64 = 2;
constexpr uint8_t kTagString = 3;
constexpr uint8_t kTagBlob = 4;

// Results of the call layer itself (RPC-class values, so that callers treat
// them as communication failures).
constexpr HRESULT RPC_S_SERVER_UNAVAILABLE = RPC_S_SERVER_UNAVAILABLE_HR;  // nobody serves the class
constexpr HRESULT RPC_S_CALL_FAILED = RPC_S_CALL_FAILED_HR;                // connection lost mid-call
constexpr HRESULT RPC_S_SERVER_TOO_BUSY = MakeHr(0x800706BBu);
constexpr HRESULT RPC_S_PROCNUM_OUT_OF_RANGE = MakeHr(0x800706D1u);  // no such method slot
constexpr HRESULT RPC_X_BAD_STUB_DATA = MakeHr(0x800706F7u);         // arguments that do not decode
constexpr HRESULT RPC_E_SERVERFAULT = MakeHr(0x80010105u);           // the server's method threw
constexpr HRESULT RPC_E_DISCONNECTED = MakeHr(0x80010108u);          // no such object handle
constexpr HRESULT CO_E_OBJISREG = MakeHr(0x800401FBu);               // the class is served already

class ArgWriter {
 public:
  ArgWriter& Int32(int32_t v);
  ArgWriter& Int64(int64_t v);
  ArgWriter& String(std::string_view utf8);
  ArgWriter& Blob(const uint8_t* data, size_t size);
  ArgWriter& Blob(const std::vector<uint8_t>& data) { return Blob(data.data(), data.size()); }

  const std::vector<uint8_t>& Bytes() const { return m_out.bytes(); }
  // True once the arguments no longer fit in one frame (they are then
  // dropped and further writes ignored).
  bool Oversized() const { return m_oversized; }

 private:
  bool Room(size_t more);
  plat::ByteWriter m_out;
  bool m_oversized = false;
};

class ArgReader {
 public:
  ArgReader() = default;
  ArgReader(const uint8_t* data, size_t size) : m_in(data, size) {}

  // Each read fails (false, reader failed) on another tag or a value that
  // runs past the end.
  bool Int32(int32_t& v);
  bool Int64(int64_t& v);
  bool String(std::string& utf8);
  bool Blob(std::vector<uint8_t>& data);
  // The tag of the next argument, -1 at the end.
  int PeekTag() const { return m_in.peek(); }
  bool Ok() const { return m_in.ok(); }
  // Every argument read and nothing left over.
  bool Done() const { return m_in.atEnd(); }

 private:
  bool Tag(uint8_t tag);
  plat::ByteReader m_in;
};

struct RequestHeader {
  uint64_t handle = 0;
  IID iid;
  uint32_t slot = 0;
};

// A whole frame, length field included; empty when it would be larger than
// kMaxFrameBytes.
std::vector<uint8_t> EncodeRequest(const RequestHeader& header, const ArgWriter& args);
std::vector<uint8_t> EncodeReply(HRESULT hr, const ArgWriter& args);

// The body size announced by a frame's length field; false when it is out of
// range for that kind of frame.
bool FrameBodySize(const uint8_t* lengthField, bool request, uint32_t& bodySize);
// Decodes a frame body (the bytes after the length field); `args` reads the
// arguments in place.
bool DecodeRequest(const uint8_t* body, size_t size, RequestHeader& header, ArgReader& args);
bool DecodeReply(const uint8_t* body, size_t size, HRESULT& hr, ArgReader& args);

}  // namespace plat::com
