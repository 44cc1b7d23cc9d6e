#include "mime/address.h"

#include <cstring>
#include <new>

namespace velmoran::mime {

CMfcAddress& CMfcAddress::operator=(const CMfcAddress& other) {
  if (this == &other) return *this;
  CMfcFieldBody::operator=(other);
  m_valid = other.m_valid;
  return *this;
}

// --- CMfcMailBox --------------------------------------------------------------

CMfcMailBox::CMfcMailBox(const CMfcMailBox& other)
    : CMfcAddress(other), m_displayName(other.m_displayName), m_route(other.m_route),
      m_localPart(other.m_localPart), m_domain(other.m_domain) {}

CMfcMailBox& CMfcMailBox::operator=(const CMfcMailBox& other) {
  if (this == &other) return *this;
  CMfcAddress::operator=(other);
  m_displayName = other.m_displayName;
  m_route = other.m_route;
  m_localPart = other.m_localPart;
  m_domain = other.m_domain;
  return *this;
}

CMfcMessageComponent* CMfcMailBox::Clone() const { return new (std::nothrow) CMfcMailBox(*this); }

void CMfcMailBox::Clear() {
  m_displayName.clear();
  m_route.clear();
  m_localPart.clear();
  m_domain.clear();
}

void CMfcMailBox::Parse(bool) {
  Clear();
  CMfcString phrase, lastComment;
  bool noAngle = true, firstWord = true;
  int state = 0;
  CMfcRfc822Tokenizer tok(m_text);
  for (int t = tok.CurrentType(); t != kTokEnd; t = tok.Advance()) {
    if (t == kTokError) continue;
    const bool word = t == kTokAtom || t == kTokQuotedString;
    if (t == kTokComment) {
      if (state == 0 || state == 4 || state == 5) {
        tok.StripDelimiters();
        lastComment = tok.CurrentToken();
      }
      continue;
    }
    switch (state) {
      case 0:
        if (word) {
          if (firstWord) {
            phrase = tok.CurrentToken();
            firstWord = false;
          } else {
            phrase.append(" ", 1);
            phrase.append(tok.CurrentToken());
          }
          m_localPart.append(tok.CurrentToken());
        } else if (tok.IsSpecial('.')) {
          m_localPart.append(".", 1);
        } else if (tok.IsSpecial('<')) {
          noAngle = false;
          m_localPart.clear();
          state = 1;
        } else if (tok.IsSpecial('@')) {
          state = 4;
        }
        break;
      case 1:
        if (tok.IsSpecial('@')) {
          m_route.assign("@", 1);
          state = 2;
        } else if (word) {
          m_localPart = tok.CurrentToken();
          state = 3;
        }
        break;
      case 2:
        if (t == kTokAtom || t == kTokDomainLiteral || tok.IsSpecial(',') || tok.IsSpecial('.') ||
            tok.IsSpecial('@')) {
          m_route.append(tok.CurrentToken());
        } else if (tok.IsSpecial(':')) {
          state = 3;
        }
        break;
      case 3:
        if (word || tok.IsSpecial('.')) m_localPart.append(tok.CurrentToken());
        else if (tok.IsSpecial('@')) state = 4;
        break;
      case 4:
        if (t == kTokAtom || t == kTokDomainLiteral || tok.IsSpecial('.'))
          m_domain.append(tok.CurrentToken());
        else if (tok.IsSpecial('>'))
          state = 5;
        break;
      default:
        break;
    }
  }
  if (noAngle) m_displayName = lastComment;
  else if (!phrase.empty()) m_displayName = phrase;
  else m_displayName = lastComment;
  m_valid = (!m_localPart.empty() && !m_domain.empty()) ? 1 : 0;
  m_state = kStateParsed;
}

void CMfcMailBox::Compose() {
  if (m_localPart.empty() || m_domain.empty()) {
    m_valid = 0;
    m_text.clear();
    return;
  }
  m_valid = 1;
  CMfcString t;
  t.reserve(m_displayName.length() + m_route.length() + m_localPart.length() +
            m_domain.length() + 6);
  if (!m_displayName.empty()) {
    t.append(m_displayName);
    t.append(" ", 1);
  }
  t.append("<", 1);
  if (!m_route.empty()) {
    t.append(m_route);
    t.append(":", 1);
  }
  t.append(m_localPart);
  t.append("@", 1);
  t.append(m_domain);
  t.append(">", 1);
  m_text = t;
  m_state = kStateParsed;
}

CMfcMailBox* NewMailBox(const CMfcString& text, CMfcMessageComponent* parent) {
  return new (std::nothrow) CMfcMailBox(text, parent);
}

// --- list parsers -----------------------------------------------------------

CMfcMailBoxListParser::CMfcMailBoxListParser(const CMfcString& text)
    : CMfcMailBoxListParser(text, false) {}

CMfcMailBoxListParser::CMfcMailBoxListParser(const CMfcString& text, bool groups)
    : m_groups(groups), m_tok(text), m_entry(text) {
  Step();
}

CMfcAddressListParser::CMfcAddressListParser(const CMfcString& text)
    : CMfcMailBoxListParser(text, true) {}

int32_t CMfcMailBoxListParser::Restart() {
  m_tok.Restart();
  Step();
  return m_kind;
}

int32_t CMfcMailBoxListParser::Advance() {
  Step();
  return m_kind;
}

void CMfcMailBoxListParser::Step() {
  m_entry.StartAt(m_tok);
  if (m_tok.CurrentType() == kTokEnd) {
    m_kind = kEntryEnd;
    return;
  }
  m_kind = kEntryMailBox;
  enum { kOutside, kGroup, kAngle } mode = kOutside;
  for (;;) {
    if (m_tok.CurrentType() == kTokEnd) {
      m_entry.ExtendUpTo(m_tok);
      break;
    }
    if (mode == kOutside) {
      if (m_tok.IsSpecial(',')) {
        m_entry.ExtendUpTo(m_tok);
        m_tok.Advance();
        break;
      }
      if (m_tok.IsSpecial('<')) {
        mode = kAngle;
      } else if (m_groups && m_tok.IsSpecial(':')) {
        m_kind = kEntryGroup;
        mode = kGroup;
      }
    } else if (mode == kAngle) {
      if (m_tok.IsSpecial('>')) mode = kOutside;
    } else if (m_tok.IsSpecial(';')) {
      mode = kOutside;
    }
    m_tok.Advance();
  }
  if (m_entry.Text().empty()) m_kind = kEntryEmpty;
}

// --- CMfcMailBoxList ----------------------------------------------------------

CMfcMailBoxList::CMfcMailBoxList(const CMfcMailBoxList& other) : CMfcFieldBody(other) {
  for (CMfcMailBox* e = other.m_first; e; e = static_cast<CMfcMailBox*>(e->Next())) {
    auto* c = static_cast<CMfcMailBox*>(e->Clone());
    if (c) Link(c);
  }
}

CMfcMailBoxList& CMfcMailBoxList::operator=(const CMfcMailBoxList& other) {
  if (this == &other) return *this;
  CMfcFieldBody::operator=(other);
  DeleteEntries();
  for (CMfcMailBox* e = other.m_first; e; e = static_cast<CMfcMailBox*>(e->Next())) {
    auto* c = static_cast<CMfcMailBox*>(e->Clone());
    if (c) Link(c);
  }
  return *this;
}

CMfcMessageComponent* CMfcMailBoxList::Clone() const {
  return new (std::nothrow) CMfcMailBoxList(*this);
}

void CMfcMailBoxList::DeleteEntries() {
  CMfcAddress* e = m_first;
  while (e) {
    CMfcAddress* n = e->Next();
    delete e;
    e = n;
  }
  m_first = m_last = nullptr;
}

void CMfcMailBoxList::Link(CMfcMailBox* entry) {
  // A chain passed in is taken as a whole.
  if (m_last) m_last->SetNext(entry);
  else m_first = entry;
  CMfcMailBox* e = entry;
  for (;;) {
    e->SetParent(this);
    if (!e->Next()) break;
    e = static_cast<CMfcMailBox*>(e->Next());
  }
  m_last = e;
}

void CMfcMailBoxList::Parse(bool deep) {
  DeleteEntries();
  CMfcMailBoxListParser parser(m_text);
  for (int32_t k = parser.EntryKind(); k != kEntryEnd && k != kEntryNone; k = parser.Advance()) {
    if (k != kEntryMailBox) continue;
    CMfcMailBox* mb = NewMailBox(parser.EntryText(), this);
    if (!mb) continue;
    if (deep) mb->Parse(true);
    if (mb->State() == kStateUnparsed) mb->Parse(false);
    if (mb->IsValid()) {
      mb->SetNext(nullptr);
      Link(mb);
    } else {
      delete mb;
    }
  }
  m_state = kStateParsed;
}

namespace {

// The text of an address or mailbox list: its valid entries joined by ", ",
// or by `foldSeparator` when the list folds its lines.
template <typename Entry, typename NextFn>
CMfcString ComposeEntries(Entry* first, NextFn next, bool fold, const char* foldSeparator) {
  CMfcString t;
  uint64_t total = 0;
  for (Entry* e = first; e; e = next(e)) {
    if (e->State() == kStateUnparsed) e->Parse(false);
    total += e->AsString().length() + 5;
  }
  if (total < 0xFFFFFFF0ull) t.reserve(static_cast<uint32_t>(total));
  bool firstValid = true;
  for (Entry* e = first; e; e = next(e)) {
    if (e->State() == kStateUnparsed) e->Parse(false);
    const CMfcString& s = e->AsString();
    if (!e->IsValid()) continue;
    if (!firstValid) {
      if (fold) t.append(foldSeparator, static_cast<uint32_t>(std::strlen(foldSeparator)));
      else t.append(", ", 2);
    }
    t.append(s);
    firstValid = false;
  }
  return t;
}

}  // namespace

void CMfcMailBoxList::Compose() {
  m_text = ComposeEntries(m_first, [](CMfcMailBox* e) { return static_cast<CMfcMailBox*>(e->Next()); }, m_fold,
                          ",\r\n  ");
  m_state = kStateParsed;
}

void CMfcMailBoxList::Append(CMfcMailBox* entry) {
  if (!entry) return;
  BeginChange();
  Link(entry);
}

void CMfcMailBoxList::Unlink(CMfcMailBox* entry) {
  ParseIfUnparsed();
  if (!m_first || !entry) return;
  CMfcMailBox* prev = nullptr;
  for (CMfcMailBox* e = m_first; e; e = static_cast<CMfcMailBox*>(e->Next())) {
    if (e == entry) {
      CMfcMailBox* next = static_cast<CMfcMailBox*>(e->Next());
      if (prev) prev->SetNext(next);
      else m_first = next;
      if (m_last == e) m_last = prev;
      e->SetParent(nullptr);
      SetModified();
      return;
    }
    prev = e;
  }
}

void CMfcMailBoxList::RemoveAll() {
  BeginChange();
  DeleteEntries();
}

CMfcMailBoxList* NewMailBoxList(const CMfcString& text, CMfcMessageComponent* parent) {
  return new (std::nothrow) CMfcMailBoxList(text, parent);
}

// --- CMfcGroup ----------------------------------------------------------------

CMfcGroup::CMfcGroup() {
  m_classId = kIdGroup;
  m_members = NewMailBoxList(CMfcString(), this);
}

CMfcGroup::CMfcGroup(const CMfcString& text, CMfcMessageComponent* parent)
    : CMfcAddress(text, parent) {
  m_classId = kIdGroup;
  m_members = NewMailBoxList(CMfcString(), this);
}

CMfcGroup::CMfcGroup(const CMfcGroup& other) : CMfcAddress(other), m_name(other.m_name) {
  m_members = other.m_members ? static_cast<CMfcMailBoxList*>(other.m_members->Clone())
                              : NewMailBoxList(CMfcString(), this);
  if (m_members) m_members->SetParent(this);
}

CMfcGroup& CMfcGroup::operator=(const CMfcGroup& other) {
  if (this == &other) return *this;
  CMfcAddress::operator=(other);
  m_name = other.m_name;
  delete m_members;
  m_members = other.m_members ? static_cast<CMfcMailBoxList*>(other.m_members->Clone())
                              : NewMailBoxList(CMfcString(), this);
  if (m_members) m_members->SetParent(this);
  return *this;
}

CMfcGroup::~CMfcGroup() { delete m_members; }

CMfcMessageComponent* CMfcGroup::Clone() const { return new (std::nothrow) CMfcGroup(*this); }

void CMfcGroup::Clear() {
  m_name.clear();
  delete m_members;
  m_members = nullptr;
}

CMfcMailBoxList* CMfcGroup::MailBoxList() {
  ParseIfUnparsed();
  if (!m_members) m_members = NewMailBoxList(CMfcString(), this);
  return m_members;
}

void CMfcGroup::Parse(bool deep) {
  m_name.clear();
  delete m_members;
  m_members = nullptr;
  m_valid = 0;
  CMfcRfc822Tokenizer tok(m_text);
  int t = tok.CurrentType();
  bool first = true;
  for (; t != kTokEnd && !tok.IsSpecial(':'); t = tok.Advance()) {
    if (t == kTokAtom || t == kTokQuotedString) {
      if (!first) m_name.append(" ", 1);
      m_name.append(tok.CurrentToken());
      first = false;
    }
  }
  CMfcTokenString members(m_text);
  if (tok.IsSpecial(':')) {
    tok.Advance();
    members.StartAt(tok);
    for (t = tok.CurrentType(); t != kTokEnd && !tok.IsSpecial(';'); t = tok.Advance()) {
    }
    if (tok.IsSpecial(';')) members.ExtendUpTo(tok);
  }
  m_members = NewMailBoxList(members.Text(), this);
  if (m_members && deep) m_members->Parse(true);
  m_valid = m_name.empty() ? 0 : 1;
  m_state = kStateParsed;
}

void CMfcGroup::Compose() {
  if (m_name.empty()) {
    m_valid = 0;
    m_text.clear();
    m_state = kStateParsed;
    return;
  }
  m_valid = 1;
  CMfcString t;
  t.append(m_name);
  t.append(":", 1);
  if (m_members) t.append(m_members->AsString());
  t.append(";", 1);
  m_text = t;
  m_state = kStateParsed;
}

CMfcGroup* NewGroup(const CMfcString& text, CMfcMessageComponent* parent) {
  return new (std::nothrow) CMfcGroup(text, parent);
}

// --- CMfcAddressList ------------------------------------------------------------

CMfcAddressList::CMfcAddressList(const CMfcAddressList& other) : CMfcFieldBody(other) {
  for (CMfcAddress* e = other.m_first; e; e = e->Next()) {
    auto* c = static_cast<CMfcAddress*>(e->Clone());
    if (c) Link(c);
  }
}

CMfcAddressList& CMfcAddressList::operator=(const CMfcAddressList& other) {
  if (this == &other) return *this;
  CMfcFieldBody::operator=(other);
  DeleteEntries();
  for (CMfcAddress* e = other.m_first; e; e = e->Next()) {
    auto* c = static_cast<CMfcAddress*>(e->Clone());
    if (c) Link(c);
  }
  return *this;
}

CMfcMessageComponent* CMfcAddressList::Clone() const {
  return new (std::nothrow) CMfcAddressList(*this);
}

void CMfcAddressList::DeleteEntries() {
  CMfcAddress* e = m_first;
  while (e) {
    CMfcAddress* n = e->Next();
    delete e;
    e = n;
  }
  m_first = m_last = nullptr;
}

void CMfcAddressList::Link(CMfcAddress* entry) {
  entry->SetNext(nullptr);
  entry->SetParent(this);
  if (m_last) m_last->SetNext(entry);
  else m_first = entry;
  m_last = entry;
}

void CMfcAddressList::Parse(bool deep) {
  DeleteEntries();
  CMfcAddressListParser parser(m_text);
  for (int32_t k = parser.EntryKind(); k != kEntryEnd && k != kEntryNone; k = parser.Advance()) {
    CMfcAddress* a = nullptr;
    if (k == kEntryMailBox) a = NewMailBox(parser.EntryText(), this);
    else if (k == kEntryGroup) a = NewGroup(parser.EntryText(), this);
    if (!a) continue;
    if (deep) a->Parse(true);
    if (a->State() == kStateUnparsed) a->Parse(false);
    if (a->IsValid()) Link(a);
    else delete a;
  }
  m_state = kStateParsed;
}

void CMfcAddressList::Compose() {
  m_text = ComposeEntries(m_first, [](CMfcAddress* e) { return e->Next(); }, m_fold, ",\r\n ");
  m_state = kStateParsed;
}

void CMfcAddressList::Append(CMfcAddress* entry) {
  if (!entry) return;
  BeginChange();
  Link(entry);
}

void CMfcAddressList::Unlink(CMfcAddress* entry) {
  ParseIfUnparsed();
  if (!entry) return;
  CMfcAddress* prev = nullptr;
  for (CMfcAddress* e = m_first; e; e = e->Next()) {
    if (e == entry) {
      if (prev) prev->SetNext(e->Next());
      else m_first = e->Next();
      if (m_last == e) m_last = prev;
      e->SetNext(nullptr);
      e->SetParent(nullptr);
      SetModified();
      return;
    }
    prev = e;
  }
}

void CMfcAddressList::RemoveAll() {
  BeginChange();
  DeleteEntries();
}

CMfcAddressList* NewAddressList(const CMfcString& text, CMfcMessageComponent* parent) {
  return new (std::nothrow) CMfcAddressList(text, parent);
}

}  // namespace velmoran::mime
