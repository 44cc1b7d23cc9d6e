#include "standins/antispam/answer.h"

#include <cmath>
#include <cstdlib>

#include "standins/antispam/csdk.h"

namespace velmoran::antispam {
namespace {

class JsonReader {
 public:
  explicit JsonReader(std::string_view t) : m_t(t) {}

  bool Object(std::map<std::string, JsonMember>& out) {
    Blank();
    if (!Eat('{')) return false;
    Blank();
    if (Eat('}')) return End();
    for (;;) {
      std::string name;
      Blank();
      if (!String(&name)) return false;
      Blank();
      if (!Eat(':')) return false;
      Blank();
      JsonMember m;
      if (!Value(m, 1)) return false;
      out[name] = std::move(m);
      Blank();
      if (Eat(',')) continue;
      if (Eat('}')) return End();
      return false;
    }
  }

 private:
  bool End() {
    Blank();
    return m_i == m_t.size();
  }
  void Blank() {
    while (m_i < m_t.size() && (m_t[m_i] == ' ' || m_t[m_i] == '\t' || m_t[m_i] == '\r' || m_t[m_i] == '\n')) ++m_i;
  }
  bool Eat(char c) {
    if (m_i < m_t.size() && m_t[m_i] == c) {
      ++m_i;
      return true;
    }
    return false;
  }
  bool Literal(std::string_view word) {
    if (m_t.substr(m_i, word.size()) != word) return false;
    m_i += word.size();
    return true;
  }
  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // A string; escapes are decoded, \u escapes outside ASCII become "?".
  bool String(std::string* out) {
    if (!Eat('"')) return false;
    while (m_i < m_t.size()) {
      char c = m_t[m_i++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        if (out) *out += c;
        continue;
      }
      if (m_i >= m_t.size()) return false;
      char e = m_t[m_i++];
      char d = 0;
      switch (e) {
        case '"': d = '"'; break;
        case '\\': d = '\\'; break;
        case '/': d = '/'; break;
        case 'b': d = '\b'; break;
        case 'f': d = '\f'; break;
        case 'n': d = '\n'; break;
        case 'r': d = '\r'; break;
        case 't': d = '\t'; break;
        case 'u': {
          if (m_i + 4 > m_t.size()) return false;
          int v = 0;
          for (int k = 0; k < 4; ++k) {
            int h = Hex(m_t[m_i++]);
            if (h < 0) return false;
            v = v * 16 + h;
          }
          d = v < 0x80 ? static_cast<char>(v) : '?';
          break;
        }
        default:
          return false;
      }
      if (out) *out += d;
    }
    return false;
  }
  bool Number(double& out) {
    size_t start = m_i;
    if (m_i < m_t.size() && m_t[m_i] == '-') ++m_i;
    size_t digits = m_i;
    while (m_i < m_t.size() && m_t[m_i] >= '0' && m_t[m_i] <= '9') ++m_i;
    if (m_i == digits) return false;
    if (m_i < m_t.size() && m_t[m_i] == '.') {
      ++m_i;
      size_t frac = m_i;
      while (m_i < m_t.size() && m_t[m_i] >= '0' && m_t[m_i] <= '9') ++m_i;
      if (m_i == frac) return false;
    }
    if (m_i < m_t.size() && (m_t[m_i] == 'e' || m_t[m_i] == 'E')) {
      ++m_i;
      if (m_i < m_t.size() && (m_t[m_i] == '+' || m_t[m_i] == '-')) ++m_i;
      size_t exp = m_i;
      while (m_i < m_t.size() && m_t[m_i] >= '0' && m_t[m_i] <= '9') ++m_i;
      if (m_i == exp) return false;
    }
    std::string n(m_t.substr(start, m_i - start));
    out = std::strtod(n.c_str(), nullptr);
    return std::isfinite(out);
  }
  bool Value(JsonMember& m, int depth) {
    if (m_i >= m_t.size()) return false;
    char c = m_t[m_i];
    if (c == '"') {
      m.kind = JsonMember::Kind::String;
      return String(&m.text);
    }
    if (c == '{' || c == '[') {
      m.kind = JsonMember::Kind::Nested;
      return Skip(depth);
    }
    if (Literal("true")) {
      m.kind = JsonMember::Kind::Bool;
      m.number = 1;
      return true;
    }
    if (Literal("false")) {
      m.kind = JsonMember::Kind::Bool;
      return true;
    }
    if (Literal("null")) return true;
    m.kind = JsonMember::Kind::Number;
    return Number(m.number);
  }
  // Skips a nested object or array.
  bool Skip(int depth) {
    if (depth > kMaxJsonDepth) return false;
    const char open = m_t[m_i++];
    const char close = open == '{' ? '}' : ']';
    Blank();
    if (Eat(close)) return true;
    for (;;) {
      Blank();
      if (open == '{') {
        if (!String(nullptr)) return false;
        Blank();
        if (!Eat(':')) return false;
        Blank();
      }
      JsonMember ignored;
      if (!Value(ignored, depth + 1)) return false;
      Blank();
      if (Eat(',')) continue;
      return Eat(close);
    }
  }

