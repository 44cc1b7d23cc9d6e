// The bag reader: a stored PBAG record of any bytes, accepted or refused,
// then walked, read as request records and copied.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quarantine-client/property_bag.h"
#include "quarantine-client/spool_request.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CPropertyBag bag;
  const bool accepted = bag.AssignBag(data, static_cast<uint32_t>(size));
  if (accepted == bag.isError()) abort();
  uint32_t id = 0, length = 0;
  for (const uint8_t* v = bag.GetFirst(id, length); v != nullptr; v = bag.GetNext(id, length))
    (void)CPropertyBag::StringW(v, length);
  VLT_QUARANTINE_ATTACHMENT_INFO attachment;
  BagToAttachmentInfo(bag, attachment);
  VLT_QUARANTINE_MAIL_INFO mail;
  BagToMailInfo(bag, mail);
  if (accepted) {
    // What was taken writes back byte for byte.
    CPropertyBag copy(bag);
    if (copy.GetSize() != bag.GetSize() || copy.GetSize() > size ||
        std::memcmp(copy.GetBag(), data, copy.GetSize()) != 0)
      abort();
  }
  return 0;
}
