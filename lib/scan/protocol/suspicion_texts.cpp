#include "lib/scan/protocol/suspicion_texts.h"

#include "platform/text.h"

namespace nvavsd::suspicion {

namespace {

constexpr std::string_view kDisallowedHead = "Disallowed file (";
constexpr std::string_view kDisallowedTail = ") inside archive";

}  // namespace

std::string DisallowedFileInArchive(std::string_view member) {
  std::string text(kDisallowedHead);
  text += member;
  text += kDisallowedTail;
  return text;
}

bool IsPasswordProtectedArchive(std::string_view text) { return plat::IEquals(text, kPasswordProtectedArchive); }

bool IsExceededNestingLevel(std::string_view text) { return plat::IEquals(text, kExceededNestingLevel); }

bool IsDisallowedFileInArchive(std::string_view text) {
  return text.size() >= kDisallowedHead.size() + kDisallowedTail.size() &&
         plat::IEquals(text.substr(0, kDisallowedHead.size()), kDisallowedHead) &&
         plat::IEquals(text.substr(text.size() - kDisallowedTail.size()), kDisallowedTail);
}

}  // namespace nvavsd::suspicion
