#include "standins/scanfw/test_script.h"

#include <charconv>

namespace scanfw::testemx {
namespace {

constexpr size_t kMaxWord = 4096;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits one line into words; false with a reason on a bad quoted word.
bool SplitWords(std::string_view line, std::vector<std::string>* words, std::string* why) {
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i >= line.size() || line[i] == '#') break;
    std::string word;
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c != '\\') {
          word += c;
        } else {
          if (i >= line.size()) break;
          char e = line[i++];
          switch (e) {
            case 'n': word += '\n'; break;
            case 't': word += '\t'; break;
            case '\\': word += '\\'; break;
            case '"': word += '"'; break;
            case 'x': {
              int hi = i < line.size() ? HexValue(line[i]) : -1;
              int lo = i + 1 < line.size() ? HexValue(line[i + 1]) : -1;
              if (hi < 0 || lo < 0) {
                *why = "bad \\x escape";
                return false;
              }
              word += static_cast<char>(hi * 16 + lo);
              i += 2;
              break;
            }
            default:
              *why = "unknown escape";
              return false;
          }
        }
        if (word.size() > kMaxWord) {
          *why = "word too long";
          return false;
        }
      }
      if (!closed) {
        *why = "unterminated string";
        return false;
      }
      if (i < line.size() && !IsBlank(line[i]) && line[i] != '#') {
        *why = "text after a closing quote";
        return false;
      }
    } else {
      size_t start = i;
      while (i < line.size() && !IsBlank(line[i])) ++i;
      word.assign(line.substr(start, i - start));
      if (word.size() > kMaxWord) {
        *why = "word too long";
        return false;
      }
    }
    words->push_back(std::move(word));
  }
  return true;
}

bool ParseU32(std::string_view w, uint32_t* out) {
  int base = 10;
  if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
    w.remove_prefix(2);
    base = 16;
  }
  if (w.empty()) return false;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), *out, base);
  return ec == std::errc() && p == w.data() + w.size();
}

