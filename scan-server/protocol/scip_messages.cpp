#include "scan-server/protocol/scip_messages.h"

#include <algorithm>
#include <cstring>

namespace nvavsd::scip {
namespace {

// Appends fields to a message under construction.
class Writer {
 public:
  explicit Writer(MessageId id, uint16_t version) : m_version(version), m_id(static_cast<uint16_t>(id)) {
    m_bytes.resize(kHeaderSize);
  }
  void u16(uint16_t v) {
    m_bytes.push_back(static_cast<uint8_t>(v >> 8));
    m_bytes.push_back(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) m_bytes.push_back(static_cast<uint8_t>(v >> shift));
  }
  // The two byte-reversed fields of ValidationResponse.
  void le16(uint16_t v) {
    m_bytes.push_back(static_cast<uint8_t>(v));
    m_bytes.push_back(static_cast<uint8_t>(v >> 8));
  }
  void le32(uint32_t v) {
    for (int shift = 0; shift <= 24; shift += 8) m_bytes.push_back(static_cast<uint8_t>(v >> shift));
  }
  void bytes(std::string_view s) { m_bytes.insert(m_bytes.end(), s.begin(), s.end()); }
  void nul() { m_bytes.push_back(0); }
  std::vector<uint8_t> finish() {
    EncodeHeader(Header{static_cast<uint32_t>(m_bytes.size()), m_version, m_id}, m_bytes.data());
    return std::move(m_bytes);
  }

 private:
  std::vector<uint8_t> m_bytes;
  uint16_t m_version;
  uint16_t m_id;
};

// Reads fields of one message; every read past the end fails and stays
// failed.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> msg) : m_msg(msg), m_pos(kHeaderSize) {}
  bool ok() const { return m_ok; }
  uint16_t u16() {
    if (!need(2)) return 0;
    uint16_t v = static_cast<uint16_t>((m_msg[m_pos] << 8) | m_msg[m_pos + 1]);
    m_pos += 2;
    return v;
  }
  uint32_t u32() {
    if (!need(4)) return 0;
    uint32_t v = (uint32_t{m_msg[m_pos]} << 24) | (uint32_t{m_msg[m_pos + 1]} << 16) |
                 (uint32_t{m_msg[m_pos + 2]} << 8) | uint32_t{m_msg[m_pos + 3]};
    m_pos += 4;
    return v;
  }
  uint16_t le16() {
    if (!need(2)) return 0;
    uint16_t v = static_cast<uint16_t>(m_msg[m_pos] | (m_msg[m_pos + 1] << 8));
    m_pos += 2;
    return v;
  }
  uint32_t le32() {
    if (!need(4)) return 0;
    uint32_t v = uint32_t{m_msg[m_pos]} | (uint32_t{m_msg[m_pos + 1]} << 8) |
                 (uint32_t{m_msg[m_pos + 2]} << 16) | (uint32_t{m_msg[m_pos + 3]} << 24);
    m_pos += 4;
    return v;
  }
  // A text of n bytes, cut at its first NUL.
  std::string text(uint32_t n) {
    if (!need(n)) return {};
    const char* p = reinterpret_cast<const char*>(m_msg.data() + m_pos);
    m_pos += n;
    return std::string(p, strnlen(p, n));
  }

