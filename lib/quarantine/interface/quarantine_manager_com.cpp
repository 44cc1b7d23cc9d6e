#include "lib/quarantine/interface/quarantine_manager_com.h"

#include "platform/com/class_records.h"
#include "platform/com/client.h"

using plat::com::ArgReader;
using plat::com::ArgWriter;
using plat::com::RemoteObject;
using plat::com::RPC_X_BAD_STUB_DATA;

namespace {

void Write(ArgWriter& w, const VLT_QUARANTINE_MAIL_INFO& m) {
  w.String(m.objectId).String(m.serverAddress).String(m.senderHostName).String(m.senderHostIp).String(m.sender);
  w.String(m.recipients).String(m.subject).Int32(m.reason).Int32(m.messageSize).String(m.reasonDetails);
  w.String(m.storagePath).Blob(m.metaData).String(m.commitToken);
}

bool ReadMail(ArgReader& r, VLT_QUARANTINE_MAIL_INFO& m) {
  return r.String(m.objectId) && r.String(m.serverAddress) && r.String(m.senderHostName) &&
         r.String(m.senderHostIp) && r.String(m.sender) && r.String(m.recipients) && r.String(m.subject) &&
         r.Int32(m.reason) && r.Int32(m.messageSize) && r.String(m.reasonDetails) && r.String(m.storagePath) &&
         r.Blob(m.metaData) && (r.Done() || r.String(m.commitToken));
}

void Write(ArgWriter& w, const VLT_QUARANTINE_ATTACHMENT_INFO& a) {
  w.String(a.objectId).Int32(a.reason).String(a.reasonDetails).Int32(a.attachmentSize).String(a.storagePath);
  w.String(a.sender).String(a.recipients).String(a.subject).String(a.mailBoxName).String(a.parentFolder);
  w.Blob(a.metaData).String(a.commitToken);
}

bool ReadAttachment(ArgReader& r, VLT_QUARANTINE_ATTACHMENT_INFO& a) {
  return r.String(a.objectId) && r.Int32(a.reason) && r.String(a.reasonDetails) && r.Int32(a.attachmentSize) &&
         r.String(a.storagePath) && r.String(a.sender) && r.String(a.recipients) && r.String(a.subject) &&
         r.String(a.mailBoxName) && r.String(a.parentFolder) && r.Blob(a.metaData) &&
         (r.Done() || r.String(a.commitToken));
}

class FQuarantineManagerProxy final : public IFQuarantineManager {
 public:
  explicit FQuarantineManagerProxy(std::unique_ptr<RemoteObject> object) : m_object(std::move(object)) {}

  HRESULT QuarantineMail(const VLT_QUARANTINE_MAIL_INFO* MailInfo, int64_t* quarantineId) override {
    return Commit(kSlotQuarantineMail, MailInfo, quarantineId);
  }

  HRESULT QuarantineAttachment(const VLT_QUARANTINE_ATTACHMENT_INFO* AttachmentInfo, int64_t* quarantineId) override {
    return Commit(kSlotQuarantineAttachment, AttachmentInfo, quarantineId);
  }

  HRESULT ProcessQuarantinedItemCompleted(int64_t quarantineId, int32_t processStatus,
                                          const std::string& reasonDetails) override {
    return Report(kSlotProcessQuarantinedItemCompleted, quarantineId, processStatus, reasonDetails);
  }

  HRESULT UpdateQuarantinedItemReason(int64_t quarantineId, int32_t processStatus,
                                      const std::string& reasonDetails) override {
    return Report(kSlotUpdateQuarantinedItemReason, quarantineId, processStatus, reasonDetails);
  }

 private:
  // The record (or its absence), then the call; the out argument is the id.
  template <class Record>
  HRESULT Commit(uint32_t slot, const Record* record, int64_t* quarantineId) {
    if (quarantineId == nullptr) return E_POINTER;
    ArgWriter w;
    w.Int32(record != nullptr ? 1 : 0);
    if (record != nullptr) Write(w, *record);
    RemoteObject::Reply reply;
    HRESULT hr = m_object->Call(slot, w, reply);
    if (reply.body.empty()) return hr;  // the call layer failed; no out value came back
    ArgReader out = reply.Args();
    if (!out.Int64(*quarantineId) || !out.Done()) return RPC_X_BAD_STUB_DATA;
    return hr;
  }

