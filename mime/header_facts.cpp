#include "mime/header_facts.h"

#include <strings.h>

#include <cstdint>
#include <utility>

namespace velmoran::mime {

namespace {

void AddParameters(CMfcParameter* first, const char* nameAttribute, ContentFieldFacts& facts) {
  for (CMfcParameter* p = first; p; p = p->Next()) {
    if (EqualsNoCase(p->Attribute(), nameAttribute))
      facts.parameters.push_back({ContentParameter::kName, p->Value()});
    else if (facts.kind == ContentFieldKind::kType && EqualsNoCase(p->Attribute(), "boundary"))
      facts.parameters.push_back({ContentParameter::kBoundary, p->Value()});
  }
}

// The facts of one field, or false for a field that is none of the three.
bool ReadField(CMfcField* f, ContentFieldFacts& facts) {
  const CMfcString& name = f->FieldNameStr();
  if (name.length() <= 8 || strncasecmp(name.data(), "content-", 8) != 0) return false;
  facts.field = f;
  CMfcFieldBody* body = f->FieldBody();
  if (auto* type = dynamic_cast<CMfcMediaType*>(body)) {
    facts.kind = ContentFieldKind::kType;
    facts.word = type->TypeStr();
    facts.subword = type->SubtypeStr();
    facts.typeCode = type->Type();
    facts.parameterLimit = type->ParameterLimitReached();
    AddParameters(type->FirstParameter(), "name", facts);
    return true;
  }
  if (auto* disposition = dynamic_cast<CMfcDispositionType*>(body)) {
    facts.kind = ContentFieldKind::kDisposition;
    facts.word = disposition->TypeStr();
    facts.parameterLimit = disposition->ParameterLimitReached();
    AddParameters(disposition->FirstParameter(), "filename", facts);
    return true;
  }
  if (dynamic_cast<CMfcMechanism*>(body)) {
    facts.kind = ContentFieldKind::kEncoding;
    facts.word = f->FieldBodyStr();
    return true;
  }
  return false;
}

}  // namespace

bool ContentFieldFacts::Has(ContentParameter::Kind k) const {
  for (const ContentParameter& p : parameters)
    if (p.kind == k) return true;
  return false;
}

const CMfcString& ContentFieldFacts::FirstValue(ContentParameter::Kind k) const {
  static const CMfcString kNone;
  for (const ContentParameter& p : parameters)
    if (p.kind == k) return p.value;
  return kNone;
}

const ContentFieldFacts* HeaderFacts::First(ContentFieldKind kind) const {
  for (const ContentFieldFacts& f : fields)
    if (f.kind == kind) return &f;
  return nullptr;
}

HeaderFacts ReadHeaderFacts(CMfcHeaders& headers) {
  HeaderFacts facts;
  constexpr size_t kNone = SIZE_MAX;
  size_t firstOfKind[3] = {kNone, kNone, kNone};
  for (CMfcField* f = headers.FirstField(); f; f = f->Next()) {
    ContentFieldFacts field;
    if (!ReadField(f, field)) continue;
    size_t& first = firstOfKind[static_cast<int>(field.kind)];
    field.first = first == kNone;
    if (field.first) {
      first = facts.fields.size();
    } else if (field.kind != ContentFieldKind::kEncoding) {
      const ContentFieldFacts& f1 = facts.fields[first];
      field.sameAsFirst = EqualsNoCase(field.word, f1.word) && EqualsNoCase(field.subword, f1.subword);
    }
    facts.fields.push_back(std::move(field));
  }
  return facts;
}

}  // namespace velmoran::mime