 private:
  bool need(size_t n) {
    if (!m_ok || m_msg.size() - m_pos < n) {
      m_ok = false;
      return false;
    }
    return true;
  }
  std::span<const uint8_t> m_msg;
  size_t m_pos;
  bool m_ok = true;
};

// Checks the header of a whole message and narrows the span to the length
// the header gives.
DecodeStatus Open(std::span<const uint8_t>& msg, MessageId id, uint16_t& version) {
  if (msg.size() < kHeaderSize) return DecodeStatus::BadHeader;
  Header h = DecodeHeader(msg.data());
  if (h.length < kHeaderSize || h.length > msg.size()) return DecodeStatus::BadHeader;
  if (h.id != static_cast<uint16_t>(id)) return DecodeStatus::WrongId;
  msg = msg.first(h.length);
  version = h.version;
  return DecodeStatus::Ok;
}

// Hands out the room left for texts so that no message passes the length
// limit and no text passes its length field.
class TextBudget {
 public:
  explicit TextBudget(size_t fixedBytes) : m_left(kMaxMessageLength - fixedBytes) {}
  // The part of s that fits a length field of at most maxField bytes, one of
  // which is the NUL when withNul is set.
  std::string_view take(std::string_view s, size_t maxField, bool withNul) {
    size_t extra = withNul ? 1 : 0;
    size_t room = std::min(maxField, m_left);
    size_t n = room >= extra ? std::min(s.size(), room - extra) : 0;
    m_left -= std::min(m_left, n + extra);
    return s.substr(0, n);
  }

 private:
  size_t m_left;
};

constexpr size_t kU16Max = 0xFFFF;
constexpr size_t kU32Max = 0xFFFFFFFFu;

DecodeStatus Finish(const Reader& r) { return r.ok() ? DecodeStatus::Ok : DecodeStatus::Truncated; }

}  // namespace

Header DecodeHeader(const uint8_t* b) {
  Header h;
  h.length = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
  h.version = static_cast<uint16_t>((b[4] << 8) | b[5]);
  h.id = static_cast<uint16_t>((b[6] << 8) | b[7]);
  return h;
}

void EncodeHeader(const Header& h, uint8_t* b) {
  b[0] = static_cast<uint8_t>(h.length >> 24);
  b[1] = static_cast<uint8_t>(h.length >> 16);
  b[2] = static_cast<uint8_t>(h.length >> 8);
  b[3] = static_cast<uint8_t>(h.length);
  b[4] = static_cast<uint8_t>(h.version >> 8);
  b[5] = static_cast<uint8_t>(h.version);
  b[6] = static_cast<uint8_t>(h.id >> 8);
  b[7] = static_cast<uint8_t>(h.id);
}

HeaderCheck CheckRequestHeader(const Header& h) {
  if (h.length < kMinMessageLength || h.length > kMaxMessageLength) return HeaderCheck::BadLength;
  switch (static_cast<MessageId>(h.id)) {
    case MessageId::InteractionRequest:
    case MessageId::ValidationRequest:
    case MessageId::DropRequest:
    case MessageId::LocalMessage:
      return HeaderCheck::Ok;
    default:
      return HeaderCheck::BadId;
  }
}

HeaderCheck CheckServerMessageHeader(const Header& h) {
  if (h.length < kMinMessageLength || h.length > kMaxMessageLength) return HeaderCheck::BadLength;
  switch (static_cast<MessageId>(h.id)) {
    case MessageId::InteractionResponse:
    case MessageId::ValidationResponse:
    case MessageId::ValidationResult:
    case MessageId::ContextChangeNotification:
    case MessageId::LocalMessage:
      return HeaderCheck::Ok;
    default:
      return HeaderCheck::BadId;
  }
}

const char* DecodeStatusText(DecodeStatus s) {
  switch (s) {
    case DecodeStatus::Ok: return "ok";
    case DecodeStatus::BadHeader: return "bad header";
    case DecodeStatus::WrongId: return "wrong message id";
    case DecodeStatus::Truncated: return "field runs past the end of the message";
  }
  return "unknown";
}

// ---- InteractionRequest ----

std::vector<uint8_t> Encode(const InteractionRequest& m) {
  const bool v103 = m.version >= kVersion103;
  TextBudget budget(12 + (v103 ? 6 : 0));
  Writer w(MessageId::InteractionRequest, m.version);
  std::string_view name = budget.take(m.name, kU16Max, false);
  w.u16(m.clientType);
  w.u16(static_cast<uint16_t>(name.size()));
  w.bytes(name);
  if (v103) {
    std::string_view opts = budget.take(m.defaultOptions, kU32Max, false);
    w.u32(static_cast<uint32_t>(opts.size()));
    w.bytes(opts);
    w.u16(m.localMode);
  }
  return w.finish();
}

