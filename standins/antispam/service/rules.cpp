#include "standins/antispam/service/rules.h"

#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <cctype>

#include "standins/antispam/csdk.h"
#include "standins/text/config_lines.h"
#include "standins/text/wildcard.h"

namespace velmoran::antispam {
namespace {

// Test strings of our own besides the spam test string that SpamAssassin's
// sample spam carries.
constexpr const char* kDefaultRules = R"(# Built-in rules of the classification service.
content confirmed XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X
content confirmed VELMORAN-TEST-SPAM-CONFIRMED
content bulk VELMORAN-TEST-SPAM-BULK
content suspect VELMORAN-TEST-SPAM-SUSPECT
content unknown VELMORAN-TEST-SPAM-UNKNOWN
content none vtl=1 VELMORAN-TEST-OUTBREAK-1
content none vtl=2 VELMORAN-TEST-OUTBREAK-2
content none vtl=3 VELMORAN-TEST-OUTBREAK-3
sender confirmed *@spam.test
ip suspect 192.0.2.66
header bulk Precedence: bulk
header bulk List-Unsubscribe
)";

using velmoran::standins::TrimBlanks;

// The first blank-separated word of s; s keeps the rest.
std::string_view Word(std::string_view& s) {
  s = TrimBlanks(s);
  size_t end = 0;
  while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end]))) ++end;
  std::string_view w = s.substr(0, end);
  s = TrimBlanks(s.substr(end));
  return w;
}

int ClassOfName(std::string_view n) {
  static const char* const kNames[] = {"none", "unknown", "suspect", "bulk", "confirmed"};
  for (int i = 0; i < 5; ++i) {
    if (n.size() == std::char_traits<char>::length(kNames[i]) && strncasecmp(n.data(), kNames[i], n.size()) == 0) {
      return i;
    }
  }
  return -1;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool RuleTable::Parse(std::string_view text, RuleTable& out, std::string& error) {
  RuleTable t;
  bool ok = velmoran::standins::ForEachConfigLine(text, [&](const velmoran::standins::ConfigLine& line) {
    auto bad = [&](const char* why) {
      error = "line " + std::to_string(line.number) + ": " + why;
      return false;
    };
    std::string_view kind = line.word;
    std::string_view rest = line.rest;
    Rule r;
    r.messageClass = ClassOfName(Word(rest));
    if (r.messageClass < 0) return bad("unknown class");
    if (kind == "content") {
      r.kind = Rule::Kind::Content;
      if (rest.substr(0, 4) == "vtl=") {
        std::string_view v = Word(rest).substr(4);
        if (v.size() != 1 || v[0] < '0' || v[0] > '3') return bad("vtl= takes 0 to 3");
        r.virusThreatLevel = v[0] - '0';
      }
      r.text = rest;
    } else if (kind == "sender") {
      r.kind = Rule::Kind::Sender;
      r.text = Word(rest);
      if (!rest.empty()) return bad("a sender rule takes one pattern");
    } else if (kind == "ip") {
      r.kind = Rule::Kind::Ip;
      r.addresses = std::make_shared<CAddressSet>(
          CAddressSet::Options{CAddressSet::Separators::CommaOrBlank, false, "ip rule"});
      r.addresses->load(rest);
      if (!r.addresses->invalidEntries().empty()) return bad("an address entry is not valid");
      if (r.addresses->empty()) return bad("an ip rule needs an address");
      r.text = rest;
    } else if (kind == "header") {
      r.kind = Rule::Kind::Header;
      size_t colon = rest.find(':');
      r.text = Lower(TrimBlanks(rest.substr(0, colon)));
      if (colon != std::string_view::npos) r.value = Lower(TrimBlanks(rest.substr(colon + 1)));
      if (r.text.find_first_of(" \t") != std::string::npos) return bad("a header name holds a blank");
    } else {
      return bad("unknown rule kind");
    }
    if (r.kind != Rule::Kind::Ip && r.text.empty()) return bad("the rule has no text");
    if (r.text.size() > kMaxRuleText || r.value.size() > kMaxRuleText) return bad("the rule's text is too long");
    if (r.kind == Rule::Kind::Content) t.m_longestContent = std::max(t.m_longestContent, r.text.size());
    t.m_rules.push_back(std::move(r));
    return true;
  });
  if (!ok) return false;
  out = std::move(t);
  return true;
}

const RuleTable& RuleTable::Defaults() {
  static const RuleTable table = [] {
    RuleTable t;
    std::string error;
    Parse(kDefaultRules, t, error);
    return t;
  }();
  return table;
}

MessageScan::MessageScan(const RuleTable& table, Envelope envelope, bool antiSpam)
    : m_table(table),
      m_envelope(std::move(envelope)),
      m_antiSpam(antiSpam),
      m_matched(table.rules().size(), false),
      m_digest(EVP_MD_CTX_new()) {
  if (m_digest) EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_digest), EVP_sha256(), nullptr);
  for (size_t i = 0; i < m_table.rules().size(); ++i) {
    const RuleTable::Rule& r = m_table.rules()[i];
    if (r.kind == RuleTable::Rule::Kind::Sender && velmoran::standins::WildcardMatch(r.text, m_envelope.mailFrom)) m_matched[i] = true;
    if (r.kind == RuleTable::Rule::Kind::Ip && r.addresses->contains(m_envelope.senderIp)) m_matched[i] = true;
  }
}