  std::string_view m_t;
  size_t m_i = 0;
};

bool IntegerIn(const JsonMember& m, int low, int high, int& out) {
  if (m.kind != JsonMember::Kind::Number || m.number != std::floor(m.number) || m.number < low || m.number > high) {
    return false;
  }
  out = static_cast<int>(m.number);
  return true;
}

}  // namespace

bool ReadJsonObject(std::string_view text, std::map<std::string, JsonMember>& out) {
  out.clear();
  return JsonReader(text).Object(out);
}

std::string CleanRefId(std::string_view id) {
  std::string out(id.substr(0, kMaxRefIdLength));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F || c == '[' || c == ']') c = '_';
  }
  return out;
}

int ClassOfAction(std::string_view action) {
  if (action == "no action") return CSDK_CLASS_NONE;
  if (action == "greylist" || action == "soft reject") return CSDK_CLASS_UNKNOWN;
  if (action == "add header" || action == "rewrite subject") return CSDK_CLASS_SUSPECT;
  if (action == "reject") return CSDK_CLASS_CONFIRMED;
  return -1;
}

bool ParseClassifyAnswer(std::string_view body, ClassifyAnswer& out, std::string& error) {
  std::map<std::string, JsonMember> m;
  if (!ReadJsonObject(body, m)) {
    error = "the classification answer is not a JSON object";
    return false;
  }
  ClassifyAnswer a;
  if (auto c = m.find("class"); c != m.end()) {
    if (!IntegerIn(c->second, CSDK_CLASS_NONE, CSDK_CLASS_CONFIRMED, a.messageClass)) {
      error = "the classification answer holds an invalid class";
      return false;
    }
    if (auto v = m.find("vtl"); v != m.end() && !IntegerIn(v->second, 0, 3, a.virusThreatLevel)) {
      error = "the classification answer holds an invalid virus threat level";
      return false;
    }
    if (auto r = m.find("refid"); r != m.end() && r->second.kind == JsonMember::Kind::String) {
      a.refId = CleanRefId(r->second.text);
    }
  } else if (auto act = m.find("action"); act != m.end() && act->second.kind == JsonMember::Kind::String) {
    a.messageClass = ClassOfAction(act->second.text);
    if (a.messageClass < 0) {
      error = "the classification answer holds an unknown action";
      return false;
    }
    if (auto r = m.find("message-id"); r != m.end() && r->second.kind == JsonMember::Kind::String) {
      a.refId = CleanRefId(r->second.text);
    }
  } else {
    error = "the classification answer holds neither a class nor an action";
    return false;
  }
  out = std::move(a);
  return true;
}

bool ParseStatusAnswer(std::string_view body, StatusAnswer& out) {
  std::string_view t = body;
  while (!t.empty() && (t.back() == '\r' || t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
  if (t == "pong") {
    out.services = CSDK_SERVICE_ANTISPAM;
    out.version = "rspamd";
    return true;
  }
  std::map<std::string, JsonMember> m;
  if (!ReadJsonObject(body, m)) return false;
  auto s = m.find("status");
  if (s == m.end() || s->second.kind != JsonMember::Kind::String || s->second.text != "up") return false;
  StatusAnswer a;
  if (auto v = m.find("services"); v != m.end() && !IntegerIn(v->second, 0, 3, a.services)) return false;
  if (auto v = m.find("version"); v != m.end() && v->second.kind == JsonMember::Kind::String) {
    a.version = CleanRefId(v->second.text);
  }
  out = std::move(a);
  return true;
}

}  // namespace velmoran::antispam
