#include "lib/scan/protocol/scip_messages.h"

#include <algorithm>
#include <cstring>

#include "foundation/trace/trace.h"
#include "platform/bytes.h"

namespace nvavsd::scip {
namespace {

// A message under construction: room for the header first, which finish()
// fills in once the length is known. Numbers are big-endian but for the two
// byte-reversed fields of ValidationResponse.
class Writer : public plat::ByteWriter {
 public:
  Writer(MessageId id, uint16_t version)
      : ByteWriter(std::vector<uint8_t>(kHeaderSize)), m_version(version), m_id(static_cast<uint16_t>(id)) {}
  std::vector<uint8_t> finish() {
    EncodeHeader(Header{static_cast<uint32_t>(size()), m_version, m_id}, bytes().data());
    return take();
  }

 private:
  uint16_t m_version;
  uint16_t m_id;
};

// Reads the fields of one message after its header; every read past the end
// fails and stays failed.
class Reader : public plat::ByteReader {
 public:
  explicit Reader(std::span<const uint8_t> msg) : ByteReader(msg) { skip(kHeaderSize); }
  // A text of n bytes, cut at its first NUL.
  std::string text(uint32_t n) {
    const auto* p = reinterpret_cast<const char*>(take(n));
    return p != nullptr ? std::string(p, strnlen(p, n)) : std::string();
  }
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
  h.length = plat::LoadU32be(b);
  h.version = plat::LoadU16be(b + 4);
  h.id = plat::LoadU16be(b + 6);
  return h;
}

void EncodeHeader(const Header& h, uint8_t* b) {
  plat::StoreU32be(b, h.length);
  plat::StoreU16be(b + 4, h.version);
  plat::StoreU16be(b + 6, h.id);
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
  w.u16be(m.clientType);
  w.u16be(static_cast<uint16_t>(name.size()));
  w.raw(name);
  if (v103) {
    std::string_view opts = budget.take(m.defaultOptions, kU32Max, false);
    w.u32be(static_cast<uint32_t>(opts.size()));
    w.raw(opts);
    w.u16be(m.localMode);
  }
  return w.finish();
}

DecodeStatus Decode(std::span<const uint8_t> msg, InteractionRequest& out) {
  uint16_t version = 0;
  if (DecodeStatus s = Open(msg, MessageId::InteractionRequest, version); s != DecodeStatus::Ok) return s;
  Reader r(msg);
  InteractionRequest m;
  m.version = version;
  m.clientType = r.u16be();
  m.name = r.text(r.u16be());
  if (version >= kVersion103) {
    m.defaultOptions = r.text(r.u32be());
    m.localMode = r.u16be();
  }
  if (r.ok()) out = std::move(m);
  return Finish(r);
}

// ---- InteractionResponse ----

std::vector<uint8_t> Encode(const InteractionResponse& m) {
  TextBudget budget(16);
  Writer w(MessageId::InteractionResponse, m.version);
  std::string_view text = budget.take(m.configText, kU16Max, true);
  w.u16be(m.clientId);
  w.u16be(m.status);
  if (m.configText.empty()) {
    w.u16be(0);
  } else {
    w.u16be(static_cast<uint16_t>(text.size() + 1));
    w.raw(text);
    w.u8(0);
  }
  w.u16be(m.version >= kVersion103 ? m.localMode : 0);
  return w.finish();
}

DecodeStatus Decode(std::span<const uint8_t> msg, InteractionResponse& out) {
  uint16_t version = 0;
  if (DecodeStatus s = Open(msg, MessageId::InteractionResponse, version); s != DecodeStatus::Ok) return s;
  Reader r(msg);
  InteractionResponse m;
  m.version = version;
  m.clientId = r.u16be();
  m.status = r.u16be();
  m.configText = r.text(r.u16be());
  m.localMode = r.u16be();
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
  w.u16be(m.clientId);
  w.u32be(m.transactionId);
  w.u16be(m.direction);
  w.u16be(m.scanType);
  w.u16be(m.returnMode);
  w.u16be(static_cast<uint16_t>(name.size()));
  w.raw(name);
  if (v101) {
    std::string_view source = budget.take(m.source, kU16Max, false);
    std::string_view destination = budget.take(m.destination, kU16Max, false);
    w.u16be(m.contentType);
    w.u16be(static_cast<uint16_t>(source.size()));
    w.raw(source);
    w.u16be(static_cast<uint16_t>(destination.size()));
    w.raw(destination);
  }
  if (v102) {
    std::string_view options = budget.take(m.options, kU32Max, false);
    w.u16be(m.quarantine);
    w.u32be(static_cast<uint32_t>(options.size()));
    w.raw(options);
  }
  return w.finish();
}

DecodeStatus Decode(std::span<const uint8_t> msg, ValidationRequest& out) {
  uint16_t version = 0;
  if (DecodeStatus s = Open(msg, MessageId::ValidationRequest, version); s != DecodeStatus::Ok) return s;
  Reader r(msg);
  ValidationRequest m;
  m.version = version;
  m.clientId = r.u16be();
  m.transactionId = r.u32be();
  m.direction = r.u16be();
  m.scanType = r.u16be();
  m.returnMode = r.u16be();
  m.objectName = r.text(r.u16be());
  if (version >= kVersion101) {
    m.contentType = r.u16be();
    m.source = r.text(r.u16be());
    m.destination = r.text(r.u16be());
  }
  if (version >= kVersion102) {
    m.quarantine = r.u16be();
    m.options = r.text(r.u32be());
  }
  if (r.ok()) out = std::move(m);
  return Finish(r);
}

// ---- ValidationResponse ----

std::vector<uint8_t> Encode(const ValidationResponse& m) {
  Writer w(MessageId::ValidationResponse, m.version);
  w.u16be(m.clientId);
  w.u32be(m.transactionId);
  w.u16be(m.code);
  w.u32le(m.inputAddress);
  w.u16le(m.inputPort);
  w.u32le(m.outputAddress);
  w.u16le(m.outputPort);
  return w.finish();
}

DecodeStatus Decode(std::span<const uint8_t> msg, ValidationResponse& out) {
  uint16_t version = 0;
  if (DecodeStatus s = Open(msg, MessageId::ValidationResponse, version); s != DecodeStatus::Ok) return s;
  Reader r(msg);
  ValidationResponse m;
  m.version = version;
  m.clientId = r.u16be();
  m.transactionId = r.u32be();
  m.code = r.u16be();
  m.inputAddress = r.u32le();
  m.inputPort = r.u16le();
  m.outputAddress = r.u32le();
  m.outputPort = r.u16le();
  if (r.ok()) out = m;
  return Finish(r);
}

// ---- DropRequest ----

std::vector<uint8_t> Encode(const DropRequest& m) {
  Writer w(MessageId::DropRequest, m.version);
  w.u16be(m.clientId);
  w.u32be(m.transactionId);
  return w.finish();
}

DecodeStatus Decode(std::span<const uint8_t> msg, DropRequest& out) {
  uint16_t version = 0;
  if (DecodeStatus s = Open(msg, MessageId::DropRequest, version); s != DecodeStatus::Ok) return s;
  Reader r(msg);
  DropRequest m;
  m.version = version;
  m.clientId = r.u16be();
  m.transactionId = r.u32be();
  if (r.ok()) out = m;
  return Finish(r);
}

// ---- ValidationResult ----

std::vector<uint8_t> Encode(const ValidationResult& m) {
  TextBudget budget(18);
  Writer w(MessageId::ValidationResult, m.version);
  std::string_view text = budget.take(m.statusText, kU16Max, true);
  w.u16be(m.clientId);
  w.u32be(m.transactionId);
  w.u16be(m.result);
  w.u16be(static_cast<uint16_t>(text.size() + 1));
  w.raw(text);
  w.u8(0);
  return w.finish();
}

DecodeStatus Decode(std::span<const uint8_t> msg, ValidationResult& out) {
  uint16_t version = 0;
  if (DecodeStatus s = Open(msg, MessageId::ValidationResult, version); s != DecodeStatus::Ok) return s;
  Reader r(msg);
  ValidationResult m;
  m.version = version;
  m.clientId = r.u16be();
  m.transactionId = r.u32be();
  m.result = r.u16be();
  m.statusText = r.text(r.u16be());
  if (r.ok()) out = std::move(m);
  return Finish(r);
}

// ---- ContextChangeNotification ----

std::vector<uint8_t> Encode(const ContextChangeNotification& m) {
  TextBudget budget(18);
  Writer w(MessageId::ContextChangeNotification, m.version);
  std::string_view text = budget.take(m.configText, kU32Max, true);
  w.u16be(m.clientId);
  w.u32be(0);
  w.u32be(static_cast<uint32_t>(text.size() + 1));
  w.raw(text);
  w.u8(0);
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
  m.clientId = r.u16be();
  (void)r.u32be();  // always 0
  m.configText = r.text(r.u32be());
  if (r.ok()) out = std::move(m);
  return Finish(r);
}

// ---- LocalMessage ----

std::vector<uint8_t> Encode(const LocalMessage& m) {
  TextBudget budget(24);
  Writer w(MessageId::LocalMessage, m.version);
  std::string_view name = budget.take(m.name, kU32Max, true);
  w.u16be(m.clientId);
  w.u32be(m.transactionId);
  w.u16be(m.kind);
  w.u32be(m.dataSize);
  w.u32be(static_cast<uint32_t>(name.size()));
  w.raw(name);
  w.u8(0);
  return w.finish();
}

DecodeStatus Decode(std::span<const uint8_t> msg, LocalMessage& out) {
  uint16_t version = 0;
  if (DecodeStatus s = Open(msg, MessageId::LocalMessage, version); s != DecodeStatus::Ok) return s;
  Reader r(msg);
  LocalMessage m;
  m.version = version;
  m.clientId = r.u16be();
  m.transactionId = r.u32be();
  m.kind = r.u16be();
  m.dataSize = r.u32be();
  m.name = r.text(r.u32be());
  if (r.ok()) out = std::move(m);
  return Finish(r);
}

bool PeekTransactionId(std::span<const uint8_t> msg, uint32_t& transactionId) {
  if (msg.size() < kHeaderSize) return false;
  Header h = DecodeHeader(msg.data());
  if (h.length < 14 || h.length > msg.size()) return false;
  transactionId = plat::LoadU32be(msg.data() + 10);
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

std::string EscapedName(std::string_view name) { return DebugEscaped(name); }

uint32_t SpoolFileClientPid(std::string_view name) {
  const std::string_view prefix = kSpoolFilePrefix, suffix = kSpoolFileSuffix;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return 0;
  name.remove_prefix(prefix.size());
  if (name.starts_with('0')) return 0;  // written without leading zeros
  uint64_t pid = 0;
  size_t digits = 0;
  for (; digits < name.size() && name[digits] >= '0' && name[digits] <= '9' && pid <= UINT32_MAX; ++digits)
    pid = pid * 10 + static_cast<uint64_t>(name[digits] - '0');
  // Digits, then '_' before the rest and the suffix.
  if (digits == 0 || pid > INT32_MAX || name.size() <= digits + suffix.size() || name[digits] != '_') return 0;
  return static_cast<uint32_t>(pid);
}

}  // namespace nvavsd::scip