  HRESULT Report(uint32_t slot, int64_t quarantineId, int32_t processStatus, const std::string& reasonDetails) {
    ArgWriter w;
    w.Int64(quarantineId).Int32(processStatus).String(reasonDetails);
    RemoteObject::Reply reply;
    return m_object->Call(slot, w, reply);
  }

  std::unique_ptr<RemoteObject> m_object;
};

class IFQuarantineManagerStub final : public plat::com::Stub {
 public:
  explicit IFQuarantineManagerStub(std::shared_ptr<IFQuarantineManager> object) : m_object(std::move(object)) {}

  HRESULT Invoke(uint32_t slot, ArgReader& in, ArgWriter& out) override {
    switch (slot) {
      case IFQuarantineManager::kSlotQuarantineMail: {
        int32_t present = 0;
        VLT_QUARANTINE_MAIL_INFO mail;
        if (!in.Int32(present) || (present != 0 && !ReadMail(in, mail)) || !in.Done()) return RPC_X_BAD_STUB_DATA;
        int64_t id = -1;
        HRESULT hr = m_object->QuarantineMail(present != 0 ? &mail : nullptr, &id);
        out.Int64(id);
        return hr;
      }
      case IFQuarantineManager::kSlotQuarantineAttachment: {
        int32_t present = 0;
        VLT_QUARANTINE_ATTACHMENT_INFO attachment;
        if (!in.Int32(present) || (present != 0 && !ReadAttachment(in, attachment)) || !in.Done())
          return RPC_X_BAD_STUB_DATA;
        int64_t id = -1;
        HRESULT hr = m_object->QuarantineAttachment(present != 0 ? &attachment : nullptr, &id);
        out.Int64(id);
        return hr;
      }
      case IFQuarantineManager::kSlotProcessQuarantinedItemCompleted:
      case IFQuarantineManager::kSlotUpdateQuarantinedItemReason: {
        int64_t id = 0;
        int32_t status = 0;
        std::string details;
        if (!in.Int64(id) || !in.Int32(status) || !in.String(details) || !in.Done()) return RPC_X_BAD_STUB_DATA;
        return slot == IFQuarantineManager::kSlotProcessQuarantinedItemCompleted
                   ? m_object->ProcessQuarantinedItemCompleted(id, status, details)
                   : m_object->UpdateQuarantinedItemReason(id, status, details);
      }
      default:
        return plat::com::RPC_S_PROCNUM_OUT_OF_RANGE;
    }
  }

 private:
  std::shared_ptr<IFQuarantineManager> m_object;
};

const char* const kClassName = "FQuarantine Class";
const char* const kProgId = "vlt.FQuarantine.1";
const char* const kIndependentProgId = "vlt.FQuarantine";

plat::com::ClassRecord FQuarantineManagerRecord() {
  return {CLSID_FQuarantineManager, kProgId, kIndependentProgId, kClassName, APPID_vlt, LIBID_vltLib};
}

}  // namespace

HRESULT CreateFQuarantineManager(std::shared_ptr<IFQuarantineManager>& out) {
  out.reset();
  std::unique_ptr<RemoteObject> object;
  HRESULT hr = plat::com::CoCreateInstance(CLSID_FQuarantineManager, IID_IFQuarantineManager, object);
  if (SUCCEEDED(hr)) out = std::make_shared<FQuarantineManagerProxy>(std::move(object));
  return hr;
}

std::unique_ptr<plat::com::Stub> MakeIFQuarantineManagerStub(std::shared_ptr<IFQuarantineManager> object) {
  return std::make_unique<IFQuarantineManagerStub>(std::move(object));
}

HRESULT RegisterFQuarantineManagerClassObject(std::function<std::shared_ptr<IFQuarantineManager>()> make,
                                              std::unique_ptr<plat::com::ClassServer>& out) {
  return plat::com::ClassServer::Register(
      CLSID_FQuarantineManager, APPID_vlt,
      plat::com::SingletonFactory<IFQuarantineManager>(IID_IFQuarantineManager, std::move(make),
                                                       MakeIFQuarantineManagerStub),
      out);
}

LONG RegisterFQuarantineManagerClass(const std::string& programPath) {
  return plat::com::RegisterClassRecords(FQuarantineManagerRecord(), programPath);
}

LONG UnregisterFQuarantineManagerClass() { return plat::com::UnregisterClassRecords(FQuarantineManagerRecord()); }
