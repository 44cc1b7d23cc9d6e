#pragma once
// The sink's end-to-end tests: a suite that shares one mail chain
// (tests/support/mail_chain.h), and mails built at test time from
// clamav-testfiles (clam.exe, clam.zip, clam.tnef, clam.mail): a text body
// naming the mail, and parts wrapped as a mail client wraps them. A mail's
// subject is its id, so its delivery and its quarantine row can be found.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "mime/codec.h"
#include "quarantine-client/quarantine_client.h"
#include "quarantine-client/spool_request.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/mail_chain.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace velmoran::smtpsink::test {

inline const std::filesystem::path kClamFiles = "/usr/share/clamav-testfiles";

// Mail from outside, and from an intranet host (10.20.0.0/16).
inline constexpr const char* kOutsideClient = "192.0.2.70";
inline constexpr const char* kIntranetClient = "10.20.30.40";

// The policy name of a direction's setting.
inline std::string Inbound(const std::string& o) { return std::string(velmoran::oid::kInboundTransport) + o; }
inline std::string Outbound(const std::string& o) { return std::string(velmoran::oid::kOutboundTransport) + o; }
inline std::string Internal(const std::string& o) { return std::string(velmoran::oid::kInternalTransport) + o; }

// A harmless program: a DOS header and a text, which typerec takes for an
// executable whatever the name.
inline std::string Program(const std::string& name) {
  std::string program("MZ\x90\0\x03\0", 6);  // appended to, not added: gcc 12 misreads the temporaries
  program += "harmless program ";
  return program + name;
}

// The Date field's text of this moment (UTC), or `offsetSeconds` from it:
// spam rules score mails dated far from their arrival.
inline std::string DateNow(long offsetSeconds = 0) {
  char text[64];
  const time_t now = time(nullptr) + offsetSeconds;
  struct tm tm {};
  gmtime_r(&now, &tm);
  strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return text;
}

inline bool ClamFilesInstalled() { return std::filesystem::exists(kClamFiles / "clam.tnef"); }
inline std::string ClamFile(const char* name) { return velmoran::test::ReadFileBytes(kClamFiles / name); }

// A base64 attachment part (headers and body, no boundary line).
inline std::string AttachmentPart(const std::string& name, const std::string& type, const std::string& bytes) {
  return "Content-Type: " + type + "; name=\"" + name +
         "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" + name +
         "\"\r\n\r\n" + containers::test::Base64(bytes);
}

// A mail from `from` to `to` with the subject `id`, a text part "body of
// <id>" and `part` after it (none when empty). Its date is fixed, so a
// test can compare a delivered mail with it.
inline std::string ChainMail(const std::string& id, const std::string& part = {},
                             const std::string& from = "s@outside.test", const std::string& to = "ann@example.test") {
  std::string mail = "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + id + "\r\nMessage-ID: <" + id +
                     "@chain.test>\r\nDate: Mon, 14 Dec 2026 12:00:00 +0000\r\nMIME-Version: 1.0\r\n";
  if (part.empty()) return mail + "Content-Type: text/plain\r\n\r\nbody of " + id + "\r\n";
  return mail +
         "Content-Type: multipart/mixed; boundary=\"=chain=\"\r\n\r\n--=chain=\r\nContent-Type: text/plain\r\n\r\n" +
         "body of " + id + "\r\n--=chain=\r\n" + part + "\r\n--=chain=--\r\n";
}

// How often `what` occurs in `text` (a trace, a log).
inline size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The text with every run of base64 lines decoded and appended, so that a
// test finds an encoded file's bytes at any depth of a mail.
inline std::string WithBase64Decoded(const std::string& text) {
  auto isBase64Line = [](const std::string& line) {
    if (line.size() < 16) return false;
    for (char c : line)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') return false;
    return true;
  };
  std::string out = text, run;
  auto flush = [&] {
    if (run.empty()) return;
    mime::CMfcString decoded;
    mime::DecodeBase64(mime::CMfcString(run.data(), static_cast<uint32_t>(run.size())), decoded);
    out.append(decoded.data(), decoded.length());
    run.clear();
  };
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (isBase64Line(line)) {
      run += line;
    } else {
      flush();
    }
    at = end + 1;
  }
  flush();
  return out;
}

