// The stored-name builder on any attachment name: the result is one plain
// file name of the store's form, whatever the name holds, and its id reads
// back; the name parser on any text.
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
  // A stored name gives its id back; any other text parses or not, safely.
  int64_t parsed = 0;
  const std::string plain = vlt::StoredName(vlt::CalendarTime{2024, 1, 2, 3, 4, 5}, static_cast<int64_t>(size), ext);
  if (!vlt::StoredNameId(plain, parsed) || parsed != static_cast<int64_t>(size)) std::abort();
  vlt::StoredNameId(objectId, parsed);  // any text: no crash, no read outside it
  for (char c : ext)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      std::abort();
  return 0;
}
