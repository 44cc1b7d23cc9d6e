// Fuzzes MAPI property lists and the recipient table: decoding stays inside
// the data, and a list that decoded is written in a form that decodes to
// the same properties and writes the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mime/tnef_attachment.h"
#include "mime/tnef_props.h"

using namespace velmoran::mime;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  CMfcTnefAttribute record;
  record.SetShared(kLevelAttachment, kAttAttachment, data, static_cast<int32_t>(size), 0);
  CMfcTnefPropertyList list(record);
  CMfcString written;
  list.WriteAttribute(written);
  if (written.length() != list.EncodedSize()) std::abort();
  if (!list.Failed() && static_cast<int64_t>(list.Properties().size()) == list.Count()) {
    CMfcTnefAttribute again;
    again.SetShared(kLevelAttachment, kAttAttachment,
                    reinterpret_cast<const uint8_t*>(written.data()) + 9,
                    static_cast<int32_t>(written.length() - 11), 0);
    CMfcTnefPropertyList second(again);
    if (second.Failed() || second.Properties().size() != list.Properties().size()) std::abort();
    CMfcString rewritten;
    second.WriteAttribute(rewritten);
    if (!(rewritten == written)) std::abort();
  }
  CMfcTnefPropertyList copy(list);
  copy.SetText(0x3707001E, "name.txt", 8, 0);
  copy.RemoveTag(0x37050003);

  // The same bytes as an attachment's properties and as a recipient table.
  CMfcTnefAttachment a;
  a.AddAttribute(record);
  CMfcString out;
  a.FileName(out);
  a.FileNameWide(out);
  a.Data(out);
  a.SetData("data");
  a.SetFileName("x.bin");
  CMfcTnefRecipientTable table(CMfcString(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size)));
  table.CollectAddresses(out, "; ");
  return 0;
}
