// The stored-name builder on any attachment name: the result is one plain
// file name of the store's form, whatever the name holds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quarantine-manager/store/quarantine_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string objectId(reinterpret_cast<const char*>(data), size);
  const std::string ext = vlt::StoredExtension(objectId);
  const std::string name = vlt::StoredName(vlt::CalendarTime{9999, 12, 31, 23, 59, 59}, INT64_MIN, ext);
  if (name.size() > vlt::kMaxStoredNameChars || ext.size() > vlt::kMaxStoredExtensionChars) std::abort();
  const std::string head = "Q99991231235959_-9223372036854775808.[";
  if (name.compare(0, head.size(), head) != 0 || name.back() != ']' || name.size() != head.size() + ext.size() + 1)
    std::abort();
  for (char c : ext)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      std::abort();
  return 0;
}
