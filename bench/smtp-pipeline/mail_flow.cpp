#include "bench/smtp-pipeline/mail_flow.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <utility>

#include "standins/exchange/smtp/smtp_client.h"

namespace velmoran::pipeline {

namespace fs = std::filesystem;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Receiver::Receiver() = default;

Receiver::~Receiver() {
  if (m_server) m_server->Stop();
}

bool Receiver::Start(int connections, std::string& why) {
  exchange::smtp::HostSettings s;
  s.listenPort = 0;
  s.workers = static_cast<uint32_t>(connections);
  s.maxMessageBytes = 64u * 1024u * 1024u;
  m_server = std::make_unique<exchange::smtp::SmtpServer>(s, *this);
  return m_server->Start(why);
}

uint16_t Receiver::port() const { return m_server ? m_server->port() : 0; }

void Receiver::KeepContent(bool keep) {
  std::lock_guard<std::mutex> g(m_lock);
  m_keep = keep;
}

std::multimap<uint64_t, Fate> Receiver::Take() {
  std::lock_guard<std::mutex> g(m_lock);
  return std::exchange(m_arrivals, {});
}

size_t Receiver::Unstamped() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_unstamped;
}

exchange::smtp::Reply Receiver::Deliver(const exchange::smtp::Envelope&,
                                        std::shared_ptr<exchange::mailmsg::ContentBytes> received) {
  const int64_t now = NowNs();
  std::string content(received->size(), '\0');
  if (!received->Read(0, reinterpret_cast<BYTE*>(content.data()), content.size())) return {451, "4.3.0 unreadable"};
  uint64_t serial = 0;
  int64_t submitted = 0;
  const bool stamped = ReadStamp(content, serial, submitted);
  std::lock_guard<std::mutex> g(m_lock);
  if (!stamped) {
    ++m_unstamped;
  } else {
    m_arrivals.emplace(serial, Fate{Fate::Kind::Arrived, submitted, now, m_keep ? std::move(content) : std::string()});
  }
  return {250, "2.0.0 Ok: received"};
}

bool Submit(uint16_t port, int connections, const Corpus& corpus, uint64_t first, size_t count,
            std::multimap<uint64_t, Fate>& refused, std::string& why, double perSecond, bool xclient) {
  using exchange::smtp::ExpectReply;
  std::atomic<size_t> due{0};
  const auto startedAt = std::chrono::steady_clock::now();
  const int64_t startedNs = NowNs();
  // The mail connection k sends after mail i (its first: firstOne); count
  // or more: none.
  auto nextOf = [&](int k, size_t i, bool firstOne) -> size_t {
    if (perSecond <= 0) return firstOne ? static_cast<size_t>(k) : i + static_cast<size_t>(connections);
    return due.fetch_add(1);
  };
  // With a steady offer, waits until mail i is due and gives that time;
  // 0 otherwise.
  auto dueNs = [&](size_t i) -> int64_t {
    if (perSecond <= 0) return 0;
    const auto offset = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(i) * 1e9 / perSecond));
    std::this_thread::sleep_until(startedAt + offset);
    return startedNs + offset.count();
  };
  std::vector<std::string> errors(static_cast<size_t>(connections));
  std::vector<std::multimap<uint64_t, Fate>> refusals(static_cast<size_t>(connections));
  std::vector<std::thread> threads;
  for (int k = 0; k < connections; ++k) {
    threads.emplace_back([&, k] {
      std::string& error = errors[static_cast<size_t>(k)];
      auto open = [&](std::unique_ptr<exchange::smtp::SmtpClient>& client) {
        client = std::make_unique<exchange::smtp::SmtpClient>(300000);
        if (!ExpectReply(client->Connect("127.0.0.1", port), 220, "greeting", error) ||
            !ExpectReply(client->Ehlo("client.outside.test"), 250, "EHLO", error))
          return false;
        return !xclient ||
               (ExpectReply(client->Command("XCLIENT NAME=[UNAVAILABLE] ADDR=192.0.2.80"), 220, "XCLIENT", error) &&
                ExpectReply(client->Ehlo("client.outside.test"), 250, "EHLO", error));
      };
      std::unique_ptr<exchange::smtp::SmtpClient> client;
      if (!open(client)) return;
      for (size_t i = nextOf(k, 0, true); i < count; i = nextOf(k, i, false)) {
        const uint64_t serial = first + i;
        const int64_t at = dueNs(i);
        const int64_t submitted = at != 0 ? at : NowNs();
        const std::string mail = Stamped(corpus.mails[i % corpus.mails.size()], serial, submitted);
        std::string refusal;
        if (exchange::smtp::SendTransaction(*client, kSender, {}, {kRecipient}, mail, refusal)) continue;
        // A refusal of the content itself ("end of DATA: 554 ...") is the
        // mail's fate; anything else ends the run.
        if (refusal.rfind("end of DATA", 0) != 0 || refusal.find(": 5") == std::string::npos) {
          error = "mail " + std::to_string(serial) + ": " + refusal;
          return;
        }
        refusals[static_cast<size_t>(k)].emplace(serial, Fate{Fate::Kind::Refused, submitted, NowNs(), refusal});
        // Postfix may end the session after a milter's refusal (it does
        // with rspamd's proxy): the next mail goes on a new connection.
        if ((perSecond > 0 || i + static_cast<size_t>(connections) < count) && !open(client)) return;
      }
      client->Command("QUIT");
    });
  }
  for (auto& t : threads) t.join();
  for (auto& r : refusals) refused.merge(r);
  for (const std::string& e : errors) {
    if (!e.empty()) {
      why = e;
      return false;
    }
  }
  return true;
}

void ReadKeptBack(const fs::path& folder, bool keepContent, std::set<fs::path>& seen,
                  std::multimap<uint64_t, Fate>& out) {
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
    // A name beginning with a dot is a copy still being written (vlt's).
    if (!e.is_regular_file(ec) || e.path().filename().string().starts_with(".") || seen.count(e.path())) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint64_t serial = 0;
    int64_t submitted = 0;
    struct stat st {};
    // A file still being written has no complete header block yet.
    if (!ReadStamp(text, serial, submitted) || ::stat(e.path().c_str(), &st) != 0) continue;
    seen.insert(e.path());
    out.emplace(serial,
                Fate{Fate::Kind::KeptBack, submitted, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
                     keepContent ? std::move(text) : std::string()});
  }
}

}  // namespace velmoran::pipeline
