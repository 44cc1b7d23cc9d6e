#pragma once
// Parse limits and the defect set of the MIME library.
//
// MfcLimits bounds what a message tree makes of outside input: entity
// nesting, header fields per block, parameters per field and parts in the
// whole tree. A caller sets them on the top-level entity
// (CMfcEntity::SetLimits); every component below finds them through its
// parent chain, and a component without such a root uses the defaults.
// Reaching a limit never stops parsing: what lies beyond stays unparsed text
// and is written back as read, and the limit's defect is set.
//
// MfcDefects is a set of MfcDefect bits. Entities carry the defects of their
// own header block, bodies those of their own structure; MessageDefects
// (body.h) gathers them over a whole tree.
#include <cstdint>

namespace velmoran::mime {

class CMfcMessageComponent;

struct MfcLimits {
  // Entities nested inside each other (message/rfc822 and multipart bodies).
  int32_t nestingDepth = 100;
  // Header fields kept per block; Content-Type and Content-Transfer-Encoding
  // are still kept beyond it.
  int32_t fields = 2000;
  // Parameters kept per Content-Type or Content-Disposition body (the
  // boundary and the file name, its RFC 2231 sections too, are still kept
  // beyond it).
  int32_t parameters = 1000;
  // Body parts made in one message tree.
  int32_t parts = 10000;
  // A header line longer than this counts as an over-long field.
  int32_t lineLength = 998;
  // A file name given in RFC 2231 sections (filename*0, filename*1, ...)
  // joins at most this many of them, and a file name keeps at most this
  // many bytes; both keep the end of the name, where its extension is.
  int32_t nameSections = 64;
  int32_t nameLength = 1024;
};

// The limits in force when nobody set any.
inline const MfcLimits& DefaultLimits() {
  static const MfcLimits limits;
  return limits;
}

// The limits of the tree the component belongs to: those set on its top
// entity, else the defaults.
const MfcLimits& LimitsOf(const CMfcMessageComponent* component);

enum MfcDefect : uint32_t {
  kDefectNestingLimit = 1u << 0,        // a body lies deeper than nestingDepth
  kDefectFieldLimit = 1u << 1,          // a header block has more than `fields` fields
  kDefectParameterLimit = 1u << 2,      // a field has more than `parameters` parameters
  kDefectPartLimit = 1u << 3,           // the tree has more than `parts` parts
  kDefectUnterminatedMultipart = 1u << 4,  // no closing delimiter (or no delimiter at all)
  kDefectUnterminatedQuote = 1u << 5,   // a quoted string or comment runs to the end of a field
  kDefectBase64Skipped = 1u << 6,       // a base64 body holds characters outside the alphabet
  kDefectMalformedTnef = 1u << 7,       // a TNEF stream with a record it cannot read
  // Header-check problems, in the order of their problem numbers 1 to 7.
  kDefectConflictingTypes = 1u << 8,
  kDefectConflictingDispositions = 1u << 9,
  kDefectConflictingNames = 1u << 10,
  kDefectConflictingEncodings = 1u << 11,
  kDefectConflictingBoundaries = 1u << 12,
  kDefectMalformedField = 1u << 13,
  kDefectLongField = 1u << 14,
  // The header block ends elsewhere than at an empty line, so readers find
  // the body in different places (SplitEntity, body.h).
  kDefectHeaderEnd = 1u << 15,
};

using MfcDefects = uint32_t;

// The header-check problems in their numbered order (problem n is
// kHeaderCheckDefects[n - 1]).
inline constexpr MfcDefect kHeaderCheckDefects[] = {
    kDefectConflictingTypes,     kDefectConflictingDispositions, kDefectConflictingNames,
    kDefectConflictingEncodings, kDefectConflictingBoundaries,   kDefectMalformedField,
    kDefectLongField,
};

// Every defect: a message with any of them is malformed.
inline constexpr MfcDefects kAllDefects = (kDefectHeaderEnd << 1) - 1;

// Short English name of one defect bit ("conflicting content types"); empty
// for anything else.
const char* DefectName(MfcDefect defect);

}  // namespace velmoran::mime
