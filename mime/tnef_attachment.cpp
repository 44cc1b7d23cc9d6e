#include "mime/tnef_attachment.h"

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "platform/bytes.h"
#include "standins/cfilt/cfiltlib.h"

namespace velmoran::mime {

namespace {

constexpr uint32_t kUnicodeForm = 0x001F;
constexpr uint32_t kString8Form = 0x001E;

uint32_t Form(uint32_t tag, uint32_t type) { return (tag & 0xFFFF0000u) | type; }

// The value of a single-valued 4-byte property, or false.
bool Value32(const CMfcTnefProperty* p, uint32_t& v) {
  const CMfcTnefValue* value = p ? p->SingleValue() : nullptr;
  if (!value || value->Length() != 4 || !value->Data()) return false;
  v = plat::LoadU32le(value->Data());
  return true;
}

bool HasData(const CMfcTnefAttribute* a) { return a && a->Data() && a->Length() > 0; }

// The name properties in the order they are looked at.
constexpr uint32_t kNameTags[] = {kPrAttachLongFilename, kPrAttachFilename, kPrAttachTransportName};

}  // namespace

bool ToWide(const CMfcString& text, uint32_t codePage, CMfcString& out) {
  const void* zero = std::memchr(text.data(), '\0', text.length());
  const uint32_t n =
      zero ? static_cast<uint32_t>(static_cast<const char*>(zero) - text.data()) : text.length();
  std::u16string wide;
  if (!Ascii2BSTR(std::string_view(text.data(), n), codePage, wide)) return false;
  plat::ByteWriter bytes;
  bytes.bytes().reserve(wide.size() * 2 + 2);
  for (char16_t c : wide) bytes.u16le(c);
  bytes.u16le(0);
  out.assign(reinterpret_cast<const char*>(bytes.bytes().data()), static_cast<uint32_t>(bytes.size()));
  return true;
}

bool ToNarrow(const CMfcString& utf16, uint32_t codePage, CMfcString& out) {
  std::u16string wide;
  const auto* b = reinterpret_cast<const uint8_t*>(utf16.data());
  for (uint32_t i = 0; i + 1 < utf16.length(); i += 2) {
    const char16_t c = plat::LoadU16le(b + i);
    if (c == 0) break;
    wide.push_back(c);
  }
  std::string narrow;
  if (!Unicode2Ascii(wide, codePage, narrow)) return false;
  narrow.push_back('\0');
  out.assign(narrow.data(), static_cast<uint32_t>(narrow.size()));
  return true;
}

CMfcTnefAttribute* CMfcTnefAttachment::FindAttribute(uint32_t id) {
  for (CMfcTnefAttribute& a : m_attributes)
    if (a.Id() == id) return &a;
  return nullptr;
}

// Every record with the id goes (a stream may repeat any), in one pass.
bool CMfcTnefAttachment::RemoveAttribute(uint32_t id) {
  std::vector<CMfcTnefAttribute> attributes;
  std::vector<CMfcTnefPropertyList> lists;
  size_t list = 0;  // property lists belong to the attAttachment records in order
  for (CMfcTnefAttribute& a : m_attributes) {
    const bool drop = a.Id() == id;
    if (IsPropertyListRecord(a.Id()) && list < m_lists.size()) {
      if (!drop) lists.push_back(std::move(m_lists[list]));
      ++list;
    }
    if (!drop) attributes.push_back(std::move(a));
  }
  const bool removed = attributes.size() < m_attributes.size();
  for (; list < m_lists.size(); ++list) lists.push_back(std::move(m_lists[list]));
  m_attributes = std::move(attributes);
  m_lists = std::move(lists);
  return removed;
}

void CMfcTnefAttachment::AddAttribute(const CMfcTnefAttribute& record) {
  if (IsPropertyListRecord(record.Id())) {
    AddPropertyRecord(record, CMfcTnefPropertyList(record));
    return;
  }
  m_attributes.push_back(record);
}

void CMfcTnefAttachment::AddPropertyRecord(const CMfcTnefAttribute& record,
                                           CMfcTnefPropertyList list) {
  m_attributes.push_back(record);
  m_lists.push_back(std::move(list));
}

CMfcTnefProperty* CMfcTnefAttachment::FindProperty(uint32_t tag) {
  for (CMfcTnefPropertyList& l : m_lists)
    if (CMfcTnefProperty* p = l.Find(tag)) return p;
  return nullptr;
}

void CMfcTnefAttachment::RemoveProperty(uint32_t tag) {
  for (CMfcTnefPropertyList& l : m_lists) l.RemoveTag(tag);
}

int32_t CMfcTnefAttachment::AttachMethod() {
  uint32_t v = 0;
  return Value32(FindProperty(kPrAttachMethod), v) ? static_cast<int32_t>(v) : -1;
}

uint32_t CMfcTnefAttachment::AttachSize() {
  uint32_t v = 0;
  return Value32(FindProperty(kPrAttachSize), v) ? v : 0;
}

// Embedded messages and OLE objects keep their data in the object property
// first, everything else in attAttachData first; a source the method does not
// name is read when none of its own is there, since readers extract the
// data from any of them.
void CMfcTnefAttachment::DataSpan(const uint8_t*& bytes, uint32_t& length) {
  bytes = nullptr;
  length = 0;
  const int32_t method = AttachMethod();
  auto fromProperty = [&](uint32_t tag) {
    const CMfcTnefProperty* p = FindProperty(tag);
    const CMfcTnefValue* v = p ? p->SingleValue() : nullptr;
    if (!v) return false;
    bytes = v->Data();
    length = v->Length();
    return true;
  };
  auto fromRecord = [&] {
    const CMfcTnefAttribute* a = FindAttribute(kAttAttachData);
    if (!HasData(a)) return false;
    bytes = a->Data();
    length = static_cast<uint32_t>(a->Length());
    return true;
  };
  if (method == kAttachEmbeddedMessage || method == kAttachOle) {
    if (!fromProperty(kPrAttachDataObj) && !fromProperty(kPrAttachDataBin)) fromRecord();
  } else if (!fromRecord() && !fromProperty(kPrAttachDataBin)) {
    fromProperty(kPrAttachDataObj);
  }
}

void CMfcTnefAttachment::Data(CMfcString& out) {
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  DataSpan(bytes, length);
  if (bytes && length) out.assign(reinterpret_cast<const char*>(bytes), length);
  else out.clear();
  AppendFurtherData(bytes, length, out);
}

// Readers differ in which of several attAttachData records they take: every
// other one that holds other bytes follows.
void CMfcTnefAttachment::AppendFurtherData(const uint8_t* bytes, uint32_t length, CMfcString& out) const {
  const std::string_view first(reinterpret_cast<const char*>(bytes), bytes ? length : 0);
  for (const CMfcTnefAttribute& a : m_attributes) {
    if (a.Id() != kAttAttachData || !HasData(&a) || a.Data() == bytes) continue;
    const std::string_view other(reinterpret_cast<const char*>(a.Data()), static_cast<size_t>(a.Length()));
    if (other != first) out.append(other.data(), static_cast<uint32_t>(other.size()));
  }
}

uint32_t CMfcTnefAttachment::DataSize() {
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  DataSpan(bytes, length);
  return length;
}

// The new bytes go to every place that holds data, whatever the method, so
// that nothing of the old data stays for a reader that looks elsewhere.
void CMfcTnefAttachment::SetData(const CMfcString& bytes) {
  m_data = bytes;
  const uint32_t n = bytes.length();
  if (AttachSize() != 0) {
    if (CMfcTnefProperty* size = FindProperty(kPrAttachSize)) {
      uint8_t b[4];
      plat::StoreU32le(b, AttachSize() - DataSize() + n);
      size->SetValueBytes(b, 4);
    }
  }
  const bool tnef = n > 4 && plat::LoadU32le(reinterpret_cast<const uint8_t*>(bytes.data())) == kTnefSignature;
  if (AttachMethod() == kAttachEmbeddedMessage && !tnef) {
    // An embedded message replaced by plain data becomes data by value.
    while (FindProperty(kPrAttachDataObj)) RemoveProperty(kPrAttachDataObj);
    if (!FindProperty(kPrAttachDataBin) && !FindAttribute(kAttAttachData) && n > 0) {
      CMfcTnefAttribute record;
      record.Set(kLevelAttachment, kAttAttachData, nullptr, 0);
      m_attributes.push_back(record);
    }
    if (CMfcTnefProperty* m = FindProperty(kPrAttachMethod)) {
      uint8_t b[4];
      plat::StoreU32le(b, kAttachByValue);
      m->SetValueBytes(b, 4);
    }
  }
  // A stream may repeat attAttachData; readers differ in which copy they
  // take, so only the first stays, with the new bytes. Empty data leaves no
  // record: readers reject a stream with a zero-length attribute, and a
  // missing one reads as empty data.
  bool first = n > 0;
  for (auto it = m_attributes.begin(); it != m_attributes.end();) {
    if (it->Id() != kAttAttachData) {
      ++it;
    } else if (first) {
      it->Set(it->Level(), kAttAttachData, bytes.data(), static_cast<int32_t>(n));
      if (!it->Data()) return;
      first = false;
      ++it;
    } else {
      it = m_attributes.erase(it);
    }
  }
  // The same for the data properties, every one in every property list.
  for (uint32_t tag : {kPrAttachDataBin, kPrAttachDataObj})
    for (CMfcTnefPropertyList& l : m_lists)
      l.SetEvery(tag, [&](CMfcTnefProperty& p) { p.SetValueBytes(bytes.data(), n); });
}

bool CMfcTnefAttachment::StringProperty(uint32_t tag, CMfcString& out) {
  const uint32_t type = tag & 0xFFFF;
  if (type != kString8Form && type != kUnicodeForm) return false;
  if (const CMfcTnefProperty* p = FindProperty(Form(tag, kString8Form))) {
    p->ValueText(out);
    return true;
  }
  if (const CMfcTnefProperty* w = FindProperty(Form(tag, kUnicodeForm))) {
    CMfcString wide;
    w->ValueText(wide);
    wide.append(2, '\0');
    CMfcString narrow;
    if (!ToNarrow(wide, m_codePage, narrow)) return false;
    out = narrow;
    return true;
  }
  return false;
}

// A name may stand in several property lists, or twice in one: every copy
// is set.
bool CMfcTnefAttachment::SetStringProperty(uint32_t tag, const CMfcString& text) {
  const uint32_t type = tag & 0xFFFF;
  if (type != kString8Form && type != kUnicodeForm) return false;
  size_t present = 0;
  CMfcString wide;
  const bool converted = ToWide(text, m_codePage, wide);
  for (CMfcTnefPropertyList& l : m_lists) {
    present += l.SetEvery(Form(tag, kString8Form),
                          [&](CMfcTnefProperty& p) { p.SetValueText(text.data(), text.length(), 0); });
    present += l.SetEvery(Form(tag, kUnicodeForm), [&](CMfcTnefProperty& w) {
      if (converted) w.SetValueText(wide.data(), wide.length(), static_cast<int32_t>(wide.length()));
    });
  }
  return present > 0;
}

bool CMfcTnefAttachment::ClearStringProperty(uint32_t tag) {
  size_t present = 0;
  for (CMfcTnefPropertyList& l : m_lists)
    present += l.SetEvery(tag, [](CMfcTnefProperty& p) { p.SetValueBytes("\0\0", 2); });
  return present > 0;
}

void CMfcTnefAttachment::FileName(CMfcString& out) {
  out.clear();
  const int32_t method = AttachMethod();
  const bool object = method == kAttachEmbeddedMessage || method == kAttachOle;
  const CMfcTnefAttribute* title = FindAttribute(kAttAttachTitle);
  auto fromTitle = [&] {
    if (!HasData(title)) return false;
    out.assign(reinterpret_cast<const char*>(title->Data()), static_cast<uint32_t>(title->Length()));
    return true;
  };
  if (object && fromTitle()) return;
  bool done = false;
  for (uint32_t tag : kNameTags) {
    if (const CMfcTnefProperty* p = FindProperty(tag)) {
      if (p->ValueLength() > 0) {
        p->ValueText(out);
        done = true;
      }
      break;
    }
  }
  if (!done) {
    for (uint32_t tag : kNameTags) {
      const CMfcTnefProperty* w = FindProperty(Form(tag, kUnicodeForm));
      if (!w) continue;
      if (w->ValueLength() > 2) {
        CMfcString wide, narrow;
        w->ValueText(wide);
        wide.append(2, '\0');
        if (ToNarrow(wide, m_codePage, narrow)) {
          out = narrow;
          done = true;
        }
      }
      break;
    }
  }
  if (done || (object && !out.empty())) return;
  fromTitle();
}

void CMfcTnefAttachment::FileNameWide(CMfcString& out) {
  out.assign("\0\0", 2);
  const int32_t method = AttachMethod();
  const bool object = method == kAttachEmbeddedMessage || method == kAttachOle;
  const CMfcTnefAttribute* title = FindAttribute(kAttAttachTitle);
  auto fromTitle = [&] {
    if (!HasData(title)) return false;
    CMfcString t(reinterpret_cast<const char*>(title->Data()), static_cast<uint32_t>(title->Length()));
    CMfcString wide;
    if (!ToWide(t, m_codePage, wide)) return false;
    out = wide;
    return true;
  };
  if (object && fromTitle()) return;
  bool done = false;
  for (uint32_t tag : kNameTags) {
    const CMfcTnefProperty* w = FindProperty(Form(tag, kUnicodeForm));
    if (!w) continue;
    if (w->ValueLength() > 2) {
      w->ValueText(out);
      // The value normally ends with its zero character already.
      const uint32_t n = out.length();
      if (n < 2 || out.data()[n - 1] != '\0' || out.data()[n - 2] != '\0' || (n & 1))
        out.append(2, '\0');
      done = true;
    }
    break;
  }
  if (!done) {
    for (uint32_t tag : kNameTags) {
      const CMfcTnefProperty* p = FindProperty(tag);
      if (!p) continue;
      if (p->ValueLength() > 0) {
        CMfcString narrow, wide;
        p->ValueText(narrow);
        if (ToWide(narrow, m_codePage, wide)) {
          out = wide;
          done = true;
        }
      }
      break;
    }
  }
  if (done || (object && out.length() > 2)) return;
  fromTitle();
}

void CMfcTnefAttachment::SetFileName(const CMfcString& text) {
  const int32_t method = AttachMethod();
  if (method == kAttachEmbeddedMessage || method == kAttachOle) return;
  for (uint32_t tag : {kPrDisplayName, kPrAttachFilename, kPrAttachLongFilename})
    SetStringProperty(tag, text);
  for (uint32_t tag : {kPrAttachExtension, kPrAttachPathname, kPrAttachLongPathname}) {
    ClearStringProperty(tag);
    ClearStringProperty(Form(tag, kUnicodeForm));
  }
  std::string t(text.data(), text.length());
  t.push_back('\0');
  for (CMfcTnefAttribute& title : m_attributes)
    if (title.Id() == kAttAttachTitle)
      title.Set(kLevelAttachment, kAttAttachTitle, t.data(), static_cast<int32_t>(t.size()));
}

CMfcTnefPropertyList& CMfcTnefAttachment::LastList() {
  if (m_lists.empty()) {
    CMfcTnefAttribute record;
    record.Set(kLevelAttachment, kAttAttachment, nullptr, 0);
    AddPropertyRecord(record, CMfcTnefPropertyList(record));
  }
  return m_lists.back();
}

void CMfcTnefAttachment::SetPropertyText(uint32_t tag, const char* bytes, uint32_t length,
                                         int32_t n) {
  LastList().SetText(tag, bytes, length, n);
}

void CMfcTnefAttachment::SetPropertyBytes(uint32_t tag, const void* bytes, uint32_t length) {
  LastList().SetBytes(tag, bytes, bytes ? length : 0);
}

void CMfcTnefAttachment::WriteTo(CMfcString& out) {
  size_t list = 0;
  for (CMfcTnefAttribute& a : m_attributes) {
    if (IsPropertyListRecord(a.Id()) && list < m_lists.size()) m_lists[list++].WriteAttribute(out);
    else a.WriteTo(out);
  }
}

}  // namespace velmoran::mime
