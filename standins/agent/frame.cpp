#include "standins/agent/frame.h"

#include "standins/agent/bytes.h"

namespace nvma_wire {

namespace {
bool ValidOidText(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '*')) return false;
  return true;
}
}  // namespace

std::vector<uint8_t> EncodeFrame(const Frame& f) {
  Writer w;
  w.u32le(0);
  w.u16le(static_cast<uint16_t>(f.kind));
  w.u16le(0);
  w.u32le(f.seq);
  switch (f.kind) {
    case FrameKind::Register:
      w.str(f.oid);
      break;
    case FrameKind::Unregister:
      break;
    case FrameKind::Send:
      w.str(f.oid);
      w.u32le(f.msgId);
      w.u32le(f.timeoutMs);
      w.blob(f.data.data(), f.data.size());
      break;
    case FrameKind::Post:
      w.str(f.oid);
      w.u32le(f.msgId);
      w.blob(f.data.data(), f.data.size());
      break;
    case FrameKind::Reply:
    case FrameKind::Respond:
      w.u32le(f.status);
      w.blob(f.data.data(), f.data.size());
      break;
    case FrameKind::Deliver:
      w.u8(f.flags);
      w.str(f.oid);
      w.u32le(f.msgId);
      w.blob(f.data.data(), f.data.size());
      break;
  }
  auto& b = w.bytes();
  plat::StoreU32le(b.data(), static_cast<uint32_t>(b.size() - 4));
  return std::move(b);
}

bool ParseFrameBody(const uint8_t* p, size_t n, Frame& out) {
  if (n > kMaxFrameBody) return false;
  Reader r(p, n);
  Frame f;
  f.kind = static_cast<FrameKind>(r.u16le());
  if (r.u16le() != 0) return false;
  f.seq = r.u32le();
  if (!r.ok()) return false;
  const size_t maxData = kMaxFrameBody;
  switch (f.kind) {
    case FrameKind::Register:
      if (!r.str(f.oid, kMaxFrameOid) || !ValidOidText(f.oid)) return false;
      break;
    case FrameKind::Unregister:
      break;
    case FrameKind::Send:
      if (!r.str(f.oid, kMaxFrameOid) || !ValidOidText(f.oid)) return false;
      f.msgId = r.u32le();
      f.timeoutMs = r.u32le();
      if (!r.blob(f.data, maxData)) return false;
      break;
    case FrameKind::Post:
      if (!r.str(f.oid, kMaxFrameOid) || !ValidOidText(f.oid)) return false;
      f.msgId = r.u32le();
      if (!r.blob(f.data, maxData)) return false;
      break;
    case FrameKind::Reply:
    case FrameKind::Respond:
      f.status = r.u32le();
      if (!r.blob(f.data, maxData)) return false;
      break;
    case FrameKind::Deliver:
      f.flags = r.u8();
      if (f.flags > kDeliverSync) return false;
      if (!r.str(f.oid, kMaxFrameOid) || !ValidOidText(f.oid)) return false;
      f.msgId = r.u32le();
      if (!r.blob(f.data, maxData)) return false;
      break;
    default:
      return false;
  }
  if (!r.atEnd()) return false;
  out = std::move(f);
  return true;
}

void FrameSplitter::Feed(const uint8_t* p, size_t n) {
  m_buf.insert(m_buf.end(), p, p + n);
  if (m_buf.size() - m_pos < 4) return;
  uint32_t len = plat::LoadU32le(m_buf.data() + m_pos);
  if (len >= 8 && len <= kMaxFrameBody && m_buf.capacity() < m_pos + 4 + len) m_buf.reserve(m_pos + 4 + len);
}

bool FrameSplitter::Next(std::vector<uint8_t>& body) {
  if (m_bad) return false;
  size_t avail = m_buf.size() - m_pos;
  if (avail < 4) {
    if (m_pos > 0) {
      m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(m_pos));
      m_pos = 0;
    }
    return false;
  }
  uint32_t len = plat::LoadU32le(m_buf.data() + m_pos);
  if (len < 8 || len > kMaxFrameBody) {
    m_bad = true;
    return false;
  }
  if (avail - 4 < len) {
    if (m_pos > 0) {
      m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(m_pos));
      m_pos = 0;
    }
    return false;
  }
  body.assign(m_buf.begin() + static_cast<std::ptrdiff_t>(m_pos + 4),
              m_buf.begin() + static_cast<std::ptrdiff_t>(m_pos + 4 + len));
  m_pos += 4 + len;
  if (m_pos == m_buf.size()) {
    m_buf.clear();
    m_pos = 0;
  }
  return true;
}

}  // namespace nvma_wire
