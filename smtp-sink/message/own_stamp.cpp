#include "smtp-sink/message/own_stamp.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "foundation/text/strings.h"
#include "platform/text.h"
#include "platform/timers/clock.h"
#include "lib/directory/environment.h"
#include "quarantine-client/mark/release_mark.h"
#include "smtp-sink/message/guard.h"

namespace velmoran::smtpsink {

namespace {

constexpr uint32_t kHostSeed = 0x811C9DC5u;  // FNV-1a's offset basis
constexpr uint32_t kFnvPrime = 0x01000193u;
constexpr size_t kCheckBytes = 4;

void Mix(uint32_t& h, std::string_view part) {
  for (unsigned char c : part) h = (h ^ c) * kFnvPrime;
  h = (h ^ 0u) * kFnvPrime;
}

std::string MachineIdText() {
  std::ifstream in(kMachineIdFile);
  std::string line;
  std::getline(in, line);
  return line;
}

uint32_t ComputeHostSeedValue() {
  uint32_t h = kHostSeed;
  Mix(h, plat::AsciiUpper(directory::GetHostName()));
  Mix(h, plat::AsciiUpper(directory::GetHostDomain()));
  Mix(h, MachineIdText());
  return h;
}

std::string_view SkipBlanks(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  return text.substr(i);
}

void PutBigEndian(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The check value's bytes for a stamp time, recipient and Message-ID text.
bool CheckBytes(uint32_t time, std::string_view recipient, std::string_view messageIdText,
                uint8_t (&check)[kCheckBytes]) {
  std::string data(kOwnStampField, sizeof kOwnStampField);  // the label and its zero byte
  PutBigEndian(data, time);
  PutBigEndian(data, GetHostSeedValue());
  data.append(StampRecipient(recipient));
  data.push_back('\0');
  data.append(SkipBlanks(messageIdText));
  uint8_t digest[mark::kInstallationHmacBytes];
  if (!mark::InstallationHmac(data, digest)) return false;
  std::copy_n(digest, kCheckBytes, check);
  return true;
}

// The stamp's value: leading blanks skipped, hexadecimal digits of either
// case taken, anything else skipped.
uint64_t ReadStamp(std::string_view text) {
  uint64_t value = 0;
  for (char c : SkipBlanks(text)) {
    uint32_t digit = 0;
    if (NvHexDigitValue(static_cast<unsigned char>(c), digit)) value = (value << 4) | digit;
  }
  return value;
}

}  // namespace

uint32_t GetHostSeedValue() {
  static const uint32_t value = ComputeHostSeedValue();
  return value;
}

std::string StampRecipient(std::string_view address) {
  const size_t open = address.rfind('<');
  if (open != std::string_view::npos) {
    address.remove_prefix(open + 1);
    address = address.substr(0, address.find('>'));
  }
  while (!address.empty() && (address.front() == ' ' || address.front() == '\t')) address.remove_prefix(1);
  while (!address.empty() && (address.back() == ' ' || address.back() == '\t')) address.remove_suffix(1);
  return plat::AsciiLower(address);
}

bool MakeOwnMessageStamp(std::string_view messageIdText, std::string_view recipient, uint64_t& stamp) {
  stamp = 0;
  const uint32_t time = plat::TickCount();
  uint8_t check[kCheckBytes];
  if (!CheckBytes(time, recipient, messageIdText, check)) return false;
  uint32_t checkValue = 0;
  for (uint8_t b : check) checkValue = (checkValue << 8) | b;
  stamp = (uint64_t{time} << 32) | checkValue;
  return true;
}

bool IsOwnRecentMessage(mime::CMfcHeaders* headers, const std::vector<std::string>& envelopeRecipients) {
  if (!headers || envelopeRecipients.size() != 1) return false;
  bool recent = false;
  Guarded([&] {
    mime::CMfcField* id = headers->FindField("message-id");
    if (!id || id->FieldBodyStr().empty()) return;
    mime::CMfcField* field = headers->FindField(kOwnStampField);
    if (!field || field->FieldBodyStr().empty()) return;
    const mime::CMfcString& stampText = field->FieldBodyStr();
    const uint64_t stamp = ReadStamp(std::string_view(stampText.data(), stampText.size()));
    const mime::CMfcString& idText = id->FieldBodyStr();
    const uint32_t now = plat::TickCount();
    const uint32_t time = static_cast<uint32_t>(stamp >> 32);
    uint8_t expected[kCheckBytes];
    if (!CheckBytes(time, envelopeRecipients[0], std::string_view(idText.data(), idText.size()), expected)) return;
    uint8_t stated[kCheckBytes];
    for (size_t i = 0; i < kCheckBytes; ++i) stated[i] = static_cast<uint8_t>(stamp >> (8 * (kCheckBytes - 1 - i)));
    recent = CRYPTO_memcmp(expected, stated, kCheckBytes) == 0 && (now - time) / 1000 <= kOwnRecentSeconds;
  });
  return recent;
}

}  // namespace velmoran::smtpsink
