#include "standins/exchange/store/store_query.h"

#include "platform/text.h"

namespace velmoran::exchange::store {

namespace {

struct Token {
  enum class Kind { Word, Quoted, Text, Punct, End } kind = Kind::End;
  std::string value;
};

class Lexer {
 public:
  explicit Lexer(std::string_view text) : m_text(text) {}

  // False on an unterminated string.
  bool Next(Token& t) {
    while (m_pos < m_text.size() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' || m_text[m_pos] == '\r' ||
                                     m_text[m_pos] == '\n'))
      ++m_pos;
    t = Token();
    if (m_pos >= m_text.size()) return true;
    char c = m_text[m_pos];
    if (c == '"') {
      size_t end = m_text.find('"', m_pos + 1);
      if (end == std::string_view::npos) return false;
      t.kind = Token::Kind::Quoted;
      t.value = std::string(m_text.substr(m_pos + 1, end - m_pos - 1));
      m_pos = end + 1;
      return true;
    }
    if (c == '\'') {
      t.kind = Token::Kind::Text;
      for (size_t i = m_pos + 1; i < m_text.size(); ++i) {
        if (m_text[i] != '\'') {
          t.value += m_text[i];
        } else if (i + 1 < m_text.size() && m_text[i + 1] == '\'') {
          t.value += '\'';
          ++i;
        } else {
          m_pos = i + 1;
          return true;
        }
      }
      return false;
    }
    if (c == ',' || c == '=' || c == '(' || c == ')') {
      t.kind = Token::Kind::Punct;
      t.value = std::string(1, c);
      ++m_pos;
      return true;
    }
    size_t start = m_pos;
    while (m_pos < m_text.size()) {
      char d = m_text[m_pos];
      if (d == ' ' || d == '\t' || d == '\r' || d == '\n' || d == '"' || d == '\'' || d == ',' || d == '=' ||
          d == '(' || d == ')')
        break;
      ++m_pos;
    }
    t.kind = Token::Kind::Word;
    t.value = std::string(m_text.substr(start, m_pos - start));
    return true;
  }

 private:
  std::string_view m_text;
  size_t m_pos = 0;
};

bool IsWord(const Token& t, std::string_view word) {
  return t.kind == Token::Kind::Word && plat::IEquals(t.value, word);
}

bool IsPunct(const Token& t, char c) { return t.kind == Token::Kind::Punct && t.value.size() == 1 && t.value[0] == c; }

bool IsAlias(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

bool ParseNumber(const std::string& text, int64_t& value) {
  if (text.empty() || text.size() > 18) return false;
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  value = text[0] == '-' ? -v : v;
  return true;
}

// "shallow traversal of "URL"" or "deep traversal of "URL"".
bool ParseScope(const std::string& text, StoreQuery& q) {
  Lexer lex(text);
  Token depth, traversal, of, url, end;
  if (!lex.Next(depth) || !lex.Next(traversal) || !lex.Next(of) || !lex.Next(url) || !lex.Next(end)) return false;
  if (IsWord(depth, "deep")) q.deep = true;
  else if (!IsWord(depth, "shallow")) return false;
  if (!IsWord(traversal, "traversal") || !IsWord(of, "of") || url.kind != Token::Kind::Quoted ||
      end.kind != Token::Kind::End)
    return false;
  q.url = url.value;
  return true;
}

}  // namespace

bool ParseStoreQuery(std::string_view text, StoreQuery& out) {
  if (text.size() > kMaxQueryBytes) return false;
  Lexer lex(text);
  Token t;
  StoreQuery q;
  if (!lex.Next(t) || !IsWord(t, "select")) return false;
  for (;;) {
    if (!lex.Next(t) || t.kind != Token::Kind::Quoted || t.value.empty()) return false;
    if (q.fields.size() == kMaxQueryFields) return false;
    q.fields.push_back(t.value);
    q.names.push_back(t.value);
    if (!lex.Next(t)) return false;
    if (IsWord(t, "as")) {
      if (!lex.Next(t) || t.kind != Token::Kind::Word || !IsAlias(t.value)) return false;
      q.names.back() = t.value;
      if (!lex.Next(t)) return false;
    }
    if (IsPunct(t, ',')) continue;
    if (IsWord(t, "from")) break;
    return false;
  }
  if (!lex.Next(t)) return false;
  if (t.kind == Token::Kind::Quoted) {
    q.url = t.value;
  } else if (IsWord(t, "scope")) {
    Token open, inner, close;
    if (!lex.Next(open) || !IsPunct(open, '(') || !lex.Next(inner) || inner.kind != Token::Kind::Text ||
        !lex.Next(close) || !IsPunct(close, ')') || !ParseScope(inner.value, q))
      return false;
  } else {
    return false;
  }
  if (q.url.empty() || !lex.Next(t)) return false;
  if (t.kind == Token::Kind::End) {
    out = std::move(q);
    return true;
  }
  if (!IsWord(t, "where")) return false;
  for (;;) {
    QueryCondition c;
    Token prop, eq, value;
    if (!lex.Next(prop) || prop.kind != Token::Kind::Quoted || prop.value.empty() || !lex.Next(eq) ||
        !IsPunct(eq, '=') || !lex.Next(value))
      return false;
    c.property = prop.value;
    if (IsWord(value, "true") || IsWord(value, "false")) {
      c.kind = QueryCondition::Kind::Boolean;
      c.boolean = IsWord(value, "true");
    } else if (value.kind == Token::Kind::Text) {
      c.kind = QueryCondition::Kind::Text;
      c.text = value.value;
    } else if (value.kind == Token::Kind::Word && ParseNumber(value.value, c.number)) {
      c.kind = QueryCondition::Kind::Number;
    } else {
      return false;
    }
    if (q.where.size() == kMaxQueryConditions) return false;
    q.where.push_back(std::move(c));
    if (!lex.Next(t)) return false;
    if (t.kind == Token::Kind::End) break;
    if (!IsWord(t, "and")) return false;
  }
  out = std::move(q);
  return true;
}

}  // namespace velmoran::exchange::store
