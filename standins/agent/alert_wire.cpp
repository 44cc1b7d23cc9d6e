#include "standins/agent/alert_wire.h"

#include "standins/agent/bytes.h"

namespace nvma_alert {

namespace {
bool ReadText(nvma_wire::Reader& r, std::optional<std::string>& out) {
  uint32_t len = r.u32le();
  if (!r.ok() || len > kMaxAlertText) return r.fail();
  if (len == 0) {
    out.reset();
    return true;
  }
  const uint8_t* p = r.take(len);
  if (!p) return false;
  // The length counts the terminating NUL; the text ends at the first NUL.
  std::string s(reinterpret_cast<const char*>(p), len);
  size_t nul = s.find('\0');
  if (nul != std::string::npos) s.resize(nul);
  out = std::move(s);
  return true;
}

void WriteText(nvma_wire::Writer& w, const std::optional<std::string>& t) {
  if (!t) {
    w.u32le(0);
    return;
  }
  w.u32le(static_cast<uint32_t>(t->size() + 1));
  w.raw(t->data(), t->size());
  w.u8(0);
}
}  // namespace

bool ParseWireAlert(const uint8_t* p, size_t n, WireAlert& out) {
  nvma_wire::Reader r(p, n);
  WireAlert a;
  a.marker = r.u16le();
  if (!ReadText(r, a.sourceOid) || !ReadText(r, a.sourceName)) return false;
  a.alertId = r.u16le();
  a.severity = r.u16le();
  if (!ReadText(r, a.textA) || !ReadText(r, a.textB)) return false;
  uint16_t count = r.u16le();
  if (!r.ok() || count > kMaxAlertArgs) return false;
  a.args.resize(count);
  for (auto& arg : a.args)
    if (!ReadText(r, arg)) return false;
  if (!ReadText(r, a.textC)) return false;
  a.flag = r.u16le();
  if (!ReadText(r, a.textD) || !ReadText(r, a.textE)) return false;
  if (MarkerHasExtra(a.marker)) a.extra = r.u32le();
  if (!r.atEnd()) return false;
  out = std::move(a);
  return true;
}

std::vector<uint8_t> EncodeWireAlert(const WireAlert& a) {
  nvma_wire::Writer w;
  w.u16le(a.marker);
  WriteText(w, a.sourceOid);
  WriteText(w, a.sourceName);
  w.u16le(a.alertId);
  w.u16le(a.severity);
  WriteText(w, a.textA);
  WriteText(w, a.textB);
  w.u16le(static_cast<uint16_t>(a.args.size()));
  for (const auto& arg : a.args) WriteText(w, arg);
  WriteText(w, a.textC);
  w.u16le(a.flag);
  WriteText(w, a.textD);
  WriteText(w, a.textE);
  if (MarkerHasExtra(a.marker)) w.u32le(a.extra);
  return std::move(w.bytes());
}

}  // namespace nvma_alert
