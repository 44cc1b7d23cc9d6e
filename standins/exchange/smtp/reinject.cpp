#include "standins/exchange/smtp/reinject.h"

namespace velmoran::exchange::smtp {

std::unique_ptr<SmtpClient> Reinjector::Connect(std::string& why) const {
  auto client = std::make_unique<SmtpClient>(m_settings.reinjectTimeoutMs);
  // Mail handed back here skips the filter: only the MTA's own server (root
  // or its account) is given any. A port on this machine whose server's
  // account is unknown counts as another account's.
  auto refused = [&](uid_t account, const std::string& where) {
    if (m_trusted.contains(account)) return false;
    why = "the server at " + where + " runs as account " +
          (account == SmtpClient::kNoPeerAccount ? std::string("unknown") : std::to_string(account));
    return true;
  };
  if (!m_settings.backSocket.empty()) {
    const std::string where = m_settings.backSocket;
    if (!client->OpenUnix(where)) {
      why = "cannot connect to " + where;
      return nullptr;
    }
    if (refused(client->peerAccount(), where)) return nullptr;
    if (!ExpectReply(client->Greeting(), 220, "greeting of " + where, why)) return nullptr;
  } else {
    const std::string where = m_settings.backAddress + ":" + std::to_string(m_settings.backPort);
    if (!ExpectReply(client->Connect(m_settings.backAddress, static_cast<uint16_t>(m_settings.backPort)), 220,
                     "greeting of " + where, why))
      return nullptr;
    // Asked once the server has spoken (it accepted the connection); nothing
    // was sent to it yet.
    bool local = false;
    const uid_t account = client->TcpServerAccount(local);
    if (local && refused(account, where)) return nullptr;
  }
  if (!ExpectReply(client->Ehlo("inetinfo"), 250, "EHLO", why)) return nullptr;
  return client;
}

std::unique_ptr<SmtpClient> Reinjector::TakeKept() {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_kept.empty()) return nullptr;
  std::unique_ptr<SmtpClient> client = std::move(m_kept.back());
  m_kept.pop_back();
  return client;
}

void Reinjector::Keep(std::unique_ptr<SmtpClient> client) {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_kept.size() < m_settings.workers) m_kept.push_back(std::move(client));
}

bool Reinjector::Reinject(const Envelope& original, const std::vector<std::string>& recipients,
                          std::string_view content, std::string& why) {
  return Reinject(
      original, recipients, content.size(),
      [content](size_t offset, char* out, size_t length) {
        content.copy(out, length, offset);
        return true;
      },
      why);
}

bool Reinjector::Reinject(const Envelope& original, const std::vector<std::string>& recipients, size_t contentSize,
                          const ContentReader& read, std::string& why) {
  std::vector<std::string> group;
  if (original.xforward.any()) {
    std::string line = "XFORWARD";
    for (size_t i = 0; i < original.xforward.values.size(); ++i)
      if (const auto& v = original.xforward.values[i])
        line += std::string(" ") + kXforwardNames[i] + "=" + EncodeXtext(*v);
    group.push_back(std::move(line));
  }
  std::unique_ptr<SmtpClient> client = TakeKept();
  const bool kept = client != nullptr;
  if (!kept && !(client = Connect(why))) return false;
  TransactionStep failed = TransactionStep::None;
  const std::vector<std::string>& lead = client->HasExtension("XFORWARD") ? group : std::vector<std::string>{};
  bool ok = SendTransaction(*client, lead, original.mailFrom, original.mailParameters, recipients, contentSize, read,
                            why, &failed);
  // A kept connection the MTA has closed meanwhile (no answer, or its 421
  // read only now): nothing was accepted.
  if (!ok && kept && failed == TransactionStep::First) {
    why.clear();
    if (!(client = Connect(why))) return false;
    const std::vector<std::string>& again = client->HasExtension("XFORWARD") ? group : std::vector<std::string>{};
    ok =
        SendTransaction(*client, again, original.mailFrom, original.mailParameters, recipients, contentSize, read, why);
  }
  if (ok) Keep(std::move(client));
  return ok;
}

}  // namespace velmoran::exchange::smtp
