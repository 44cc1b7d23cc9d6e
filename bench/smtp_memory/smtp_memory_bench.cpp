// The SMTP service host's memory under large mails: the whole chain of the
// sink's end-to-end tests (tests/support/mail_chain.h: Postfix, inetinfo
// with libnvsmtphk.so on its defaults, nvavsd, vlt), and N clients (16 by
// default) that each hand the host's filter port one mail of M MB (45 by
// default: a short text and a random attachment in base64) at the same
// time, as Postfix's content-filter client does (XFORWARD of an outside
// client). Every mail must be answered 250 and delivered. Printed:
//   peak RSS     inetinfo's VmHWM after the mails
//   peak anon    the highest RssAnon seen (sampled every 20 ms): the
//                memory that is not a file's pages
//   wall s       first mail handed over to the last one answered
// and the host's settings that bound its memory.
//   smtp_memory_bench [--mails N] [--megabytes M]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "standins/exchange/smtp/host_settings.h"
#include "standins/exchange/smtp/smtp_client.h"
#include "tests/support/mail_chain.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace smtp = velmoran::exchange::smtp;

// Kilobytes of one "Name:" line of /proc/PID/status, 0 when absent.
uint64_t StatusKiB(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const size_t length = std::strlen(name);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, length, name) == 0) return std::strtoull(line.c_str() + length, nullptr, 10);
  return 0;
}

// One mail of about `bytes`: a text part and an attachment of random bytes
// in base64 lines of 76 characters; `id` goes into the Message-ID.
std::string LargeMail(size_t bytes, int id) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string mail = "From: sender@outside.test\r\nTo: ann@example.test\r\nSubject: large mail " + std::to_string(id) +
                     "\r\nMessage-ID: <large-" + std::to_string(id) +
                     "@outside.test>\r\nMIME-Version: 1.0\r\n"
                     "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
                     "Content-Type: text/plain\r\n\r\nThe attachment is large.\r\n--b\r\n"
                     "Content-Type: application/octet-stream; name=\"data.bin\"\r\n"
                     "Content-Transfer-Encoding: base64\r\n"
                     "Content-Disposition: attachment; filename=\"data.bin\"\r\n\r\n";
  std::mt19937 random(static_cast<unsigned>(id) + 1);
  mail.reserve(bytes + 128);
  while (mail.size() + 78 < bytes) {
    for (int i = 0; i < 76; ++i) mail += kAlphabet[random() % 64];
    mail += "\r\n";
  }
  return mail + "--b--\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  int mails = 16;
  size_t megabytes = 45;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mails") == 0) mails = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--megabytes") == 0) megabytes = std::max(1, std::atoi(argv[i + 1]));
  }
  if (!velmoran::test::MailChain::Installed()) {
    std::fprintf(stderr, "smtp_memory_bench: postfix is not installed\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  velmoran::test::MailChain chain;
  std::string why;
  if (!chain.Start(why, {"ann"})) {
    std::fprintf(stderr, "smtp_memory_bench: the chain did not start: %s\n", why.c_str());
    return 1;
  }
  const pid_t host = chain.HostPid();
  const uint16_t port = chain.loop().filterPort();
  std::vector<std::string> contents;
  for (int i = 0; i < mails; ++i) contents.push_back(LargeMail(megabytes * 1000 * 1000, i));

  std::atomic<bool> done{false};
  std::atomic<uint64_t> peakAnonKiB{0};
  std::thread sampler([&] {
    while (!done) {
      peakAnonKiB = std::max<uint64_t>(peakAnonKiB, StatusKiB(host, "RssAnon:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::atomic<int> accepted{0};
  std::vector<std::string> failures(static_cast<size_t>(mails));
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < mails; ++i) {
    clients.emplace_back([&, i] {
      smtp::SmtpClient client(900000);
      std::string& error = failures[static_cast<size_t>(i)];
      if (!smtp::ExpectReply(client.Connect("127.0.0.1", port), 220, "greeting", error) ||
          !smtp::ExpectReply(client.Ehlo("postfix.test"), 250, "EHLO", error))
        return;
      const std::string xforward = "XFORWARD ADDR=192.0.2." + std::to_string(10 + i % 200) + " HELO=outside.test";
      if (smtp::SendTransaction(client, {xforward}, "sender@outside.test", {}, {"ann@example.test"},
                                contents[static_cast<size_t>(i)], error))
        ++accepted;
    });
  }
  for (std::thread& t : clients) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const uint64_t peakKiB = StatusKiB(host, "VmHWM:");
  done = true;
  sampler.join();
  const size_t delivered = chain.loop().WaitForMail("ann", static_cast<size_t>(mails), 600000).size();

  const smtp::HostSettings settings = smtp::ReadHostSettings();
  std::printf("inetinfo, %d concurrent mails of %zu MB (Workers %u, MaxMessageBytes %u)\n", mails, megabytes,
              settings.workers, settings.maxMessageBytes);
  std::printf("  answered 250  %d of %d\n  delivered     %zu\n", accepted.load(), mails, delivered);
  std::printf("  peak RSS      %.0f MB\n  peak anon     %.0f MB\n  wall s        %.1f\n",
              static_cast<double>(peakKiB) / 1024.0, static_cast<double>(peakAnonKiB.load()) / 1024.0, wall);
  for (int i = 0; i < mails; ++i)
    if (!failures[static_cast<size_t>(i)].empty())
      std::printf("  mail %d: %s\n", i, failures[static_cast<size_t>(i)].c_str());
  return accepted == mails && delivered == static_cast<size_t>(mails) ? 0 : 1;
}