// Whether a mail still carries clam.exe (its middle 64 bytes), at any depth
// of base64 encoding that a mail client would use, or clam.zip's bytes.
inline bool CarriesClamExe(const std::string& mail) {
  const std::string exe = ClamFile("clam.exe"), zip = ClamFile("clam.zip");
  std::string text = WithBase64Decoded(mail);
  text = WithBase64Decoded(text);
  return text.find(exe.substr(exe.size() / 2, 64)) != std::string::npos ||
         text.find(zip.substr(zip.size() / 2, 64)) != std::string::npos;
}

// A suite sharing one chain, started by StartChain in the suite's
// SetUpTestSuite and ended after its last test; its tests skip where Postfix
// or clamav-testfiles is missing.
class ChainSuite : public ::testing::Test {
 protected:
  // Starts the chain; the suite's own `policy` (policy text) is read by the
  // sink when the first mail starts it; `postfixMainCf`: more main.cf lines;
  // `engines`: the scan server's engine letters (scan_server_process.h).
  using SpamChecking = velmoran::test::MailChain::SpamChecking;
  static void StartChain(const std::vector<std::string>& localParts, const std::string& policy = {},
                         SpamChecking spam = SpamChecking::Off, const std::string& postfixMainCf = {},
                         const std::string& engines = "h") {
    if (!velmoran::test::MailChain::Installed() || !ClamFilesInstalled()) return;
    if (spam == SpamChecking::On && !velmoran::test::MailChain::SpamCheckingInstalled()) return;
    chain = new velmoran::test::MailChain;
    chain->scanServer().UseEngines(engines);
    std::string why;
    ASSERT_TRUE(chain->Start(why, localParts, spam, postfixMainCf)) << why;
    if (!policy.empty()) {
      ASSERT_TRUE(velmoran::test::Import(chain->root().string(), policy));
    }
  }
  static void TearDownTestSuite() {
    delete chain;
    chain = nullptr;
  }
  void SetUp() override {
    if (!velmoran::test::MailChain::Installed()) GTEST_SKIP() << "postfix is not installed";
    if (!ClamFilesInstalled()) GTEST_SKIP() << "clamav-testfiles is not installed";
    if (chain == nullptr && !velmoran::test::MailChain::SpamCheckingInstalled())
      GTEST_SKIP() << "spamd or SpamAssassin's sample mails are not installed";
    ASSERT_NE(chain, nullptr);
  }

  // The rows of the mail quarantined whole under `subject`, once there is
  // one (or 30 s passed).
  static std::vector<velmoran::test::MailChain::QuarantineRow> Quarantined(const std::string& subject) {
    std::vector<velmoran::test::MailChain::QuarantineRow> rows;
    velmoran::test::Eventually([&] { return !(rows = chain->QuarantineRows(subject)).empty(); },
                               std::chrono::seconds(30));
    return rows;
  }

  // Quarantine requests the sink spooled (the manager did not answer in
  // time), and their replay as the protection service's replay thread does,
  // beside the sink's own, until none is left.
  static size_t Spooled() {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(chain->root() / "svc/temp", ec);
         it != std::filesystem::end(it); it.increment(ec))
      n += it->is_regular_file() && it->path().parent_path().filename() == kSpoolInFolder;
    return n;
  }
  static void ReplaySpool() {
    if (Spooled() == 0 || !CreateQuarantineManager({false, true})) return;
    for (int pass = 0; pass < 5 && Spooled() > 0; ++pass) velmoran::quarantine::test::RunReplayPass();
    DestroyQuarantineManager();
    velmoran::test::Eventually([] { return Spooled() == 0; }, std::chrono::seconds(60));
  }

  static inline velmoran::test::MailChain* chain = nullptr;
};

}  // namespace velmoran::smtpsink::test
