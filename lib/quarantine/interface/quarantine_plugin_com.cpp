// IFQuarantinePlugIn's proxy and stub on platform/com (wire form in
// quarantine_plugin.h).
#include "lib/quarantine/interface/quarantine_plugin.h"
#include "platform/com/client.h"

using plat::com::ArgReader;
using plat::com::ArgWriter;
using plat::com::RemoteObject;

namespace {

void Write(ArgWriter& w, const VLT_QUARANTINE_PROCESS_INFO* info) {
  int32_t flags = 0;
  if (info != nullptr) {
    flags = IFQuarantinePlugIn::kInfoPresent | (info->recipients ? IFQuarantinePlugIn::kRecipientsPresent : 0) |
            (info->storagePath ? IFQuarantinePlugIn::kStoragePathPresent : 0) |
            (info->metaData ? IFQuarantinePlugIn::kMetaDataPresent : 0);
  }
  w.Int32(flags);
  if (info == nullptr) return;
  w.Int64(info->quarantineId).Int32(info->objType).Int32(info->reason);
  w.String(info->recipients.value_or("")).String(info->storagePath.value_or(""));
  if (info->metaData) {
    w.Blob(*info->metaData);
  } else {
    w.Blob(nullptr, 0);
  }
}

// False when the arguments do not decode; `present` tells whether a record came.
bool Read(ArgReader& r, VLT_QUARANTINE_PROCESS_INFO& info, bool& present) {
  int32_t flags = 0;
  if (!r.Int32(flags)) return false;
  present = (flags & IFQuarantinePlugIn::kInfoPresent) != 0;
  if (!present) return r.Done();
  int32_t objType = 0;
  std::string recipients, storagePath;
  std::vector<uint8_t> metaData;
  if (!r.Int64(info.quarantineId) || !r.Int32(objType) || !r.Int32(info.reason) || !r.String(recipients) ||
      !r.String(storagePath) || !r.Blob(metaData) || !r.Done()) {
    return false;
  }
  info.objType = static_cast<_qrnObjectType>(objType);
  if (flags & IFQuarantinePlugIn::kRecipientsPresent) info.recipients = std::move(recipients);
  if (flags & IFQuarantinePlugIn::kStoragePathPresent) info.storagePath = std::move(storagePath);
  if (flags & IFQuarantinePlugIn::kMetaDataPresent) info.metaData = std::move(metaData);
  return true;
}

class FQuarantinePlugInProxy final : public IFQuarantinePlugIn {
 public:
  explicit FQuarantinePlugInProxy(std::unique_ptr<RemoteObject> object) : m_object(std::move(object)) {}
  HRESULT VltReleaseQuarantinedItem(const VLT_QUARANTINE_PROCESS_INFO* qInfo) override {
    return Call(kSlotVltReleaseQuarantinedItem, qInfo);
  }
  HRESULT VltReprocessQuarantinedItem(const VLT_QUARANTINE_PROCESS_INFO* qInfo) override {
    return Call(kSlotVltReprocessQuarantinedItem, qInfo);
  }

 private:
  HRESULT Call(uint32_t slot, const VLT_QUARANTINE_PROCESS_INFO* qInfo) {
    ArgWriter w;
    Write(w, qInfo);
    if (w.Oversized()) return E_INVALIDARG;
    RemoteObject::Reply reply;
    return m_object->Call(slot, w, reply);
  }
  std::unique_ptr<RemoteObject> m_object;
};

class IFQuarantinePlugInStub final : public plat::com::Stub {
 public:
  explicit IFQuarantinePlugInStub(std::shared_ptr<IFQuarantinePlugIn> object) : m_object(std::move(object)) {}

  HRESULT Invoke(uint32_t slot, ArgReader& in, ArgWriter&) override {
    if (slot != IFQuarantinePlugIn::kSlotVltReleaseQuarantinedItem &&
        slot != IFQuarantinePlugIn::kSlotVltReprocessQuarantinedItem) {
      return plat::com::RPC_S_PROCNUM_OUT_OF_RANGE;
    }
    VLT_QUARANTINE_PROCESS_INFO info;
    bool present = false;
    if (!Read(in, info, present)) return plat::com::RPC_X_BAD_STUB_DATA;
    const VLT_QUARANTINE_PROCESS_INFO* p = present ? &info : nullptr;
    return slot == IFQuarantinePlugIn::kSlotVltReleaseQuarantinedItem ? m_object->VltReleaseQuarantinedItem(p)
                                                                      : m_object->VltReprocessQuarantinedItem(p);
  }

 private:
  std::shared_ptr<IFQuarantinePlugIn> m_object;
};

}  // namespace

HRESULT CreateFQuarantinePlugIn(std::shared_ptr<IFQuarantinePlugIn>& out) {
  out.reset();
  std::unique_ptr<RemoteObject> object;
  HRESULT hr = plat::com::CoCreateInstance(CLSID_FQuarantinePlugIn, IID_IFQuarantinePlugIn, object);
  if (SUCCEEDED(hr)) out = std::make_shared<FQuarantinePlugInProxy>(std::move(object));
  return hr;
}

std::unique_ptr<plat::com::Stub> MakeIFQuarantinePlugInStub(std::shared_ptr<IFQuarantinePlugIn> object) {
  return std::make_unique<IFQuarantinePlugInStub>(std::move(object));
}

HRESULT RegisterFQuarantinePlugInClassObject(std::function<std::shared_ptr<IFQuarantinePlugIn>()> make,
                                             std::unique_ptr<plat::com::ClassServer>& out) {
  return plat::com::ClassServer::Register(
      CLSID_FQuarantinePlugIn, APPID_NVAVMSED,
      plat::com::SingletonFactory<IFQuarantinePlugIn>(IID_IFQuarantinePlugIn, std::move(make),
                                                      MakeIFQuarantinePlugInStub),
      out);
}
