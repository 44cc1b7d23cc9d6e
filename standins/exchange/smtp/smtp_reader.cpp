#include "standins/exchange/smtp/smtp_reader.h"

#include <algorithm>

namespace velmoran::exchange::smtp {
namespace {

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Upper(c);
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool DecodeXtext(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '+') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

struct VerbName {
  const char* name;
  Verb verb;
};
constexpr VerbName kVerbs[] = {{"EHLO", Verb::Ehlo}, {"HELO", Verb::Helo}, {"XFORWARD", Verb::Xforward},
                               {"MAIL", Verb::Mail}, {"RCPT", Verb::Rcpt}, {"DATA", Verb::Data},
                               {"RSET", Verb::Rset}, {"NOOP", Verb::Noop}, {"QUIT", Verb::Quit}};

}  // namespace

Command ParseCommand(std::string_view line) {
  Command c;
  size_t end = line.find_first_of(" \t");
  std::string_view verb = line.substr(0, end);
  for (const VerbName& v : kVerbs)
    if (EqualsNoCase(verb, v.name)) c.verb = v.verb;
  c.argument = end == std::string_view::npos ? std::string_view() : TrimBlanks(line.substr(end));
  return c;
}

bool ParsePath(std::string_view argument, std::string_view keyword, std::string& address, std::string& parameters) {
  if (argument.size() <= keyword.size() || argument[keyword.size()] != ':' ||
      !EqualsNoCase(argument.substr(0, keyword.size()), keyword))
    return false;
  std::string_view rest = TrimBlanks(argument.substr(keyword.size() + 1));
  std::string_view path;
  if (!rest.empty() && rest.front() == '<') {
    size_t close = rest.find('>');
    if (close == std::string_view::npos) return false;
    path = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t') return false;
  } else {
    size_t end = rest.find_first_of(" \t");
    path = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (path.empty()) return false;
  }
  // A source route ("@a,@b:user@c") names the mailbox after its colon.
  if (!path.empty() && path.front() == '@') {
    size_t colon = path.find(':');
    if (colon == std::string_view::npos) return false;
    path.remove_prefix(colon + 1);
  }
  if (path.find_first_of("<> \t") != std::string_view::npos) return false;
  address.assign(path);
  parameters.assign(TrimBlanks(rest));
  return true;
}

std::optional<std::string_view> FindParameter(std::string_view parameters, std::string_view key) {
  while (!parameters.empty()) {
    parameters = TrimBlanks(parameters);
    size_t end = parameters.find_first_of(" \t");
    std::string_view word = parameters.substr(0, end);
    parameters = end == std::string_view::npos ? std::string_view() : parameters.substr(end);
    size_t eq = word.find('=');
    if (EqualsNoCase(word.substr(0, eq), key))
      return eq == std::string_view::npos ? std::string_view() : word.substr(eq + 1);
  }
  return std::nullopt;
}

bool XforwardAttributes::any() const {
  return std::any_of(values.begin(), values.end(), [](const auto& v) { return v.has_value(); });
}

bool ParseXforward(std::string_view argument, XforwardAttributes& into) {
  XforwardAttributes next = into;
  bool seen = false;
  while (true) {
    argument = TrimBlanks(argument);
    if (argument.empty()) break;
    size_t end = argument.find_first_of(" \t");
    std::string_view pair = argument.substr(0, end);
    argument = end == std::string_view::npos ? std::string_view() : argument.substr(end);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view name = pair.substr(0, eq);
    size_t slot = 0;
    while (slot < std::size(kXforwardNames) && !EqualsNoCase(name, kXforwardNames[slot])) ++slot;
    if (slot == std::size(kXforwardNames)) return false;
    std::string value;
    if (!DecodeXtext(pair.substr(eq + 1), value) || value.size() > kMaxXforwardValue) return false;
    if (value == "[UNAVAILABLE]" || value == "[TEMPUNAVAIL]" || value.empty())
      next.values[slot].reset();
    else
      next.values[slot] = std::move(value);
    seen = true;
  }
  if (!seen) return false;
  into = std::move(next);
  return true;
}

std::string EncodeXtext(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c > '~' || c == '+' || c == '=') {
      out += '+';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

SmtpReader::SmtpReader(size_t maxLineBytes, size_t maxMessageBytes, mailmsg::ContentStore store)
    : m_maxLine(maxLineBytes), m_maxMessage(maxMessageBytes), m_store(std::move(store)) {}

void SmtpReader::Feed(const char* data, size_t size) {
  Compact();
  m_buffer.append(data, size);
}

void SmtpReader::Compact() {
  if (m_pos > 0 && (m_pos == m_buffer.size() || m_pos > 65536)) {
    m_buffer.erase(0, m_pos);
    m_pos = 0;
  }
}

SmtpReader::Result SmtpReader::Next(std::string& line) { return m_inData ? NextData() : NextLine(line); }

SmtpReader::Result SmtpReader::NextLine(std::string& line) {
  size_t lf = m_buffer.find('\n', m_pos);
  if (lf == std::string::npos) {
    if (buffered() > m_maxLine) {
      m_skipping = true;
      m_pos = m_buffer.size();
      Compact();
    }
    return Result::NeedMore;
  }
  std::string_view view(m_buffer.data() + m_pos, lf - m_pos);
  m_pos = lf + 1;
  if (!view.empty() && view.back() == '\r') view.remove_suffix(1);
  if (m_skipping || view.size() > m_maxLine) {
    m_skipping = false;
    return Result::LineTooLong;
  }
  line.assign(view);
  return Result::Line;
}

void SmtpReader::BeginData() {
  m_inData = true;
  m_lineStart = true;
  m_tooBig = false;
  m_lost = false;
  m_content = std::make_unique<mailmsg::ContentWriter>(m_store);
}

void SmtpReader::Append(std::string_view text) {
  if (m_tooBig || m_lost || !m_content) return;
  if (m_content->size() + text.size() > m_maxMessage) {
    m_tooBig = true;
    m_content.reset();
    return;
  }
  if (!m_content->Append(text.data(), text.size())) {
    m_lost = true;
    m_content.reset();
  }
}

SmtpReader::Result SmtpReader::NextData() {
  while (m_pos < m_buffer.size()) {
    size_t lf = m_buffer.find('\n', m_pos);
    std::string_view rest(m_buffer.data() + m_pos, (lf == std::string::npos ? m_buffer.size() : lf) - m_pos);
    if (lf != std::string::npos) {
      m_pos = lf + 1;
      if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
      if (m_lineStart && rest == ".") {
        m_inData = false;
        return Result::DataDone;
      }
      if (m_lineStart && !rest.empty() && rest.front() == '.') rest.remove_prefix(1);
      Append(rest);
      Append("\r\n");
      m_lineStart = true;
      continue;
    }
    // A line without its end yet: a line start needs two bytes to tell the
    // end mark (".\r\n") from a stuffed dot; a CR at the end may begin CRLF.
    if (m_lineStart && rest.front() == '.') {
      if (rest == "." || rest == ".\r") break;
      rest.remove_prefix(1);
      ++m_pos;
      m_lineStart = false;
    }
    if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
    if (rest.empty()) break;
    Append(rest);
    m_pos += rest.size();
    m_lineStart = false;
  }
  Compact();
  return Result::NeedMore;
}

std::shared_ptr<mailmsg::ContentBytes> SmtpReader::TakeContent() {
  std::unique_ptr<mailmsg::ContentWriter> content = std::move(m_content);
  if (!content || m_tooBig || m_lost) return nullptr;
  std::shared_ptr<mailmsg::ContentBytes> out = content->Finish();
  if (!out) m_lost = true;
  return out;
}

}  // namespace velmoran::exchange::smtp
