#pragma once
// The classification service's rule table and the scan of one message.
//
// Rule file: one rule a line, "#" starts a comment, fields split by blanks:
//   content <class> [vtl=N] <text>   the message contains the text (exactly)
//   sender  <class> <pattern>        the mail-from matches (* and ?, any case)
//   ip      <class> <entries>        the sender's IP lies in the address set
//                                    (entries as CAddressSet takes them)
//   header  <class> <Name>[: <text>] a header of that name (whose value holds
//                                    the text, any case) is present
// <class> is none, unknown, suspect, bulk or confirmed; vtl=N (0 to 3) is the
// virus threat level a content rule gives. A message gets the highest class
// and the highest level of the rules it matches; no match gives none and 0.
//
// A scan takes the message in pieces of any size and keeps only a window the
// length of the longest content text plus the header block (at most
// kMaxHeaderBlock bytes), so memory does not grow with the message.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/net/address_set.h"

namespace velmoran::antispam {

inline constexpr size_t kMaxHeaderBlock = 64 * 1024;
inline constexpr size_t kMaxRuleText = 1024;

struct Envelope {
  std::string senderIp;
  std::string mailFrom;
  std::vector<std::string> recipients;
};

struct ServiceVerdict {
  int messageClass = 0;
  int virusThreatLevel = 0;
  std::string refId;  // hex of the first 16 bytes of the message's SHA-256
};

class RuleTable {
 public:
  struct Rule {
    enum class Kind { Content, Sender, Ip, Header } kind = Kind::Content;
    int messageClass = 0;
    int virusThreatLevel = 0;
    std::string text;   // content text, sender pattern, header name
    std::string value;  // header value text (lower case)
    std::shared_ptr<CAddressSet> addresses;
  };

  // False with "line N: reason" for the first bad line.
  static bool Parse(std::string_view text, RuleTable& out, std::string& error);
  // The built-in table the service uses without a rule file.
  static const RuleTable& Defaults();

  const std::vector<Rule>& rules() const { return m_rules; }
  size_t longestContent() const { return m_longestContent; }

 private:
  std::vector<Rule> m_rules;
  size_t m_longestContent = 0;
};

// Matches one message against a table.
class MessageScan {
 public:
  MessageScan(const RuleTable& table, Envelope envelope, bool antiSpam);
  ~MessageScan();
  MessageScan(const MessageScan&) = delete;
  MessageScan& operator=(const MessageScan&) = delete;

  void Feed(std::string_view piece);
  ServiceVerdict Finish();

 private:
  void Match(const RuleTable::Rule& r);

  const RuleTable& m_table;
  Envelope m_envelope;
  bool m_antiSpam;
  std::vector<bool> m_matched;
  std::string m_window;     // the end of what came before, for texts across pieces
  std::string m_headers;    // the header block so far
  bool m_headersDone = false;
  void* m_digest;           // EVP_MD_CTX
  ServiceVerdict m_verdict;
};

}  // namespace velmoran::antispam