bool ParseU16(std::string_view w, uint16_t* out) {
  uint32_t v = 0;
  if (!ParseU32(w, &v) || v > 0xFFFF) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

// "a.b.c" (or "a.b" when parts is 2) of 16-bit numbers.
bool ParseDotted(std::string_view w, size_t parts, uint32_t* out, char sep = '.') {
  for (size_t k = 0; k < parts; ++k) {
    size_t end = k + 1 < parts ? w.find(sep) : w.size();
    if (end == std::string_view::npos) return false;
    if (!ParseU32(w.substr(0, end), &out[k])) return false;
    w.remove_prefix(k + 1 < parts ? end + 1 : end);
  }
  return true;
}

bool ParseDate(std::string_view w, uint32_t* out) {
  if (w.find('-') == std::string_view::npos) return ParseU32(w, out);
  uint32_t ymd[3];
  if (!ParseDotted(w, 3, ymd, '-') || ymd[0] > 0xFFFF || ymd[1] > 12 || ymd[2] > 31) return false;
  *out = ymd[0] << 16 | ymd[1] << 8 | ymd[2];
  return true;
}

bool ParseOutcome(std::string_view w, Outcome* out) {
  if (w == "1") *out = Outcome::Ok;
  else if (w == "0") *out = Outcome::Fail;
  else if (w == "throw") *out = Outcome::Throw;
  else return false;
  return true;
}

bool ParseBool(std::string_view w, bool* out) {
  if (w != "0" && w != "1") return false;
  *out = w == "1";
  return true;
}

// MATCH at words[i...]; advances i.
bool ParseMatch(const std::vector<std::string>& words, size_t* i, Match* m, std::string* why) {
  if (*i >= words.size()) {
    *why = "match expected";
    return false;
  }
  const std::string& kind = words[(*i)++];
  if (kind == "any") m->kind = MatchKind::Any;
  else if (kind == "testfile") m->kind = MatchKind::TestFile;
  else if (kind == "contains") m->kind = MatchKind::Contains;
  else if (kind == "name") m->kind = MatchKind::Name;
  else if (kind == "settings") m->kind = MatchKind::Settings;
  else {
    *why = "unknown match '" + kind + "'";
    return false;
  }
  if (m->kind == MatchKind::Contains || m->kind == MatchKind::Name || m->kind == MatchKind::Settings) {
    if (*i >= words.size() || words[*i].empty()) {
      *why = "match text expected";
      return false;
    }
    m->text = words[(*i)++];
  }
  return true;
}

bool ParseAction(const std::vector<std::string>& words, size_t i, Action* a, std::string* why) {
  if (i >= words.size()) {
    *why = "action expected";
    return false;
  }
  const std::string& kind = words[i++];
  const size_t left = words.size() - i;
  auto arity = [&](size_t lo, size_t hi) {
    if (left < lo || left > hi) {
      *why = "wrong number of words for '" + kind + "'";
      return false;
    }
    return true;
  };
  if (kind == "detect" || kind == "disinfect") {
    if (!arity(1, 1)) return false;
    a->kind = kind == "detect" ? ActionKind::Detect : ActionKind::Disinfect;
    a->text = words[i];
  } else if (kind == "greyware") {
    if (!arity(1, 2)) return false;
    a->kind = ActionKind::Greyware;
    a->text = words[i];
    if (left == 2) {
      a->extra = words[i + 1];
      a->hasText = true;
    }
  } else if (kind == "error") {
    if (!arity(1, 2) || !ParseU32(words[i], &a->a) || a->a > 0xFFFF) {
      if (why->empty()) *why = "bad error code";
      return false;
    }
    a->kind = ActionKind::Error;
    if (left == 2) {
      a->text = words[i + 1];
      a->hasText = true;
    }
  } else if (kind == "throw") {
    if (!arity(0, 1)) return false;
    a->kind = ActionKind::Throw;
    if (left == 1) {
      a->text = words[i];
      a->hasText = true;
    }
  } else if (kind == "hang") {
    if (!arity(0, 0)) return false;
    a->kind = ActionKind::Hang;
  } else if (kind == "sleep" || kind == "spam-level" || kind == "return") {
    if (!arity(1, 1) || !ParseU32(words[i], &a->a)) {
      if (why->empty()) *why = "bad number";
      return false;
    }
    a->kind = kind == "sleep" ? ActionKind::Sleep
              : kind == "return" ? ActionKind::Return
                                 : ActionKind::SpamLevel;
  } else if (kind == "spam-tests") {
    if (!arity(1, 1)) return false;
    a->kind = ActionKind::SpamTests;
    a->text = words[i];
  } else if (kind == "event") {
    if (!arity(3, 4) || !ParseU32(words[i], &a->a) || a->a > 0xFFFF || !ParseU32(words[i + 1], &a->b) ||
        a->b > 0xFFFF || !ParseU32(words[i + 2], &a->c)) {
      if (why->empty()) *why = "bad event numbers";
      return false;
    }
    a->kind = ActionKind::Event;
    if (left == 4) {
      a->text = words[i + 3];
      a->hasText = true;
    }
  } else {
    *why = "unknown action '" + kind + "'";
    return false;
  }
  return true;
}

bool ParseLine(const std::vector<std::string>& w, Script* s, std::string* why) {
  const std::string& key = w[0];
  const size_t n = w.size();
  auto one = [&]() {
    if (n != 2) *why = "'" + key + "' takes one value";
    return n == 2;
  };
  if (key == "versions") {
    if (n < 2) {
      *why = "versions expected";
      return false;
    }
    s->versions.clear();
    for (size_t i = 1; i < n; ++i) {
      uint32_t v = 0;
      if (!ParseVersion(w[i], &v)) {
        *why = "bad version '" + w[i] + "'";
        return false;
      }
      s->versions.push_back(v);
    }
    return true;
  }
  if (key == "engine-id") return one() && (ParseU16(w[1], &s->engineId) || (*why = "bad id", false));
  if (key == "name") return one() && (s->name = w[1], true);
  if (key == "vendor") return one() && (s->vendor = w[1], true);
  if (key == "log") return one() && (s->logPath = w[1], true);
  if (key == "version") {
    uint32_t v[3];
    if (!one() || !ParseDotted(w[1], 3, v) || v[0] > 0xFFFF || v[1] > 0xFFFF || v[2] > 0xFFFF) {
      if (why->empty()) *why = "bad version";
      return false;
    }
    for (int k = 0; k < 3; ++k) s->version[k] = static_cast<uint16_t>(v[k]);
    return true;
  }
  if (key == "db-version") {
    uint32_t v[3];
    if (!one() || !ParseDotted(w[1], 3, v) || v[0] > 0xFFFF || v[1] > 0xFFFF) {
      if (why->empty()) *why = "bad database version";
      return false;
    }
    s->dbVersion[0] = static_cast<uint16_t>(v[0]);
    s->dbVersion[1] = static_cast<uint16_t>(v[1]);
    s->dbBuild = v[2];
    return true;
  }
  if (key == "db-date") return one() && (ParseDate(w[1], &s->dbDate) || (*why = "bad date", false));
  if (key == "initialize" || key == "uninitialize" || key == "validate") {
    Outcome* o = key == "initialize" ? &s->initialize : key == "uninitialize" ? &s->uninitialize : &s->validate;
    return one() && (ParseOutcome(w[1], o) || (*why = "expected 1, 0 or throw", false));
  }
  if (key == "scanning-status" || key == "reload") {
    bool* b = key == "reload" ? &s->reload : &s->scanningStatus;
    return one() && (ParseBool(w[1], b) || (*why = "expected 1 or 0", false));
  }
  if (key == "dbfile") {
    DbFileEvent e;
    if (n < 3 || n > 4 || !ParseU16(w[2], &e.status) || (n == 4 && !ParseDate(w[3], &e.date))) {
      *why = "dbfile NAME STATUS [DATE]";
      return false;
    }
    e.name = w[1];
    s->dbFiles.push_back(std::move(e));
    return true;
  }
  if (key == "whitelist" || key == "on") {
    if (s->rules.size() + s->whitelist.size() >= kMaxRules) {
      *why = "too many rules";
      return false;
    }
    size_t i = 1;
    Match m;
    if (!ParseMatch(w, &i, &m, why)) return false;
    if (key == "whitelist") {
      if (i != n) {
        *why = "text after the match";
        return false;
      }
      s->whitelist.push_back(std::move(m));
      return true;
    }
    Rule r;
    r.match = std::move(m);
    if (!ParseAction(w, i, &r.action, why)) return false;
    s->rules.push_back(std::move(r));
    return true;
  }
  *why = "unknown directive '" + key + "'";
  return false;
}

}  // namespace

bool ParseVersion(std::string_view word, uint32_t* out) {
  uint32_t v[2];
  if (!ParseDotted(word, 2, v) || v[0] > 0xFF || v[1] > 0xFF) return false;
  *out = v[0] << 24 | v[1] << 16;
  return true;
}

bool ParseScript(std::string_view text, Script* out, std::string* error) {
  Script s;
  if (text.size() > kMaxScriptBytes) {
    if (error) *error = "script too long";
    return false;
  }
  size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::vector<std::string> words;
    std::string why;
    if (!SplitWords(line, &words, &why) || (!words.empty() && !ParseLine(words, &s, &why))) {
      if (error) *error = "line " + std::to_string(lineNo) + ": " + why;
      return false;
    }
  }
  *out = std::move(s);
  return true;
}

}  // namespace scanfw::testemx
