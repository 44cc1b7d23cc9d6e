// qpluginctl: asks the quarantine plug-in (served by qplugind) to release or
// reprocess a stored attachment, as the quarantine manager does, and prints
// the result:
//   qpluginctl release|reprocess ID STORED_FILE NAME RECIPIENTS [FORWARD]
// RECIPIENTS and FORWARD are recipient lists ("<a@example.test>, ...");
// the item's metadata is made from NAME, the file's size and RECIPIENTS.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "quarantine-client/property_bag.h"
#include "quarantine-client/release/quarantine_plugin.h"
#include "quarantine-client/spool_request.h"

int main(int argc, char** argv) {
  if ((argc != 6 && argc != 7) || (std::strcmp(argv[1], "release") != 0 && std::strcmp(argv[1], "reprocess") != 0)) {
    std::fprintf(stderr, "usage: qpluginctl release|reprocess ID STORED_FILE NAME RECIPIENTS [FORWARD]\n");
    return 2;
  }
  struct stat st{};
  if (stat(argv[3], &st) != 0) {
    std::fprintf(stderr, "qpluginctl: %s: %s\n", argv[3], std::strerror(errno));
    return 1;
  }
  VLT_QUARANTINE_ATTACHMENT_INFO record;
  record.objectId = argv[4];
  record.reason = 200;
  record.reasonDetails = "Velmoran-Test-File";
  record.attachmentSize = static_cast<int32_t>(st.st_size);
  record.recipients = argv[5];
  record.subject = "(released by qpluginctl)";
  CPropertyBag bag;
  AttachmentInfoToBag(record, bag);

  VLT_QUARANTINE_PROCESS_INFO info;
  info.quarantineId = std::strtoll(argv[2], nullptr, 10);
  info.objType = qrnAttachment;
  info.storagePath = argv[3];
  info.metaData = std::vector<uint8_t>(bag.GetBag(), bag.GetBag() + bag.GetSize());
  if (argc == 7) info.recipients = argv[6];

  std::shared_ptr<IFQuarantinePlugIn> plugin;
  HRESULT hr = CreateFQuarantinePlugIn(plugin);
  if (SUCCEEDED(hr)) {
    hr = std::strcmp(argv[1], "release") == 0 ? plugin->VltReleaseQuarantinedItem(&info)
                                              : plugin->VltReprocessQuarantinedItem(&info);
  }
  std::printf("%s of item %s: 0x%08X\n", argv[1], argv[2], static_cast<unsigned>(hr));
  return SUCCEEDED(hr) ? 0 : 1;
}
