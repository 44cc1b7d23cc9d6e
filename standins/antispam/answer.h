#pragma once
// Reading the classification service's answers (the body of a 200 answer):
// a JSON object of which only the top-level members count; nested objects
// and arrays are skipped (at most kMaxJsonDepth deep). Our service answers
// class, vtl and refid; rspamd answers an action (mapped to a class) and the
// message's id. See protocol.h.
#include <map>
#include <string>
#include <string_view>

namespace velmoran::antispam {

inline constexpr int kMaxJsonDepth = 64;
// The reference id is cut to this many characters; it is reported in scan
// result lines, so anything but printable ASCII (and the brackets around it
// there) becomes "_".
inline constexpr size_t kMaxRefIdLength = 128;

struct JsonMember {
  enum class Kind { String, Number, Bool, Null, Nested } kind = Kind::Null;
  std::string text;    // String
  double number = 0;   // Number, Bool (1/0)
};

// The top-level members of a JSON object; false when the text is no JSON
// object (trailing blanks allowed).
bool ReadJsonObject(std::string_view text, std::map<std::string, JsonMember>& out);

struct ClassifyAnswer {
  int messageClass = 0;     // CSDK_CLASS_*
  int virusThreatLevel = 0; // 0 to 3
  std::string refId;
};
bool ParseClassifyAnswer(std::string_view body, ClassifyAnswer& out, std::string& error);

struct StatusAnswer {
  int services = 0;  // CSDK_SERVICE_* bits
  std::string version;
};
// Our service's JSON status or rspamd's "pong".
bool ParseStatusAnswer(std::string_view body, StatusAnswer& out);

// rspamd's action as a message class: "no action" 0, "greylist" and
// "soft reject" 1, "add header" and "rewrite subject" 2, "reject" 4;
// -1 for any other text.
int ClassOfAction(std::string_view action);

std::string CleanRefId(std::string_view id);

}  // namespace velmoran::antispam
