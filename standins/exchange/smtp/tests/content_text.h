#pragma once
// The host's message content as text, for its tests and fuzz target:
// ContentText reads all of it (empty for null), ContentOf makes content in
// memory from a text.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "standins/exchange/mailmsg/content_bytes.h"

namespace velmoran::exchange::smtp::test_content {

inline std::string ContentText(const std::shared_ptr<const mailmsg::ContentBytes>& content) {
  if (!content) return {};
  std::string text(content->size(), '\0');
  if (!content->Read(0, reinterpret_cast<BYTE*>(text.data()), text.size())) text = "<unreadable>";
  return text;
}

inline std::shared_ptr<mailmsg::ContentBytes> ContentOf(std::string_view text) {
  return mailmsg::ContentBytes::InMemory(std::vector<BYTE>(text.begin(), text.end()));
}

}  // namespace velmoran::exchange::smtp::test_content
