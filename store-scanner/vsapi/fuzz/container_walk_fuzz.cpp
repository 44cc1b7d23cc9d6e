// Fuzzes the library's walk of an item it takes apart itself: the first
// byte picks the type the store gives the item, the rest is its content,
// read whole through an item as the library reads one. A container's files
// (ListContainerFiles within the item bound) hold no more than the bound
// and read back whole as items of their own; a text's encoded files are
// listed as for a body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "mime/ops/message_ops.h"
#include "store-scanner/vsapi/container.h"
#include "tests/support/fuzz_target.h"

using namespace velmoran;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 20) + 1) return 0;
  static const char* const kTypes[] = {"multipart/mixed",  "multipart/signed", "message/rfc822",
                                       "message/partial",  "message/global",   "text/plain",
                                       "application/mac-binhex40", "application/octet-stream"};
  const char* type = kTypes[data[0] % std::size(kTypes)];
  storescan::LeafItem item(nullptr, "item", std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  std::string content;
  if (!storescan::ReadWholeItem(&item, content) || content.size() != size - 1) std::abort();
  const mime::CMfcString text(content.data(), static_cast<uint32_t>(content.size()));
  std::vector<mime::MfcEncodedFile> files;
  if (storescan::IsContainerType(type)) {
    if (!mime::ListContainerFiles(text, files, vsapi::kMaxItemBytes)) return 0;
  } else if (storescan::MayHoldEncodedFiles(&item, false, type)) {
    if (!mime::ListEncodedFiles(mime::PlainTextEntity(text.data(), text.length()), files, vsapi::kMaxItemBytes))
      return 0;
  }
  uint64_t held = 0;
  for (const mime::MfcEncodedFile& f : files) {
    held += uint64_t{f.name.length()} + f.content.length();
    storescan::LeafItem leaf(&item, std::string(f.name.data(), f.name.length()),
                             std::string(f.content.data(), f.content.length()));
    std::string back;
    if (!storescan::ReadWholeItem(&leaf, back) || back.size() != f.content.length() ||
        back.compare(0, back.size(), f.content.data(), f.content.length()) != 0)
      std::abort();
    const std::string leafType(f.contentType.data(), f.contentType.length());
    (void)storescan::MayHoldEncodedFiles(&leaf, false, leafType.c_str());
  }
  if (held > vsapi::kMaxItemBytes) std::abort();
  return 0;
}
