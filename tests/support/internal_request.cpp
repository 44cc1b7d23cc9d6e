#include "tests/support/internal_request.h"

#include "platform/timers/clock.h"
#include "quarantine-client/mark/internal_request.h"
#include "lib/pickup/pickup.h"
#include "quarantine-client/property_bag.h"
#include "quarantine-client/spool_request.h"

namespace velmoran::test {

HRESULT WriteRevertRequest(const std::string& workDir, bool release, int64_t quarantineId,
                           const std::string& storagePath, const std::string& forwardRecipients,
                           const std::vector<uint8_t>& metaData) {
  CPropertyBag bag;
  if (!bag.AssignBag(metaData.data(), static_cast<uint32_t>(metaData.size()))) return kBadMetadataBag;
  const uint32_t type = static_cast<uint32_t>(bag.GetType());
  if (type != SPOOL_OBJ_MAIL && type != SPOOL_OBJ_ATTACH) return kBadMetadataBag;
  if (forwardRecipients.find_first_not_of(" \t") != std::string::npos)
    bag.AddStringW(idx_ALTERN_RECIPIENTS, forwardRecipients, true);
  bag.AddStringW(idx_OBJECT_STORAGE_PATH, storagePath, true);
  std::string folder;
  HRESULT hr = PrepareSpoolFolder(workDir, kSpoolOutFolder, folder);
  if (FAILED(hr)) return hr;
  VltRequestHeader header;
  header.quarantineId = static_cast<uint64_t>(quarantineId);
  header.reqType = release ? VLT_REQ_RELEASE : VLT_REQ_REPROCESS;
  header.objType = type;
  std::string name;
  MakeSpoolFileName(name, true, header.quarantineId);
  return WriteVltRequest(folder, name, header, bag);
}

std::string InternalRequestMail(const std::string& address, uint32_t ageMs) {
  std::string subject;
  mark::MakeRequestSubject(GetClusterInstanceId(), plat::TickCount() - ageMs, mark::RequestMask(), subject);
  std::string messageId;
  mark::MakeRequestMessageId(GetClusterInstanceId(), "<1d9a0c3e5f2b1004d2ab01@velmoran.test", messageId);
  return "From: " + address + "\r\nTo: " + address + "\r\nSubject: " + subject + "\r\nMessage-ID: " + messageId +
         "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n"
         "This message was sent by Norvane Velmoran\r\nPlease remove this message if it was accidentally delivered\r\n";
}

}  // namespace velmoran::test
