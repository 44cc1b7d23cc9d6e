#include "foundation/alerts/alert_record.h"

#include <mutex>
#include <new>

#include "platform/bytes.h"

namespace {
std::mutex g_oidLock;
std::string g_handlerOid = NVMA_ALERT_HANDLER_OID;

void PutText(plat::ByteWriter& w, const std::optional<std::string>& t) {
  if (!t) {
    w.u32le(0);
    return;
  }
  w.u32le(static_cast<uint32_t>(t->size() + 1));
  w.raw(t->data(), t->size());
  w.u8(0);
}
}  // namespace

uint16_t AlertSeverity(uint32_t severity) {
  return severity >= 1 && severity <= 5 ? static_cast<uint16_t>(severity) : 4;
}

NVMASTATUS ConvertAlertRecord(const AlertRecord& wide, AlertRecord& narrow) {
  uint16_t marker;
  if (wide.sizeMarker == ALERT_RECORD_WIDE || wide.sizeMarker == ALERT_RECORD_NARROW)
    marker = ALERT_RECORD_NARROW;
  else if (wide.sizeMarker == ALERT_RECORD_WIDE32 || wide.sizeMarker == ALERT_RECORD_NARROW32)
    marker = ALERT_RECORD_NARROW32;
  else
    return NVMA_E_INCOMPATIBLE_VERSION;
  try {
    narrow = wide;
  } catch (const std::bad_alloc&) {
    return NVMA_E_OUT_OF_MEMORY;
  }
  narrow.sizeMarker = marker;
  narrow.extraValue = 0;
  return NVMA_OK;
}

std::vector<uint8_t> EncodeAlertRecord(const AlertRecord& r) {
  plat::ByteWriter w;
  w.u16le(r.sizeMarker);
  PutText(w, r.sourceOid);
  PutText(w, r.sourceName);
  w.u16le(r.alertId);
  w.u16le(r.severity);
  PutText(w, r.textA);
  PutText(w, r.textB);
  w.u16le(static_cast<uint16_t>(r.args.size()));
  for (const auto& a : r.args) PutText(w, a);
  PutText(w, r.textC);
  w.u16le(r.flag);
  PutText(w, r.textD);
  PutText(w, r.textE);
  if (r.sizeMarker == ALERT_RECORD_NARROW || r.sizeMarker == ALERT_RECORD_NARROW32) w.u32le(r.extraValue);
  return w.take();
}

NVMASTATUS CreateAlertMessage(const AlertRecord& record, HNVMAMSG* msg) {
  try {
    auto bytes = EncodeAlertRecord(record);
    HNVMAMSG m = nullptr;
    if (NVMACreateMessage(AHM_ALERT, &m) != NVMA_OK) return NVMA_E_OUT_OF_MEMORY;
    if (NVMASetMessageData(m, bytes.data(), static_cast<uint32_t>(bytes.size())) != NVMA_OK) {
      NVMADeleteMessage(m);
      return NVMA_E_OUT_OF_MEMORY;
    }
    *msg = m;
    return NVMA_OK;
  } catch (const std::bad_alloc&) {
    return NVMA_E_OUT_OF_MEMORY;
  }
}

NVMASTATUS SendAlertMessage(HNVMAMODULE session, const AlertRecord* record, uint32_t timeoutMs, uint32_t mode) {
  if (!session || !record) return NVMA_E_INVALID_PARAMETER;
  ZbPolicyVar handler = nullptr;
  {
    std::lock_guard<std::mutex> g(g_oidLock);
    if (ZbpCreatePolicyOID(g_handlerOid.c_str(), &handler) != 0) return NVMA_E_UNKNOWN;
  }
  HNVMAMSG msg = nullptr;
  NVMASTATUS st = CreateAlertMessage(*record, &msg);
  if (st == NVMA_OK) {
    if (mode == 0)
      st = NVMASendMessage(session, handler, msg, timeoutMs);
    else if (mode == 1)
      st = NVMAPostMessage(session, handler, msg);
    else
      st = NVMA_E_UNKNOWN;
    NVMADeleteMessage(msg);
  }
  ZbpClose(handler);
  return st;
}

NVMASTATUS SendAlert(HNVMAMODULE session, const AlertRecord* record, uint32_t timeoutMs) {
  if (!session || !record) return NVMA_E_INVALID_PARAMETER;
  AlertRecord narrow;
  NVMASTATUS st = ConvertAlertRecord(*record, narrow);
  if (st != NVMA_OK) return st;
  return SendAlertMessage(session, &narrow, timeoutMs, 0);
}

namespace alerts_testing {
void SetHandlerOid(const char* oid) {
  std::lock_guard<std::mutex> g(g_oidLock);
  g_handlerOid = oid ? oid : NVMA_ALERT_HANDLER_OID;
}
}  // namespace alerts_testing
