#pragma once
// Problems of one header block of a mail: conflicting Content-Type,
// Content-Disposition or Content-Transfer-Encoding fields, conflicting
// attachment names, conflicting boundaries, malformed fields and too long
// header lines.
//
// This is the container layer's own reading of the raw header text. It stands
// in for the defect report of the MIME library: when mime/ reports these
// problems itself, CheckHeaderBlock becomes a translation of that report and
// nothing else here changes.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "standins/scanfw/containers/containers.h"

namespace velmoran::containers {

// Longest header line (without its line end) a mail may carry.
constexpr size_t kMaxHeaderLine = 998;

struct HeaderFinding {
  HeaderProblem problem;
  std::string text;
};

// `text` is a header block as it stands in the mail (up to, not including,
// the empty line). `mboxLine`: a leading "From " line is the mailbox
// separator, not a field.
std::vector<HeaderFinding> CheckHeaderBlock(std::string_view text, bool mboxLine);

}  // namespace velmoran::containers
