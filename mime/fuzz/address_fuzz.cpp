// Fuzzes mailboxes, groups, mailbox lists and address lists: parse, walk,
// change and compose, then parse the composed text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mime/address.h"

using namespace velmoran::mime;

namespace {
void Touch(CMfcMailBox* m) {
  (void)m->DisplayName();
  (void)m->Route();
  (void)m->LocalPart();
  (void)m->Domain();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  CMfcString text(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
  CMfcAddressList list(text, nullptr);
  list.Parse(true);
  for (CMfcAddress* a = list.First(); a; a = a->Next()) {
    if (a->IsGroup()) {
      auto* g = static_cast<CMfcGroup*>(a);
      (void)g->GroupName();
      for (CMfcMailBox* m = g->MailBoxList()->First(); m; m = static_cast<CMfcMailBox*>(m->Next()))
        Touch(m);
    } else if (a->IsMailBox()) {
      Touch(static_cast<CMfcMailBox*>(a));
    } else {
      std::abort();
    }
  }
  CMfcAddressList copy(list);
  if (CMfcAddress* first = copy.First()) {
    if (first->IsMailBox()) static_cast<CMfcMailBox*>(first)->SetDisplayName("x");
    else static_cast<CMfcGroup*>(first)->SetGroupName("g");
  }
  CMfcAddressList again(copy.AsString(), nullptr);
  again.Parse(true);
  (void)again.AsString();

  CMfcMailBoxList mbl(text, nullptr);
  for (CMfcMailBox* m = mbl.First(); m; m = static_cast<CMfcMailBox*>(m->Next())) Touch(m);
  mbl.SetFold(0);
  mbl.SetModified();
  (void)mbl.AsString();
  CMfcMailBox single(text, nullptr);
  single.SetLocalPart(single.LocalPart());
  (void)single.AsString();
  return 0;
}
