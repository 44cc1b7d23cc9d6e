#include "quarantine-client/mark/internal_request.h"

#include <openssl/crypto.h>

#include "foundation/settings/product_key.h"
#include "platform/registry/registry.h"
#include "quarantine-client/mark/release_mark.h"

namespace velmoran::mark {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (AsciiLower(text[i]) != AsciiLower(prefix[i])) return false;
  return true;
}

// The decimal number at the start of `digits` read as 64 bits (wrapping, as
// only its low 32 bits count); false without a digit or with anything after
// the digits.
bool ReadDecimal(std::string_view digits, uint64_t& value) {
  if (digits.empty()) return false;
  value = 0;
  for (char c : digits) {
    if (!IsDigit(c)) return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

uint32_t RequestMask() {
  plat::reg::Key key;
  if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, settings::kProductKey, key) != ERROR_SUCCESS)
    return kDefaultRequestMask;
  DWORD value = 0;
  if (key.GetDword(kRequestMaskValue, value) != ERROR_SUCCESS) return kDefaultRequestMask;
  return value;
}

bool MakeRequestStamp(std::string_view clusterId, std::string_view text, std::string& stamp) {
  stamp.clear();
  std::string data(kRequestStampLabel);
  data.push_back('\0');
  data.append(clusterId);
  data.push_back('\0');
  data.append(text);
  uint8_t digest[kInstallationHmacBytes];
  if (!InstallationHmac(data, digest)) return false;
  static const char kHex[] = "0123456789abcdef";
  for (uint8_t b : digest) {
    stamp.push_back(kHex[b >> 4]);
    stamp.push_back(kHex[b & 0x0F]);
  }
  return true;
}

bool MakeRequestSubject(std::string_view clusterId, uint32_t tick, uint32_t mask, std::string& subject) {
  std::string text = std::string(kInternalRequestSubject) + "." + std::to_string(tick ^ mask);
  std::string stamp;
  if (!MakeRequestStamp(clusterId, text, stamp)) return false;
  subject = text + "." + stamp;
  return true;
}

bool MakeRequestMessageId(std::string_view clusterId, std::string_view idText, std::string& messageId) {
  std::string stamp;
  if (!MakeRequestStamp(clusterId, idText, stamp)) return false;
  messageId = std::string(idText) + "." + stamp + ">";
  return true;
}

bool CheckRequestMessageId(std::string_view messageId, std::string_view clusterId) {
  if (messageId.size() > kMaxRequestSubjectChars || messageId.size() < 2 || messageId.front() != '<' ||
      messageId.back() != '>')
    return false;
  messageId.remove_suffix(1);
  const size_t dot = messageId.rfind('.');
  if (dot == std::string_view::npos || messageId.size() - dot - 1 != kMarkHexChars) return false;
  const std::string_view idText = messageId.substr(0, dot);
  if (idText.find('@') == std::string_view::npos) return false;
  std::string expected;
  return MakeRequestStamp(clusterId, idText, expected) &&
         CRYPTO_memcmp(expected.data(), messageId.data() + dot + 1, kMarkHexChars) == 0;
}

RequestSubject CheckRequestSubject(std::string_view subject, std::string_view clusterId, uint32_t now,
                                   uint32_t mask) {
  if (subject.size() > kMaxRequestSubjectChars) return RequestSubject::kNotARequest;
  size_t start = 0;
  while (start < subject.size() && IsBlank(subject[start])) ++start;
  subject.remove_prefix(start);
  if (!StartsWithIgnoringCase(subject, kInternalRequestSubject)) return RequestSubject::kNotARequest;

  const size_t stampDot = subject.rfind('.');
  if (stampDot == std::string_view::npos || stampDot < std::string_view(kInternalRequestSubject).size())
    return RequestSubject::kNotARequest;
  const std::string_view stated = subject.substr(stampDot + 1);
  const std::string_view signedText = subject.substr(0, stampDot);
  const size_t timeDot = signedText.rfind('.');
  uint64_t masked = 0;
  if (timeDot == std::string_view::npos || !ReadDecimal(signedText.substr(timeDot + 1), masked))
    return RequestSubject::kNotARequest;
  if (stated.size() != kMarkHexChars) return RequestSubject::kBadStamp;

  std::string expected;
  if (!MakeRequestStamp(clusterId, signedText, expected) ||
      CRYPTO_memcmp(expected.data(), stated.data(), kMarkHexChars) != 0) {
    return RequestSubject::kBadStamp;
  }
  const uint32_t sent = static_cast<uint32_t>(masked) ^ mask;
  const uint32_t ageSeconds = (now - sent) / 1000;
  return ageSeconds > kRequestMaxAgeSeconds ? RequestSubject::kTooOld : RequestSubject::kAccepted;
}

}  // namespace velmoran::mark
