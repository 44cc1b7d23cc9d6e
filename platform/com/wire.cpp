#include "platform/com/wire.h"

#include "platform/text.h"

namespace plat::com {

bool ArgWriter::Room(size_t more) {
  if (m_oversized) return false;
  // Leaves room for the larger of the two frame headers.
  if (more > kMaxFrameBytes - kRequestHeaderBytes - m_bytes.size()) {
    m_oversized = true;
    m_bytes.clear();
    return false;
  }
  return true;
}

ArgWriter& ArgWriter::Int32(int32_t v) {
  if (Room(5)) {
    m_bytes.push_back(kTagInt32);
    AppendLe32(m_bytes, static_cast<uint32_t>(v));
  }
  return *this;
}

ArgWriter& ArgWriter::Int64(int64_t v) {
  if (Room(9)) {
    m_bytes.push_back(kTagInt64);
    AppendLe64(m_bytes, static_cast<uint64_t>(v));
  }
  return *this;
}

ArgWriter& ArgWriter::String(std::string_view utf8) {
  if (m_oversized) return *this;
  std::u16string units = plat::Utf8ToUtf16(utf8);
  if (!Room(5 + 2 * units.size())) return *this;
  m_bytes.push_back(kTagString);
  AppendLe32(m_bytes, static_cast<uint32_t>(units.size()));
  for (char16_t u : units) {
    m_bytes.push_back(static_cast<uint8_t>(u));
    m_bytes.push_back(static_cast<uint8_t>(u >> 8));
  }
  return *this;
}

ArgWriter& ArgWriter::Blob(const uint8_t* data, size_t size) {
  if (!Room(5 + size)) return *this;
  m_bytes.push_back(kTagBlob);
  AppendLe32(m_bytes, static_cast<uint32_t>(size));
  if (size > 0) m_bytes.insert(m_bytes.end(), data, data + size);
  return *this;
}

bool ArgReader::Tag(uint8_t tag) {
  if (m_in.Peek() != tag) {
    m_in.Fail();
    return false;
  }
  m_in.U8();
  return true;
}

bool ArgReader::Int32(int32_t& v) {
  if (!Tag(kTagInt32)) return false;
  v = static_cast<int32_t>(m_in.U32());
  return m_in.Ok();
}

bool ArgReader::Int64(int64_t& v) {
  if (!Tag(kTagInt64)) return false;
  v = static_cast<int64_t>(m_in.U64());
  return m_in.Ok();
}

bool ArgReader::String(std::string& utf8) {
  if (!Tag(kTagString)) return false;
  uint32_t units = m_in.U32();
  if (!m_in.Ok() || units > m_in.Remaining() / 2) {
    m_in.Fail();
    return false;
  }
  const uint8_t* p = m_in.Take(size_t{units} * 2);
  std::u16string text(units, u'\0');
  for (uint32_t i = 0; i < units; ++i) text[i] = static_cast<char16_t>(LoadLe16(p + 2 * i));
  utf8 = plat::Utf16ToUtf8(text);
  return true;
}

bool ArgReader::Blob(std::vector<uint8_t>& data) {
  if (!Tag(kTagBlob)) return false;
  uint32_t size = m_in.U32();
  const uint8_t* p = m_in.Ok() ? m_in.Take(size) : nullptr;
  if (p == nullptr) return false;
  data.assign(p, p + size);
  return true;
}

std::vector<uint8_t> EncodeRequest(const RequestHeader& header, const ArgWriter& args) {
  const auto& a = args.Bytes();
  if (args.Oversized() || a.size() > kMaxFrameBytes - kRequestHeaderBytes) return {};
  std::vector<uint8_t> out;
  out.reserve(kRequestHeaderBytes + a.size());
  AppendLe32(out, static_cast<uint32_t>(kRequestHeaderBytes - 4 + a.size()));
  AppendLe64(out, header.handle);
  uint8_t iid[kGuidWireBytes];
  GuidToWire(header.iid, iid);
  out.insert(out.end(), iid, iid + kGuidWireBytes);
  AppendLe32(out, header.slot);
  out.insert(out.end(), a.begin(), a.end());
  return out;
}

std::vector<uint8_t> EncodeReply(HRESULT hr, const ArgWriter& args) {
  const auto& a = args.Bytes();
  if (args.Oversized() || a.size() > kMaxFrameBytes - kReplyHeaderBytes) return {};
  std::vector<uint8_t> out;
  out.reserve(kReplyHeaderBytes + a.size());
  AppendLe32(out, static_cast<uint32_t>(kReplyHeaderBytes - 4 + a.size()));
  AppendLe32(out, static_cast<uint32_t>(hr));
  out.insert(out.end(), a.begin(), a.end());
  return out;
}

bool FrameBodySize(const uint8_t* lengthField, bool request, uint32_t& bodySize) {
  bodySize = LoadLe32(lengthField);
  const size_t minimum = (request ? kRequestHeaderBytes : kReplyHeaderBytes) - 4;
  return bodySize >= minimum && bodySize <= kMaxFrameBytes - 4;
}

bool DecodeRequest(const uint8_t* body, size_t size, RequestHeader& header, ArgReader& args) {
  if (size < kRequestHeaderBytes - 4) return false;
  header.handle = LoadLe64(body);
  header.iid = GuidFromWire(body + 8);
  header.slot = LoadLe32(body + 8 + kGuidWireBytes);
  const size_t used = kRequestHeaderBytes - 4;
  args = ArgReader(body + used, size - used);
  return true;
}

bool DecodeReply(const uint8_t* body, size_t size, HRESULT& hr, ArgReader& args) {
  if (size < kReplyHeaderBytes - 4) return false;
  hr = static_cast<HRESULT>(LoadLe32(body));
  args = ArgReader(body + 4, size - 4);
  return true;
}

}  // namespace plat::com
