#include "standins/exchange/smtp/message_fields.h"

#include "platform/text.h"
#include "standins/exchange/mailmsg/mailmsg.h"

namespace velmoran::exchange::smtp {
namespace {

std::string Trimmed(std::string value) {
  size_t start = value.find_first_not_of(" \t");
  if (start == std::string::npos) return {};
  value.erase(0, start);
  value.erase(value.find_last_not_of(" \t") + 1);
  if (value.size() > kMaxFieldValue) value.resize(kMaxFieldValue);
  return value;
}

}  // namespace

std::string HeaderField(std::string_view content, std::string_view name) {
  size_t at = 0;
  while (at < content.size()) {
    size_t end = content.find('\n', at);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return {};  // the end of the header block
    at = end + 1;
    size_t colon = line.find(':');
    if (line[0] == ' ' || line[0] == '\t' || colon == std::string_view::npos) continue;
    std::string_view fieldName = line.substr(0, colon);
    while (!fieldName.empty() && (fieldName.back() == ' ' || fieldName.back() == '\t')) fieldName.remove_suffix(1);
    if (!plat::IEquals(fieldName, name)) continue;
    std::string value(line.substr(colon + 1).substr(0, kMaxFieldValue + 1));
    // Continuation lines, until the value is long enough to be cut.
    while (at < content.size() && (content[at] == ' ' || content[at] == '\t') && value.size() <= kMaxFieldValue) {
      size_t next = content.find('\n', at);
      if (next == std::string_view::npos) next = content.size();
      std::string_view more = content.substr(at, next - at);
      if (!more.empty() && more.back() == '\r') more.remove_suffix(1);
      value.append(more.substr(0, kMaxFieldValue + 1));
      at = next + 1;
    }
    for (char& c : value)
      if (c == '\r' || c == '\n') c = ' ';
    return Trimmed(std::move(value));
  }
  return {};
}

MessageProperties PropertiesOf(const Envelope& envelope, std::string_view content) {
  MessageProperties p;
  if (const auto& addr = envelope.xforward[XforwardField::Addr]) p.emplace_back(IMMPID_MP_CONNECTION_IP_ADDRESS, *addr);
  if (const auto& helo = envelope.xforward[XforwardField::Helo]) p.emplace_back(IMMPID_MP_HELO_DOMAIN, *helo);
  constexpr std::pair<DWORD, const char*> kFields[] = {{IMMPID_MP_RFC822_MSG_ID, "Message-ID"},
                                                       {IMMPID_MP_RFC822_MSG_SUBJECT, "Subject"},
                                                       {IMMPID_MP_RFC822_FROM_ADDRESS, "From"},
                                                       {IMMPID_MP_RFC822_TO_ADDRESS, "To"},
                                                       {IMMPID_MP_RFC822_CC_ADDRESS, "Cc"}};
  for (const auto& [id, name] : kFields) {
    std::string value = HeaderField(content, name);
    if (!value.empty()) p.emplace_back(id, std::move(value));
  }
  return p;
}

}  // namespace velmoran::exchange::smtp
