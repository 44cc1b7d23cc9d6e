// The keyword filter: an Aho–Corasick automaton over case-folded code points.
//
// Keywords and text go through the same per-character mapping: white space
// becomes one blank, everything else its full Unicode case folding (so "ß"
// is "ss" and the three sigmas are one). Symbols are numbered into classes
// (0: in no keyword). States are numbered breadth first; the rows of the
// shallowest states hold every class's transition (a dense table, so ASCII
// text costs one lookup per character), deeper states beyond the table's
// budget keep their trie edges and follow failure links. A state entered
// after a blank stays put on further blanks, which is how a run of white
// space in the text counts as one blank. Matching stops at the first state
// that ends a keyword: the earliest end in the text, and of the keywords
// ending there the first in the list.
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "standins/cfilt/cfiltlib.h"

namespace {

// Bytes of a keyword list compiled; lines past it are ignored.
constexpr size_t kMaxKeywordListBytes = 1u << 20;
// Bytes of the dense transition table of one filter.
constexpr size_t kMaxDenseTableBytes = 16u << 20;

// A transition's target: a dense row's offset, or with kSparse a state
// number; kMatch when the target ends a keyword.
constexpr uint32_t kMatch = 0x80000000u;
constexpr uint32_t kSparse = 0x40000000u;
constexpr uint32_t kTargetMask = 0x3FFFFFFFu;
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr char32_t kBlank = U' ';

bool IsBlank(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

// Calls emit with each symbol a character stands for.
template <class Emit>
void FoldChar(char32_t c, Emit&& emit) {
  if (c < 0x80) {
    emit(IsBlank(c) ? kBlank : (c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  if (IsBlank(c)) {
    emit(kBlank);
    return;
  }
  UChar src[2];
  int32_t n = 0;
  U16_APPEND_UNSAFE(src, n, c);
  UChar folded[8];
  UErrorCode err = U_ZERO_ERROR;
  const int32_t m = u_strFoldCase(folded, 8, src, n, U_FOLD_CASE_DEFAULT, &err);
  if (U_FAILURE(err) || m <= 0) {
    emit(c);
    return;
  }
  for (int32_t i = 0; i < m;) {
    UChar32 d;
    U16_NEXT(folded, i, m, d);
    emit(static_cast<char32_t>(d));
  }
}

struct Keyword {
  std::u16string written;         // trimmed, as in the list
  std::vector<char32_t> symbols;  // folded, white space runs as one blank
};

// The keywords of a list, one a line, in order.
std::vector<Keyword> ReadKeywords(std::string_view list) {
  if (list.size() > kMaxKeywordListBytes) {
    const size_t lastLine = list.rfind('\n', kMaxKeywordListBytes - 1);
    list = list.substr(0, lastLine == std::string_view::npos ? 0 : lastLine);
  }
  std::vector<Keyword> keywords;
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find('\n', pos);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view line = list.substr(pos, end - pos);
    pos = end + 1;
    Keyword k;
    size_t first = line.size(), last = 0;
    for (size_t i = 0; i < line.size();) {
      char32_t c = 0;
      size_t len = plat::Utf8SequenceAt(line, i, &c);
      if (len == 0) {
        c = 0xFFFD;
        len = 1;
      }
      if (!IsBlank(c)) {
        first = std::min(first, i);
        last = i + len;
      }
      i += len;
      FoldChar(c, [&k](char32_t s) {
        if (s == kBlank && (k.symbols.empty() || k.symbols.back() == kBlank)) return;
        k.symbols.push_back(s);
      });
    }
    if (!k.symbols.empty() && k.symbols.back() == kBlank) k.symbols.pop_back();
    if (k.symbols.empty()) continue;
    k.written = plat::Utf8ToUtf16(line.substr(first, last - first));
    keywords.push_back(std::move(k));
  }
  return keywords;
}

class KeywordFilter {
 public:
  explicit KeywordFilter(std::vector<Keyword> keywords);

  std::atomic<int32_t> refs{0};

  // The index of the first keyword found in the text; kNone when none.
  uint32_t Find(const char16_t* text, size_t length) const;
  const std::u16string& Written(uint32_t keyword) const { return m_written[keyword]; }

 private:
  uint32_t ClassOf(char32_t symbol) const {
    if (symbol < 0x80) return m_ascii[symbol];
    const auto it = m_classes.find(symbol);
    return it == m_classes.end() ? 0 : it->second;
  }
  uint32_t Goto(uint32_t state, uint32_t cls) const {
    const auto* b = m_edges.data() + m_edgeStart[state];
    const auto* e = m_edges.data() + m_edgeStart[state + 1];
    const auto* it =
        std::lower_bound(b, e, cls, [](const std::pair<uint32_t, uint32_t>& x, uint32_t c) { return x.first < c; });
    return it != e && it->first == cls ? it->second : kNone;
  }
  uint32_t Encode(uint32_t state) const {
    const uint32_t t = state < m_denseRows ? state * m_classCount : (state | kSparse);
    return m_out[state] != kNone ? t | kMatch : t;
  }
  uint32_t StateOf(uint32_t target) const {
    return target & kSparse ? target & kTargetMask : (target & kTargetMask) / m_classCount;
  }
  uint32_t Step(uint32_t target, uint32_t cls) const {
    if (!(target & kSparse)) return m_dense[target + cls];
    for (uint32_t s = target & kTargetMask;; s = m_fail[s]) {
      if (s < m_denseRows) return m_dense[s * m_classCount + cls];
      if (cls == m_blankClass && m_endsBlank[s]) return Encode(s);
      const uint32_t g = Goto(s, cls);
      if (g != kNone) return Encode(g);
    }
  }

  uint32_t m_ascii[128] = {};
  std::unordered_map<char32_t, uint32_t> m_classes;  // symbols from U+0080 on
  uint32_t m_classCount = 1;
  uint32_t m_blankClass = kNone;
  // By state: trie edges (class, state) sorted by class, failure link, the
  // first keyword ending there (itself or through its failure links),
  // whether its last symbol is a blank.
  std::vector<uint32_t> m_edgeStart;
  std::vector<std::pair<uint32_t, uint32_t>> m_edges;
  std::vector<uint32_t> m_fail;
  std::vector<uint32_t> m_out;
  std::vector<uint8_t> m_endsBlank;
  uint32_t m_denseRows = 0;
  std::unique_ptr<uint32_t[]> m_dense;  // m_denseRows rows of m_classCount targets
  std::vector<std::u16string> m_written;
};

KeywordFilter::KeywordFilter(std::vector<Keyword> keywords) {
  // Classes and the trie, its nodes numbered as they are made.
  auto classFor = [&](char32_t s) {
    if (s < 0x80) {
      if (!m_ascii[s]) m_ascii[s] = m_classCount++;
      return m_ascii[s];
    }
    const auto [it, added] = m_classes.emplace(s, m_classCount);
    if (added) ++m_classCount;
    return it->second;
  };
  // Trie nodes as they are made: edges by (node, class), the first keyword
  // ending at each node, whether its last symbol is a blank.
  std::unordered_map<uint64_t, uint32_t> edgeOf;
  std::vector<uint32_t> keywordAt{kNone};
  std::vector<uint8_t> blankAt{0};
  for (uint32_t k = 0; k < keywords.size(); ++k) {
    uint32_t node = 0;
    for (char32_t s : keywords[k].symbols) {
      const uint32_t cls = classFor(s);
      const auto [it, added] = edgeOf.emplace(uint64_t{node} << 32 | cls, static_cast<uint32_t>(keywordAt.size()));
      if (added) {
        keywordAt.push_back(kNone);
        blankAt.push_back(s == kBlank);
      }
      node = it->second;
    }
    if (keywordAt[node] == kNone) keywordAt[node] = k;
    m_written.push_back(std::move(keywords[k].written));
  }
  if (m_ascii[kBlank]) m_blankClass = m_ascii[kBlank];
  // Every ASCII character's class is that of its symbol.
  for (char32_t c = 0; c < 0x80; ++c) FoldChar(c, [&](char32_t s) { m_ascii[c] = m_ascii[s]; });

  // The edges grouped by node in class order (class, node) ...
  const uint32_t states = static_cast<uint32_t>(keywordAt.size());
  std::vector<uint32_t> kidStart(states + 1, 0);
  for (const auto& e : edgeOf) ++kidStart[(e.first >> 32) + 1];
  for (uint32_t n = 0; n < states; ++n) kidStart[n + 1] += kidStart[n];
  std::vector<std::pair<uint32_t, uint32_t>> kids(edgeOf.size());
  {
    std::vector<uint32_t> fill(kidStart.begin(), kidStart.end() - 1);
    for (const auto& e : edgeOf) kids[fill[e.first >> 32]++] = {static_cast<uint32_t>(e.first), e.second};
  }
  edgeOf = {};
  for (uint32_t n = 0; n < states; ++n) std::sort(kids.begin() + kidStart[n], kids.begin() + kidStart[n + 1]);
  // ... and the states numbered breadth first.
  std::vector<uint32_t> order{0}, number(states, 0);
  order.reserve(states);
  for (size_t i = 0; i < order.size(); ++i) {
    for (uint32_t e = kidStart[order[i]]; e < kidStart[order[i] + 1]; ++e) {
      number[kids[e].second] = static_cast<uint32_t>(order.size());
      order.push_back(kids[e].second);
    }
  }
  m_edgeStart.assign(states + 1, 0);
  m_edges.reserve(kids.size());
  m_out.assign(states, kNone);
  m_endsBlank.assign(states, 0);
  for (uint32_t s = 0; s < states; ++s) {
    const uint32_t n = order[s];
    m_edgeStart[s] = static_cast<uint32_t>(m_edges.size());
    for (uint32_t e = kidStart[n]; e < kidStart[n + 1]; ++e)
      m_edges.emplace_back(kids[e].first, number[kids[e].second]);
    m_out[s] = keywordAt[n];
    m_endsBlank[s] = blankAt[n];
  }
  m_edgeStart[states] = static_cast<uint32_t>(m_edges.size());

  // Failure links, and the first keyword each state ends.
  m_fail.assign(states, 0);
  for (uint32_t s = 0; s < states; ++s) {
    for (uint32_t e = m_edgeStart[s]; e < m_edgeStart[s + 1]; ++e) {
      const auto [cls, t] = m_edges[e];
      uint32_t f = 0;
      if (s != 0) {
        for (uint32_t g = m_fail[s];; g = m_fail[g]) {
          f = Goto(g, cls);
          if (f != kNone || g == 0) break;
        }
        if (f == kNone) f = 0;
      }
      m_fail[t] = f;
      m_out[t] = std::min(m_out[t], m_out[f]);
    }
  }

  // Dense rows: a state's row is its failure state's with its own edges.
  const size_t rowBytes = static_cast<size_t>(m_classCount) * sizeof(uint32_t);
  m_denseRows = static_cast<uint32_t>(std::clamp<size_t>(kMaxDenseTableBytes / rowBytes, 1, states));
  m_dense.reset(new uint32_t[static_cast<size_t>(m_denseRows) * m_classCount]);
  for (uint32_t s = 0; s < m_denseRows; ++s) {
    uint32_t* row = m_dense.get() + static_cast<size_t>(s) * m_classCount;
    if (s == 0)
      std::memset(row, 0, rowBytes);
    else
      std::memcpy(row, m_dense.get() + static_cast<size_t>(m_fail[s]) * m_classCount, rowBytes);
    if (m_endsBlank[s]) row[m_blankClass] = Encode(s);
    for (uint32_t e = m_edgeStart[s]; e < m_edgeStart[s + 1]; ++e) row[m_edges[e].first] = Encode(m_edges[e].second);
  }
}

uint32_t KeywordFilter::Find(const char16_t* text, size_t length) const {
  const uint32_t* dense = m_dense.get();
  uint32_t target = 0;
  size_t i = 0;
  while (i < length) {
    // ASCII from a dense row: one lookup a character.
    while (i < length && text[i] < 0x80 && !(target & kSparse)) {
      target = dense[target + m_ascii[text[i++]]];
      if (target & kMatch) return m_out[StateOf(target)];
    }
    if (i >= length) break;
    UChar32 c;
    U16_NEXT(text, i, length, c);
    bool found = false;
    FoldChar(static_cast<char32_t>(c), [&](char32_t s) {
      if (found) return;
      target = Step(target, ClassOf(s));
      found = (target & kMatch) != 0;
    });
    if (found) return m_out[StateOf(target)];
  }
  return kNone;
}

KeywordFilter* FilterOf(CF_FILTER filter) { return static_cast<KeywordFilter*>(filter); }

}  // namespace

int32_t ContentFiltering_DelayLoadInitialize() { return 0; }

CF_FILTER ContentFiltering_Compile(const char* keywords, int32_t /*flags*/) {
  if (!keywords) return nullptr;
  std::vector<Keyword> list = ReadKeywords(keywords);
  if (list.empty()) return nullptr;
  return new KeywordFilter(std::move(list));
}

void ContentFiltering_AddRef(CF_FILTER filter) {
  if (filter) FilterOf(filter)->refs.fetch_add(1, std::memory_order_relaxed);
}

void ContentFiltering_Release(CF_FILTER filter) {
  if (filter && FilterOf(filter)->refs.fetch_sub(1, std::memory_order_acq_rel) <= 1) delete FilterOf(filter);
}

int32_t ContentFiltering_MatchWithResult(CF_FILTER filter, const char16_t* text, uint32_t length, char16_t* matched,
                                         uint32_t matchedChars) {
  if (matched && matchedChars > 0) matched[0] = 0;
  if (!filter || !text) return 0;
  const KeywordFilter& f = *FilterOf(filter);
  const uint32_t k = f.Find(text, length);
  if (k == kNone) return 0;
  if (matched && matchedChars > 0) {
    const std::u16string& w = f.Written(k);
    size_t n = std::min<size_t>(w.size(), matchedChars - 1);
    if (n < w.size() && n > 0 && U16_IS_LEAD(w[n - 1])) --n;
    std::memcpy(matched, w.data(), n * sizeof(char16_t));
    matched[n] = 0;
  }
  return 1;
}
