#include "standins/agent/daemon/broker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <sys/socket.h>

#include "platform/timers/clock.h"
#include "standins/agent/agent_socket.h"
#include "standins/agent/alert_wire.h"
#include "standins/agent/bytes.h"
#include "standins/agent/nvma_types.h"
#include "standins/agent/policy_text.h"

namespace nvma_daemon {

using nvma_wire::Frame;
using nvma_wire::FrameKind;

namespace {

std::vector<uint8_t> StatusOnly(int32_t status) {
  nvma_wire::Writer w;
  w.i32le(status);
  return std::move(w.bytes());
}

void Reply(const std::shared_ptr<Connection>& c, uint32_t seq, uint32_t status, std::vector<uint8_t> data = {}) {
  Frame r;
  r.kind = FrameKind::Reply;
  r.seq = seq;
  r.status = status;
  r.data = std::move(data);
  c->Write(r);
}
}  // namespace

Broker::Broker(AgentStore& store, uint32_t queueLimit) : m_store(store), m_queueLimit(queueLimit) {
  m_reportBroker = std::make_unique<ReportBroker>(
      [this](const std::shared_ptr<Connection>& target, uint32_t msgId, std::vector<uint8_t> data) {
        std::lock_guard<std::mutex> g(m_lock);
        return PostLocked(target, NVMA_NRB_HANDLER_OID, msgId, std::move(data));
      });
}

bool Connection::Write(const Frame& f) {
  auto bytes = nvma_wire::EncodeFrame(f);
  std::lock_guard<std::mutex> g(writeLock);
  if (nvma_wire::WriteAll(fd, bytes)) return true;
  // A client that does not read (or is gone) loses its connection, so that
  // later writes fail at once instead of holding others up.
  ::shutdown(fd, SHUT_RDWR);
  return false;
}

bool Broker::IsBuiltin(const std::string& oid) const {
  return oid == NVMA_POLICY_HANDLER_OID || oid == NVMA_ALERT_HANDLER_OID || oid == NVMA_VERSION_HANDLER_OID ||
         oid == NVMA_NRB_HANDLER_OID;
}

bool Broker::OnFrame(const std::shared_ptr<Connection>& c, Frame& f) {
  switch (f.kind) {
    case FrameKind::Register: {
      uint32_t status = NVMA_OK;
      {
        std::lock_guard<std::mutex> g(m_lock);
        if (!c->oid.empty() || IsBuiltin(f.oid) || m_modules.count(f.oid)) {
          status = NVMA_E_ALREADY_REGISTERED;
        } else {
          c->oid = f.oid;
          m_modules[f.oid] = c;
        }
      }
      Reply(c, f.seq, status);
      if (status == NVMA_OK) NoticeModule(VCHM_MODULE_REGISTERED, f.oid);
      return true;
    }
    case FrameKind::Unregister: {
      std::string oid;
      {
        std::lock_guard<std::mutex> g(m_lock);
        oid = c->oid;
        if (!oid.empty()) m_modules.erase(oid);
        c->oid.clear();
        c->subscriptions.clear();
        c->vchRegistered = false;
      }
      Reply(c, f.seq, oid.empty() ? NVMA_E_SENDER_NOT_REGISTERED : NVMA_OK);
      if (!oid.empty()) NoticeModule(VCHM_MODULE_UNREGISTERED, oid);
      return true;
    }
    case FrameKind::Send:
    case FrameKind::Post: {
      bool sync = f.kind == FrameKind::Send;
      {
        std::lock_guard<std::mutex> g(m_lock);
        if (c->oid.empty()) {
          Reply(c, f.seq, NVMA_E_SENDER_NOT_REGISTERED);
          return true;
        }
      }
      if (IsBuiltin(f.oid)) {
        std::vector<uint8_t> response;
        uint32_t status = HandleBuiltin(c, f.oid, f.msgId, f.data, response);
        Reply(c, f.seq, status, sync ? std::move(response) : std::vector<uint8_t>{});
        return true;
      }
      Forward(c, f, sync);
      return true;
    }
    case FrameKind::Respond: {
      std::shared_ptr<Connection> origin;
      uint32_t originSeq = 0;
      {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_deliveries.find(f.seq);
        if (it == m_deliveries.end() || it->second.target.lock() != c) return true;
        if (c->waiting > 0) --c->waiting;
        if (it->second.sync) {
          origin = it->second.origin.lock();
          originSeq = it->second.originSeq;
        }
        m_deliveries.erase(it);
      }
      if (origin) Reply(origin, originSeq, f.status, std::move(f.data));
      return true;
    }
    default:
      // Reply and Deliver travel only from the agent to its clients.
      return false;
  }
}

void Broker::Forward(const std::shared_ptr<Connection>& c, Frame& f, bool sync) {
  std::unique_lock<std::mutex> g(m_lock);
  auto it = m_modules.find(f.oid);
  if (it == m_modules.end()) {
    g.unlock();
    Reply(c, f.seq, NVMA_E_RECIPIENT_NOT_REGISTERED);
    return;
  }
  std::shared_ptr<Connection> target = it->second;
  if (target->waiting >= m_queueLimit) {
    g.unlock();
    Reply(c, f.seq, NVMA_E_QUEUE_FULL);
    return;
  }
  uint32_t id = m_nextDelivery++;
  if (m_nextDelivery == 0) m_nextDelivery = 1;
  m_deliveries[id] = Delivery{c, f.seq, target, sync};
  ++target->waiting;
  Frame d;
  d.kind = FrameKind::Deliver;
  d.seq = id;
  d.flags = sync ? nvma_wire::kDeliverSync : 0;
  d.oid = c->oid;
  d.msgId = f.msgId;
  d.data = std::move(f.data);
  g.unlock();
  if (!target->Write(d)) {
    // The recipient is going away; its close answers a waiting sender.
    if (!sync) Reply(c, f.seq, NVMA_E_RECIPIENT_NOT_REGISTERED);
    return;
  }
  if (!sync) Reply(c, f.seq, NVMA_OK);
}

bool Broker::PostLocked(const std::shared_ptr<Connection>& target, const std::string& source, uint32_t msgId,
                        std::vector<uint8_t> data) {
  if (target->closed || target->waiting >= m_queueLimit) return false;
  uint32_t id = m_nextDelivery++;
  if (m_nextDelivery == 0) m_nextDelivery = 1;
  m_deliveries[id] = Delivery{{}, 0, target, false};
  ++target->waiting;
  Frame d;
  d.kind = FrameKind::Deliver;
  d.seq = id;
  d.flags = 0;
  d.oid = source;
  d.msgId = msgId;
  d.data = std::move(data);
  target->Write(d);
  return true;
}

void Broker::OnClosed(const std::shared_ptr<Connection>& c) {
  std::vector<std::pair<std::shared_ptr<Connection>, uint32_t>> orphans;
  std::string oid;
  {
    std::lock_guard<std::mutex> g(m_lock);
    c->closed = true;
    oid = c->oid;
    if (!oid.empty()) {
      auto it = m_modules.find(oid);
      if (it != m_modules.end() && it->second == c) m_modules.erase(it);
    }
    c->oid.clear();
    c->subscriptions.clear();
    for (auto it = m_deliveries.begin(); it != m_deliveries.end();) {
      auto target = it->second.target.lock();
      if (!target || target == c) {
        if (it->second.sync)
          if (auto origin = it->second.origin.lock()) orphans.emplace_back(origin, it->second.originSeq);
        it = m_deliveries.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [origin, seq] : orphans) Reply(origin, seq, NVMA_E_RECIPIENT_NOT_REGISTERED);
  if (!oid.empty()) NoticeModule(VCHM_MODULE_UNREGISTERED, oid);
}

void Broker::AnnounceEnd() {
  std::lock_guard<std::mutex> g(m_lock);
  for (auto& [oid, c] : m_modules) {
    PostLocked(c, NVMA_VERSION_HANDLER_OID, NVMAM_QUERY_END_SESSION, {});
    PostLocked(c, NVMA_VERSION_HANDLER_OID, NVMAM_END_SESSION, {});
  }
}

void Broker::NoticeModule(uint32_t msgId, const std::string& oid) {
  std::vector<uint8_t> data(oid.begin(), oid.end());
  data.push_back(0);
  std::lock_guard<std::mutex> g(m_lock);
  for (auto& [other, c] : m_modules)
    if (c->vchRegistered && other != oid) PostLocked(c, NVMA_VERSION_HANDLER_OID, msgId, data);
}

uint32_t Broker::HandleBuiltin(const std::shared_ptr<Connection>& c, const std::string& dest, uint32_t msgId,
                               const std::vector<uint8_t>& data, std::vector<uint8_t>& response) {
  if (msgId == NVMAM_GET_VERSION) {
    response = {static_cast<uint8_t>(NVMA_AGENT_VERSION & 0xFF), static_cast<uint8_t>(NVMA_AGENT_VERSION >> 8)};
    return NVMA_OK;
  }
  if (msgId == NVMAM_PING) return NVMA_OK;
  if (dest == NVMA_POLICY_HANDLER_OID) return PolicyMessage(c, msgId, data, response);
  if (dest == NVMA_ALERT_HANDLER_OID) return AlertMessage(msgId, data, response);
  if (dest == NVMA_NRB_HANDLER_OID) return m_reportBroker->OnMessage(c, msgId, data, response);
  return VersionMessage(c, msgId);
}

uint32_t Broker::VersionMessage(const std::shared_ptr<Connection>& c, uint32_t msgId) {
  std::lock_guard<std::mutex> g(m_lock);
  if (msgId == VCHM_REGISTER_MODULE) {
    c->vchRegistered = true;
    return NVMA_OK;
  }
  if (msgId == VCHM_UNREGISTER_MODULE) {
    c->vchRegistered = false;
    return NVMA_OK;
  }
  return NVMA_E_UNHANDLED;
}

int32_t Broker::ApplySet(const std::vector<nvpolicy::SetEntry>& entries) {
  std::lock_guard<std::mutex> g(m_setLock);
  switch (m_store.Set(entries)) {
    case AgentStore::SetResult::Stored:
      break;
    case AgentStore::SetResult::Changed:
      return ZBP_E_TABLE_CHANGED;
    case AgentStore::SetResult::Failed:
      return ZBP_E_SET_RESOURCE;
  }
  std::vector<nvpolicy::Oid> changed;
  for (const auto& e : entries) changed.push_back(e.oid);
  NotifyChanged(changed);
  return ZBP_OK;
}

void Broker::NotifyChanged(const std::vector<nvpolicy::Oid>& changed) {
  std::lock_guard<std::mutex> g(m_lock);
  for (auto& [oid, c] : m_modules) {
    std::vector<const nvpolicy::Oid*> hits;
    for (const auto& o : changed)
      for (const auto& p : c->subscriptions)
        if (nvpolicy::PatternCovers(p, o)) {
          hits.push_back(&o);
          break;
        }
    if (hits.empty()) continue;
    for (size_t start = 0; start < hits.size(); start += 0xFFFF) {
      size_t n = std::min<size_t>(hits.size() - start, 0xFFFF);
      nvma_wire::Writer w;
      w.u32le(++m_changeNumber);
      w.u16le(static_cast<uint16_t>(n));
      for (size_t i = start; i < start + n; ++i) nvpolicy::PackOid(w, *hits[i]);
      PostLocked(c, NVMA_POLICY_HANDLER_OID, CHN_POLICY_CHANGED, std::move(w.bytes()));
    }
  }
}

uint32_t Broker::PolicyMessage(const std::shared_ptr<Connection>& c, uint32_t msgId, const std::vector<uint8_t>& data,
                               std::vector<uint8_t>& response) {
  switch (msgId) {
    case CHM_GET_POLICY: {
      nvma_wire::Reader r(data.data(), data.size());
      nvpolicy::Oid oid;
      if (!nvpolicy::UnpackOid(r, oid) || !r.atEnd() || oid.wildcard) {
        response = StatusOnly(ZBP_E_BAD_OID);
        return NVMA_OK;
      }
      uint64_t changeNumber = 0;
      auto v = m_store.Get(oid, &changeNumber);
      if (!v) {
        response = StatusOnly(ZBP_E_NO_OID);
        return NVMA_OK;
      }
      nvma_wire::Writer w;
      w.i32le(ZBP_OK);
      nvpolicy::EncodeGetReply(w, *v, changeNumber);
      response = std::move(w.bytes());
      return NVMA_OK;
    }
    case CHM_SET_POLICY: {
      nvpolicy::SetEntry e;
      if (!nvpolicy::DecodeSetRequest(data.data(), data.size(), e)) {
        response = StatusOnly(ZBP_E_TYPE);
        return NVMA_OK;
      }
      response = StatusOnly(ApplySet({std::move(e)}));
      return NVMA_OK;
    }
    case CHM_SET_POLICY_GROUP: {
      std::vector<nvpolicy::SetEntry> entries;
      nvma_wire::Writer w;
      if (!nvpolicy::DecodeGroupSetPackage(data.data(), data.size(), entries) || entries.empty()) {
        w.i32le(ZBP_E_TYPE);
        w.i32le(0);
      } else {
        int32_t rc = ApplySet(entries);
        w.i32le(rc);
        w.i32le(rc == ZBP_OK ? -1 : 0);
      }
      response = std::move(w.bytes());
      return NVMA_OK;
    }
    case CHM_CHECK_IN: {
      nvma_wire::Reader r(data.data(), data.size());
      nvpolicy::Oid oid;
      if (!nvpolicy::UnpackOid(r, oid) || !r.atEnd()) {
        response = StatusOnly(ZBP_E_BAD_OID);
        return NVMA_OK;
      }
      std::lock_guard<std::mutex> g(m_lock);
      if (c->subscriptions.size() >= 1024) {
        response = StatusOnly(ZBP_E_SET_RESOURCE);
        return NVMA_OK;
      }
      if (std::find(c->subscriptions.begin(), c->subscriptions.end(), oid) == c->subscriptions.end())
        c->subscriptions.push_back(oid);
      response = StatusOnly(ZBP_OK);
      return NVMA_OK;
    }
    case CHM_CHECK_OUT: {
      std::lock_guard<std::mutex> g(m_lock);
      c->subscriptions.clear();
      response = StatusOnly(ZBP_OK);
      return NVMA_OK;
    }
    case CHM_GET_STATE: {
      if (data.size() != 4) {
        response = {};
        return NVMA_E_INVALID_PARAMETER;
      }
      nvma_wire::Writer w;
      w.u32le(m_store.Count());
      {
        std::lock_guard<std::mutex> g(m_lock);
        w.u32le(m_changeNumber);
      }
      response = std::move(w.bytes());
      return NVMA_OK;
    }
    case CHM_NEXT_OID: {
      nvma_wire::Reader r(data.data(), data.size());
      nvpolicy::Oid oid;
      if (!data.empty() && (!nvpolicy::UnpackOid(r, oid) || !r.atEnd())) {
        response = StatusOnly(ZBP_E_BAD_OID);
        return NVMA_OK;
      }
      auto next = m_store.Next(oid);
      if (!next) {
        response = StatusOnly(ZBP_E_NO_OID);
        return NVMA_OK;
      }
      nvma_wire::Writer w;
      w.i32le(ZBP_OK);
      nvpolicy::PackOid(w, *next);
      response = std::move(w.bytes());
      return NVMA_OK;
    }
    case CHM_IMPORT_FILE: {
      std::string path(data.begin(), data.end());
      if (auto nul = path.find('\0'); nul != std::string::npos) path.resize(nul);
      if (path.empty() || path.front() != '/' || path.size() > kMaxImportPathBytes) {
        response = StatusOnly(ZBP_E_RANGE);
        return NVMA_OK;
      }
      // Only a regular file: a FIFO or device named here must not hold the
      // client's thread (opened without waiting, looked at once open).
      int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      struct stat st {};
      if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        response = StatusOnly(ZBP_E_NO_FILE);
        return NVMA_OK;
      }
      std::string text(nvpolicy::kMaxPolicyText + 1, '\0');
      size_t got = 0;
      bool readFailed = false;
      while (got < text.size()) {
        ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) readFailed = true;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      ::close(fd);
      text.resize(got);
      if (readFailed) {
        response = StatusOnly(ZBP_E_READ_FILE);
        return NVMA_OK;
      }
      std::vector<nvpolicy::SetEntry> entries;
      nvpolicy::ParseError err;
      if (!nvpolicy::ParsePolicyText(text, entries, err)) {
        response = StatusOnly(err.status);
        return NVMA_OK;
      }
      response = StatusOnly(entries.empty() ? ZBP_OK : ApplySet(entries));
      return NVMA_OK;
    }
    default:
      return NVMA_E_UNHANDLED;
  }
}

uint32_t Broker::AlertMessage(uint32_t msgId, const std::vector<uint8_t>& data, std::vector<uint8_t>& response) {
  if (msgId == AHM_ALERT) {
    nvma_alert::WireAlert a;
    if (!nvma_alert::ParseWireAlert(data.data(), data.size(), a)) return NVMA_E_INVALID_PARAMETER;
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(plat::WallNow().time_since_epoch()).count();
    return m_store.AddAlert(now, data, nullptr) ? NVMA_OK : NVMA_E_OUT_OF_MEMORY;
  }
  if (msgId == AHM_READ_ALERTS) {
    nvma_wire::Reader r(data.data(), data.size());
    uint64_t after = r.u32le();
    after |= static_cast<uint64_t>(r.u32le()) << 32;
    uint32_t limit = r.u32le();
    if (!r.atEnd()) return NVMA_E_INVALID_PARAMETER;
    if (limit == 0 || limit > 1000) limit = 1000;
    auto rows = m_store.AlertsAfter(static_cast<int64_t>(after), limit);
    nvma_wire::Writer w;
    w.u32le(static_cast<uint32_t>(rows.size()));
    for (const auto& a : rows) {
      w.u32le(static_cast<uint32_t>(a.id));
      w.u32le(static_cast<uint32_t>(static_cast<uint64_t>(a.id) >> 32));
      w.u32le(static_cast<uint32_t>(a.timeMs));
      w.u32le(static_cast<uint32_t>(static_cast<uint64_t>(a.timeMs) >> 32));
      w.blob(a.record.data(), a.record.size());
    }
    response = std::move(w.bytes());
    return NVMA_OK;
  }
  return NVMA_E_UNHANDLED;
}

}  // namespace nvma_daemon
