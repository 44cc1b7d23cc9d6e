#include "foundation/text/loaded_texts.h"

#include <map>
#include <vector>

#include "foundation/text/lang.h"
#include "foundation/trace/trace.h"

namespace {

std::map<uint32_t, std::string>& Table() {
  static std::map<uint32_t, std::string> table;
  return table;
}

}  // namespace

bool NvLoadLocalisedTexts(std::initializer_list<NvTextRange> ranges) {
  std::map<uint32_t, std::string> loaded;
  for (const auto& [first, last] : ranges) {
    for (uint32_t id = first; id <= last; ++id) {
      uint32_t length = NvLangGetStringLength(id);
      std::vector<char> buffer(length + 1, '\0');
      if (length == 0 || !NvLangGetString(id, buffer.data(), static_cast<int>(buffer.size()))) {
        NVTRACE("", TRACE_ERROR, 1, "Localised text %u is missing\n", id);
        Table().clear();
        return false;
      }
      loaded[id] = std::string(buffer.data());
    }
  }
  Table() = std::move(loaded);
  return true;
}

const std::string& NvLocalisedText(uint32_t id) {
  static const std::string empty;
  auto it = Table().find(id);
  return it == Table().end() ? empty : it->second;
}
