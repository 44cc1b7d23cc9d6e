#pragma once
// HeaderFacts: what a header block says about its content, read once from
// its parsed fields: every Content-Type, Content-Disposition and
// Content-Transfer-Encoding field in block order, with its words, the values
// of the parameters that name or delimit the content ("name", "filename",
// "boundary") and whether its words agree with the first field of its kind.
// The header defects (CMfcHeaders::Defects) and the message checks
// (is_header_suspicious) grade the same facts, each by its own rules.
//
// The facts point at the block's fields and copy their words and values:
// they describe the block as it was when read and are valid while it keeps
// those fields.
#include <cstdint>
#include <vector>

#include "mime/headers.h"

namespace velmoran::mime {

enum class ContentFieldKind { kType, kDisposition, kEncoding };

struct ContentParameter {
  // A file name ("name" of a Content-Type, "filename" of a
  // Content-Disposition) or a Content-Type "boundary".
  enum Kind { kName, kBoundary } kind;
  CMfcString value;
};

struct ContentFieldFacts {
  CMfcField* field = nullptr;
  ContentFieldKind kind = ContentFieldKind::kType;
  // Content-Type: the type and subtype words and the type's code;
  // Content-Disposition: its type word; Content-Transfer-Encoding: the field
  // body as written.
  CMfcString word, subword;
  int32_t typeCode = kTypeNone;
  // The first field of its kind in the block.
  bool first = false;
  // Type and disposition: the words equal those of the first field of the
  // kind, case ignored.
  bool sameAsFirst = true;
  // The file name and boundary parameters in the order they stand.
  std::vector<ContentParameter> parameters;
  // The field held more parameters than the block's limits keep.
  bool parameterLimit = false;

  bool Has(ContentParameter::Kind k) const;
  // The first value of that kind (empty when there is none).
  const CMfcString& FirstValue(ContentParameter::Kind k) const;
};

struct HeaderFacts {
  std::vector<ContentFieldFacts> fields;

  // The first field of the kind, or null.
  const ContentFieldFacts* First(ContentFieldKind kind) const;
};

// Reads the content fields of the block (parsing it first).
HeaderFacts ReadHeaderFacts(CMfcHeaders& headers);

}  // namespace velmoran::mime