DecodeStatus Decode(std::span<const uint8_t> msg, InteractionRequest& out) {
  uint16_t version = 0;
  if (DecodeStatus s = Open(msg, MessageId::InteractionRequest, version); s != DecodeStatus::Ok) return s;
  Reader r(msg);
  InteractionRequest m;
  m.version = version;
  m.clientType = r.u16();
  m.name = r.text(r.u16());
  if (version >= kVersion103) {
    m.defaultOptions = r.text(r.u32());
    m.localMode = r.u16();
  }
  if (r.ok()) out = std::move(m);
  return Finish(r);
}

// ---- InteractionResponse ----

std::vector<uint8_t> Encode(const InteractionResponse& m) {
  TextBudget budget(16);
  Writer w(MessageId::InteractionResponse, m.version);
  std::string_view text = budget.take(m.configText, kU16Max, true);
  w.u16(m.clientId);
  w.u16(m.status);
  if (m.configText.empty()) {
    w.u16(0);
  } else {
    w.u16(static_cast<uint16_t>(text.size() + 1));
    w.bytes(text);
    w.nul();
  }
  w.u16(m.version >= kVersion103 ? m.localMode : 0);
  return w.finish();
}

DecodeStatus Decode(std::span<const uint8_t> msg, InteractionResponse& out) {
  uint16_t version = 0;
  if (DecodeStatus s = Open(msg, MessageId::InteractionResponse, version); s != DecodeStatus::Ok) return s;
  Reader r(msg);
  InteractionResponse m;
  m.version = version;
  m.clientId = r.u16();
  m.status = r.u16();
  m.configText = r.text(r.u16());
  m.localMode = r.u16();
  if (r.ok()) out = std::move(m);
  return Finish(r);
}

// ---- ValidationRequest ----

std::vector<uint8_t> Encode(const ValidationRequest& m) {
  const bool v101 = m.version >= kVersion101;
  const bool v102 = m.version >= kVersion102;
  TextBudget budget(22 + (v101 ? 6 : 0) + (v102 ? 6 : 0));
  Writer w(MessageId::ValidationRequest, m.version);
  std::string_view name = budget.take(m.objectName, kU16Max, false);
  w.u16(m.clientId);
  w.u32(m.transactionId);
  w.u16(m.direction);
  w.u16(m.scanType);
  w.u16(m.returnMode);
  w.u16(static_cast<uint16_t>(name.size()));
  w.bytes(name);
  if (v101) {
    std::string_view source = budget.take(m.source, kU16Max, false);
    std::string_view destination = budget.take(m.destination, kU16Max, false);
    w.u16(m.contentType);
    w.u16(static_cast<uint16_t>(source.size()));
    w.bytes(source);
    w.u16(static_cast<uint16_t>(destination.size()));
    w.bytes(destination);
  }
  if (v102) {
    std::string_view options = budget.take(m.options, kU32Max, false);
    w.u16(m.quarantine);
    w.u32(static_cast<uint32_t>(options.size()));
    w.bytes(options);
  }
  return w.finish();
}

DecodeStatus Decode(std::span<const uint8_t> msg, ValidationRequest& out) {
  uint16_t version = 0;
  if (DecodeStatus s = Open(msg, MessageId::ValidationRequest, version); s != DecodeStatus::Ok) return s;
  Reader r(msg);
  ValidationRequest m;
  m.version = version;
  m.clientId = r.u16();
  m.transactionId = r.u32();
  m.direction = r.u16();
  m.scanType = r.u16();
  m.returnMode = r.u16();
  m.objectName = r.text(r.u16());
  if (version >= kVersion101) {
    m.contentType = r.u16();
    m.source = r.text(r.u16());
    m.destination = r.text(r.u16());
  }
  if (version >= kVersion102) {
    m.quarantine = r.u16();
    m.options = r.text(r.u32());
  }
  if (r.ok()) out = std::move(m);
  return Finish(r);
}