MessageScan::~MessageScan() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_digest)); }

void MessageScan::Feed(std::string_view piece) {
  if (m_digest) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_digest), piece.data(), piece.size());
  if (!m_headersDone) {
    size_t room = kMaxHeaderBlock - m_headers.size();
    m_headers.append(piece.substr(0, room));
    size_t blank = m_headers.find("\n\n");
    size_t crlf = m_headers.find("\r\n\r\n");
    size_t endOfHeaders = std::min(blank, crlf);
    if (endOfHeaders != std::string::npos) {
      m_headers.resize(endOfHeaders);
      m_headersDone = true;
    } else if (m_headers.size() >= kMaxHeaderBlock) {
      m_headersDone = true;
    }
  }
  const size_t keep = m_table.longestContent() > 0 ? m_table.longestContent() - 1 : 0;
  std::string data = m_window;
  data.append(piece);
  for (size_t i = 0; i < m_table.rules().size(); ++i) {
    const RuleTable::Rule& r = m_table.rules()[i];
    if (!m_matched[i] && r.kind == RuleTable::Rule::Kind::Content && data.find(r.text) != std::string::npos) {
      m_matched[i] = true;
    }
  }
  m_window = data.size() > keep ? data.substr(data.size() - keep) : data;
}

ServiceVerdict MessageScan::Finish() {
  // Header rules: one field a line; continuation lines belong to no name.
  std::vector<std::pair<std::string, std::string>> fields;
  size_t pos = 0;
  while (pos < m_headers.size()) {
    size_t end = m_headers.find('\n', pos);
    if (end == std::string::npos) end = m_headers.size();
    std::string_view line(m_headers.data() + pos, end - pos);
    pos = end + 1;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.empty() || line[0] == ' ' || line[0] == '\t') continue;
    fields.emplace_back(Lower(TrimBlanks(line.substr(0, colon))), Lower(TrimBlanks(line.substr(colon + 1))));
  }
  for (size_t i = 0; i < m_table.rules().size(); ++i) {
    const RuleTable::Rule& r = m_table.rules()[i];
    if (r.kind != RuleTable::Rule::Kind::Header) continue;
    for (const auto& [name, value] : fields) {
      if (name == r.text && value.find(r.value) != std::string::npos) m_matched[i] = true;
    }
  }
  ServiceVerdict v;
  for (size_t i = 0; i < m_table.rules().size(); ++i) {
    if (!m_matched[i]) continue;
    const RuleTable::Rule& r = m_table.rules()[i];
    v.messageClass = std::max(v.messageClass, r.messageClass);
    v.virusThreatLevel = std::max(v.virusThreatLevel, r.virusThreatLevel);
  }
  if (!m_antiSpam) v.messageClass = CSDK_CLASS_NONE;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (m_digest && EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_digest), md, &len) == 1) {
    static const char kHex[] = "0123456789abcdef";
    for (unsigned i = 0; i < std::min(len, 16u); ++i) {
      v.refId += kHex[md[i] >> 4];
      v.refId += kHex[md[i] & 15];
    }
  }
  return v;
}

}  // namespace velmoran::antispam
