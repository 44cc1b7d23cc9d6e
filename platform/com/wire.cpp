#include "platform/com/wire.h"

#include "platform/text.h"

namespace plat::com {

bool ArgWriter::Room(size_t more) {
  if (m_oversized) return false;
  // Leaves room for the larger of the two frame headers.
  if (more > kMaxFrameBytes - kRequestHeaderBytes - m_out.size()) {
    m_oversized = true;
    m_out.bytes().clear();
    return false;
  }
  return true;
}

ArgWriter& ArgWriter::Int32(int32_t v) {
  if (Room(5)) {
    m_out.u8(kTagInt32);
    m_out.i32le(v);
  }
  return *this;
}

ArgWriter& ArgWriter::Int64(int64_t v) {
  if (Room(9)) {
    m_out.u8(kTagInt64);
    m_out.u64le(static_cast<uint64_t>(v));
  }
  return *this;
}

ArgWriter& ArgWriter::String(std::string_view utf8) {
  if (m_oversized) return *this;
  std::u16string units = plat::Utf8ToUtf16(utf8);
  if (!Room(5 + 2 * units.size())) return *this;
  m_out.u8(kTagString);
  m_out.u32le(static_cast<uint32_t>(units.size()));
  for (char16_t u : units) m_out.u16le(u);
  return *this;
}

ArgWriter& ArgWriter::Blob(const uint8_t* data, size_t size) {
  if (!Room(5 + size)) return *this;
  m_out.u8(kTagBlob);
  m_out.u32le(static_cast<uint32_t>(size));
  if (size > 0) m_out.raw(data, size);
  return *this;
}

bool ArgReader::Tag(uint8_t tag) {
  if (m_in.peek() != tag) return m_in.fail();
  m_in.u8();
  return true;
}

bool ArgReader::Int32(int32_t& v) {
  if (!Tag(kTagInt32)) return false;
  v = static_cast<int32_t>(m_in.u32le());
  return m_in.ok();
}

bool ArgReader::Int64(int64_t& v) {
  if (!Tag(kTagInt64)) return false;
  v = static_cast<int64_t>(m_in.u64le());
  return m_in.ok();
}

bool ArgReader::String(std::string& utf8) {
  if (!Tag(kTagString)) return false;
  uint32_t units = m_in.u32le();
  if (!m_in.ok() || units > m_in.left() / 2) return m_in.fail();
  const uint8_t* p = m_in.take(size_t{units} * 2);
  std::u16string text(units, u'\0');
  for (uint32_t i = 0; i < units; ++i) text[i] = static_cast<char16_t>(LoadU16le(p + 2 * i));
  utf8 = plat::Utf16ToUtf8(text);
  return true;
}

bool ArgReader::Blob(std::vector<uint8_t>& data) {
  if (!Tag(kTagBlob)) return false;
  uint32_t size = m_in.u32le();
  const uint8_t* p = m_in.ok() ? m_in.take(size) : nullptr;
  if (p == nullptr) return false;
  data.assign(p, p + size);
  return true;
}

std::vector<uint8_t> EncodeRequest(const RequestHeader& header, const ArgWriter& args) {
  const auto& a = args.Bytes();
  if (args.Oversized() || a.size() > kMaxFrameBytes - kRequestHeaderBytes) return {};
  plat::ByteWriter out;
  out.bytes().reserve(kRequestHeaderBytes + a.size());
  out.u32le(static_cast<uint32_t>(kRequestHeaderBytes - 4 + a.size()));
  out.u64le(header.handle);
  uint8_t iid[kGuidWireBytes];
  GuidToWire(header.iid, iid);
  out.raw(iid, kGuidWireBytes);
  out.u32le(header.slot);
  out.raw(a.data(), a.size());
  return out.take();
}

std::vector<uint8_t> EncodeReply(HRESULT hr, const ArgWriter& args) {
  const auto& a = args.Bytes();
  if (args.Oversized() || a.size() > kMaxFrameBytes - kReplyHeaderBytes) return {};
  plat::ByteWriter out;
  out.bytes().reserve(kReplyHeaderBytes + a.size());
  out.u32le(static_cast<uint32_t>(kReplyHeaderBytes - 4 + a.size()));
  out.u32le(static_cast<uint32_t>(hr));
  out.raw(a.data(), a.size());
  return out.take();
}

bool FrameBodySize(const uint8_t* lengthField, bool request, uint32_t& bodySize) {
  bodySize = LoadU32le(lengthField);
  const size_t minimum = (request ? kRequestHeaderBytes : kReplyHeaderBytes) - 4;
  return bodySize >= minimum && bodySize <= kMaxFrameBytes - 4;
}

bool DecodeRequest(const uint8_t* body, size_t size, RequestHeader& header, ArgReader& args) {
  if (size < kRequestHeaderBytes - 4) return false;
  header.handle = LoadU64le(body);
  header.iid = GuidFromWire(body + 8);
  header.slot = LoadU32le(body + 8 + kGuidWireBytes);
  const size_t used = kRequestHeaderBytes - 4;
  args = ArgReader(body + used, size - used);
  return true;
}

bool DecodeReply(const uint8_t* body, size_t size, HRESULT& hr, ArgReader& args) {
  if (size < kReplyHeaderBytes - 4) return false;
  hr = static_cast<HRESULT>(LoadU32le(body));
  args = ArgReader(body + 4, size - 4);
  return true;
}

}  // namespace plat::com