// ---- ValidationResponse ----

std::vector<uint8_t> Encode(const ValidationResponse& m) {
  Writer w(MessageId::ValidationResponse, m.version);
  w.u16(m.clientId);
  w.u32(m.transactionId);
  w.u16(m.code);
  w.le32(m.inputAddress);
  w.le16(m.inputPort);
  w.le32(m.outputAddress);
  w.le16(m.outputPort);
  return w.finish();
}

DecodeStatus Decode(std::span<const uint8_t> msg, ValidationResponse& out) {
  uint16_t version = 0;
  if (DecodeStatus s = Open(msg, MessageId::ValidationResponse, version); s != DecodeStatus::Ok) return s;
  Reader r(msg);
  ValidationResponse m;
  m.version = version;
  m.clientId = r.u16();
  m.transactionId = r.u32();
  m.code = r.u16();
  m.inputAddress = r.le32();
  m.inputPort = r.le16();
  m.outputAddress = r.le32();
  m.outputPort = r.le16();
  if (r.ok()) out = m;
  return Finish(r);
}

// ---- DropRequest ----

std::vector<uint8_t> Encode(const DropRequest& m) {
  Writer w(MessageId::DropRequest, m.version);
  w.u16(m.clientId);
  w.u32(m.transactionId);
  return w.finish();
}

DecodeStatus Decode(std::span<const uint8_t> msg, DropRequest& out) {
  uint16_t version = 0;
  if (DecodeStatus s = Open(msg, MessageId::DropRequest, version); s != DecodeStatus::Ok) return s;
  Reader r(msg);
  DropRequest m;
  m.version = version;
  m.clientId = r.u16();
  m.transactionId = r.u32();
  if (r.ok()) out = m;
  return Finish(r);
}

// ---- ValidationResult ----

std::vector<uint8_t> Encode(const ValidationResult& m) {
  TextBudget budget(18);
  Writer w(MessageId::ValidationResult, m.version);
  std::string_view text = budget.take(m.statusText, kU16Max, true);
  w.u16(m.clientId);
  w.u32(m.transactionId);
  w.u16(m.result);
  w.u16(static_cast<uint16_t>(text.size() + 1));
  w.bytes(text);
  w.nul();
  return w.finish();
}

DecodeStatus Decode(std::span<const uint8_t> msg, ValidationResult& out) {
  uint16_t version = 0;
  if (DecodeStatus s = Open(msg, MessageId::ValidationResult, version); s != DecodeStatus::Ok) return s;
  Reader r(msg);
  ValidationResult m;
  m.version = version;
  m.clientId = r.u16();
  m.transactionId = r.u32();
  m.result = r.u16();
  m.statusText = r.text(r.u16());
  if (r.ok()) out = std::move(m);
  return Finish(r);
}

// ---- ContextChangeNotification ----

std::vector<uint8_t> Encode(const ContextChangeNotification& m) {
  TextBudget budget(18);
  Writer w(MessageId::ContextChangeNotification, m.version);
  std::string_view text = budget.take(m.configText, kU32Max, true);
  w.u16(m.clientId);
  w.u32(0);
  w.u32(static_cast<uint32_t>(text.size() + 1));
  w.bytes(text);
  w.nul();
  return w.finish();
}

DecodeStatus Decode(std::span<const uint8_t> msg, ContextChangeNotification& out) {
  uint16_t version = 0;
  if (DecodeStatus s = Open(msg, MessageId::ContextChangeNotification, version); s != DecodeStatus::Ok) {
    return s;
  }
  Reader r(msg);
  ContextChangeNotification m;
  m.version = version;
  m.clientId = r.u16();
  (void)r.u32();  // always 0
  m.configText = r.text(r.u32());
  if (r.ok()) out = std::move(m);
  return Finish(r);
}

// ---- LocalMessage ----

