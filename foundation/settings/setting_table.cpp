#include "foundation/settings/setting_table.h"

#include <vector>

#include "platform/text.h"

namespace velmoran::settings {

int32_t ToPolicyUnit(Unit unit, int64_t memberValue) {
  switch (unit) {
    case Unit::Hundredths: return static_cast<int32_t>(memberValue * 100);
    case Unit::Kilobytes: return static_cast<int32_t>(memberValue / 1024);
    case Unit::Plain: break;
  }
  return static_cast<int32_t>(memberValue);
}

int64_t FromPolicyUnit(Unit unit, int32_t policyValue) {
  switch (unit) {
    case Unit::Hundredths: return policyValue / 100;
    case Unit::Kilobytes: return static_cast<uint32_t>(static_cast<uint32_t>(policyValue) * 1024u);
    case Unit::Plain: break;
  }
  return policyValue;
}

int32_t ReadTextRow(const char* oid, IPolicySource& source, std::string& value, const std::string& fallback) {
  std::string text;
  const int32_t rc = source.GetText(oid, text, fallback);
  value = rc == 0 ? std::move(text) : fallback;
  return rc;
}

int32_t PolicySource::GetInt(const char* oid, int32_t& value, int32_t defaultValue) {
  int32_t read = defaultValue;
  const int32_t rc = ZbpGetPolicyInt(m_session, oid, &read, defaultValue);
  if (rc == ZBP_OK) value = read;
  return rc;
}

int32_t PolicySource::GetText(const char* oid, std::string& value, const std::string& defaultText) {
  std::vector<char> buffer(m_limit.bytes, '\0');
  int32_t rc = ZbpGetPolicyStringW(m_session, oid, buffer.data(), m_limit.bytes, defaultText.c_str());
  buffer.back() = '\0';
  if (rc == ZBP_OK && m_limit.units != 0 && plat::Utf8ToUtf16(buffer.data()).size() >= m_limit.units) rc = ZBP_E_BUFFER;
  if (rc == ZBP_OK) value = buffer.data();
  return rc;
}

}  // namespace velmoran::settings
