#include "standins/exchange/smtp/reinject.h"

#include "standins/exchange/smtp/smtp_client.h"

namespace velmoran::exchange::smtp {

bool Reinject(const HostSettings& settings, const Envelope& original, const std::vector<std::string>& recipients,
              std::string_view content, std::string& why) {
  SmtpClient client(settings.reinjectTimeoutMs);
  const std::string where = settings.backAddress + ":" + std::to_string(settings.backPort);
  if (!ExpectReply(client.Connect(settings.backAddress, static_cast<uint16_t>(settings.backPort)), 220,
                   "greeting of " + where, why) ||
      !ExpectReply(client.Ehlo("inetinfo"), 250, "EHLO", why))
    return false;
  if (original.xforward.any() && client.HasExtension("XFORWARD")) {
    std::string line = "XFORWARD";
    for (size_t i = 0; i < original.xforward.values.size(); ++i)
      if (const auto& v = original.xforward.values[i])
        line += std::string(" ") + kXforwardNames[i] + "=" + EncodeXtext(*v);
    if (!ExpectReply(client.Command(line), 250, "XFORWARD", why)) return false;
  }
  if (!SendTransaction(client, original.mailFrom, original.mailParameters, recipients, content, why)) return false;
  client.Command("QUIT");
  return true;
}

}  // namespace velmoran::exchange::smtp