std::vector<uint8_t> Encode(const LocalMessage& m) {
  TextBudget budget(24);
  Writer w(MessageId::LocalMessage, m.version);
  std::string_view name = budget.take(m.name, kU32Max, true);
  w.u16(m.clientId);
  w.u32(m.transactionId);
  w.u16(m.kind);
  w.u32(m.dataSize);
  w.u32(static_cast<uint32_t>(name.size()));
  w.bytes(name);
  w.nul();
  return w.finish();
}

DecodeStatus Decode(std::span<const uint8_t> msg, LocalMessage& out) {
  uint16_t version = 0;
  if (DecodeStatus s = Open(msg, MessageId::LocalMessage, version); s != DecodeStatus::Ok) return s;
  Reader r(msg);
  LocalMessage m;
  m.version = version;
  m.clientId = r.u16();
  m.transactionId = r.u32();
  m.kind = r.u16();
  m.dataSize = r.u32();
  m.name = r.text(r.u32());
  if (r.ok()) out = std::move(m);
  return Finish(r);
}

bool PeekTransactionId(std::span<const uint8_t> msg, uint32_t& transactionId) {
  if (msg.size() < kHeaderSize) return false;
  Header h = DecodeHeader(msg.data());
  if (h.length < 14 || h.length > msg.size()) return false;
  transactionId = (uint32_t{msg[10]} << 24) | (uint32_t{msg[11]} << 16) | (uint32_t{msg[12]} << 8) |
                  uint32_t{msg[13]};
  return true;
}

uint16_t MapScanResult(uint32_t internalResult, uint16_t version, std::string& statusText) {
  switch (internalResult) {
    case NVAVS_SRC_CLEAN:
      return SRC_VALID;
    case NVAVS_SRC_INFECTED:
    case 0x10006:
      return SRC_INFECTED;
    case NVAVS_SRC_SUSPECTED:
      return version < kVersion105 ? SRC_INFECTED : SRC_SUSPICIOUS;
    case NVAVS_SRC_DISINFECTED:
      return SRC_CURED;
    case NVAVS_SRC_UNSAFE:
      return version < kVersion106 ? SRC_INFECTED : SRC_UNSAFE;
    case NVAVS_SRC_GREYWARE:
      if (version < kVersion105) return SRC_INFECTED;
      return version == kVersion105 ? SRC_SUSPICIOUS : SRC_GREYWARE;
    case NVAVS_SRC_TIMEOUT:
      statusText = "Scan timeout";
      return SRC_ERROR;
    default:
      return SRC_ERROR;
  }
}

bool ReturnModeWantsContent(uint16_t returnMode, uint16_t wireResult) {
  switch (returnMode) {
    case kReturnAlways: return true;
    case kReturnCleanOrCured: return wireResult == SRC_VALID || wireResult == SRC_CURED;
    case kReturnCuredOnly: return wireResult == SRC_CURED;
    default: return false;
  }
}

uint16_t GrantLocalMode(uint16_t requestVersion, uint16_t requestedMode, uint16_t settingMode,
                        bool sameMachine) {
  if (requestVersion < kVersion103 || requestedMode == kLocalNone || settingMode == kLocalNone) {
    return kLocalNone;
  }
  if (!sameMachine) return kLocalNone;
  return std::min(requestedMode, settingMode);
}

std::string BuildServerConfigText(const ServerConfigInfo& info) {
  std::string text;
  text += "Server: " + info.productName + "\n";
  text += "Version: " + info.fileVersion + " (Windows)\n";
  text += "Virus-Database-Version: " + info.virusDbVersion + "\n";
  text += "Support:";
  if (info.virusCheck) text += " virus-check";
  if (info.spamCheck) text += " spam-check";
  if (info.vod) text += " vod";
  text += "\n";
  if (info.spamScannerExists) text += "Spam-Rulebase-Version: " + info.spamRulebaseVersion + "\n";
  return text;
}

}  // namespace nvavsd::scip
