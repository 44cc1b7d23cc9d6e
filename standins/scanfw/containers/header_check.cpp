#include "standins/scanfw/containers/header_check.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "mime/mechanism.h"
#include "mime/media_type.h"

namespace velmoran::containers {
namespace {

struct Field {
  std::string name;   // lower case
  std::string value;  // unfolded
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Value compared without case, blanks folded to one, trailing ";" dropped.
std::string Normal(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  while (!out.empty() && (out.back() == ';' || out.back() == ' ')) out.pop_back();
  return out;
}

// A printable excerpt of outside text for a problem description.
std::string Excerpt(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 64)) out += (c >= 0x20 && c < 0x7F) ? c : '?';
  return out;
}

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (static_cast<unsigned char>(c) < 33 || static_cast<unsigned char>(c) > 126) return false;
  return true;
}

void AddDistinct(std::vector<std::string>& set, std::string v) {
  if (!v.empty() && std::find(set.begin(), set.end(), v) == set.end()) set.push_back(std::move(v));
}

// Values of the named parameters ("name", "filename", "boundary") of one
// Content-Type or Content-Disposition value.
template <class T>
void Params(const std::string& value, const char* attribute, std::vector<std::string>& out) {
  T parsed(mime::CMfcString(value.data(), static_cast<uint32_t>(value.size())), nullptr);
  for (mime::CMfcParameter* p = parsed.FirstParameter(); p; p = p->Next()) {
    const mime::CMfcString& a = p->Attribute();
    if (a.length() == std::strlen(attribute) && strncasecmp(a.data(), attribute, a.length()) == 0)
      AddDistinct(out, std::string(p->Value().data(), p->Value().length()));
  }
}

}  // namespace

std::vector<HeaderFinding> CheckHeaderBlock(std::string_view text, bool mboxLine) {
  std::vector<HeaderFinding> found;
  std::vector<Field> fields;
  bool malformed = false;
  bool tooLong = false;
  size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxHeaderLine && !tooLong) {
      tooLong = true;
      found.push_back({kTooLongField, "Header line of " + std::to_string(line.size()) + " characters"});
    }
    const bool mbox = first && mboxLine && line.substr(0, 5) == "From ";
    first = false;
    if (mbox || line.empty()) continue;
    if (line[0] == ' ' || line[0] == '\t') {
      if (fields.empty()) {
        if (!malformed) found.push_back({kMalformedField, "Continuation line without a field"});
        malformed = true;
      } else {
        fields.back().value += ' ';
        fields.back().value.append(line.substr(1));
      }
      continue;
    }
    const size_t colon = line.find(':');
    std::string_view name = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (!ValidName(name)) {
      if (!malformed) found.push_back({kMalformedField, "Malformed header field: " + Excerpt(line)});
      malformed = true;
      continue;
    }
    fields.push_back({Lower(name), std::string(line.substr(colon + 1))});
  }

  std::vector<std::string> types, dispositions, encodings, boundaries, names;
  for (const Field& f : fields) {
    if (f.name == "content-type") {
      AddDistinct(types, Normal(f.value));
      Params<mime::CMfcMediaType>(f.value, "boundary", boundaries);
      Params<mime::CMfcMediaType>(f.value, "name", names);
    } else if (f.name == "content-disposition") {
      AddDistinct(dispositions, Normal(f.value));
      Params<mime::CMfcDispositionType>(f.value, "filename", names);
    } else if (f.name == "content-transfer-encoding") {
      AddDistinct(encodings, Normal(f.value));
    }
  }
  // Names compare without case: file systems of mail clients ignore it.
  std::vector<std::string> lowerNames;
  for (const std::string& n : names) AddDistinct(lowerNames, Lower(n));

  if (types.size() > 1) found.push_back({kConflictingContentTypes, "Content-Type fields disagree"});
  if (dispositions.size() > 1)
    found.push_back({kConflictingDispositions, "Content-Disposition fields disagree"});
  if (lowerNames.size() > 1) found.push_back({kConflictingAttachmentNames, "Attachment names disagree"});
  if (encodings.size() > 1)
    found.push_back({kConflictingEncodings, "Content-Transfer-Encoding fields disagree"});
  if (boundaries.size() > 1) found.push_back({kConflictingBoundaries, "MIME boundaries disagree"});
  return found;
}

}  // namespace velmoran::containers
