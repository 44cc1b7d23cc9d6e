#pragma once
// The Information Store host's item builder: a stored message cut into the
// parts the scanning library is handed one at a time (bodies: text/plain and
// text/html, text/rtf when RTF is scanned; attachments, named or untitled),
// each with the virus-scanning properties the store derives from where the
// item lies and from the message's headers; and the message composed again
// with changed parts, the unchanged ones byte for byte.
//
// Mail is outside input: the message is parsed by the MIME library with its
// limits, header texts are cut to kMaxHeaderText and address lists to
// kMaxAddresses entries. A part that is a container (multipart) is handed
// over whole, with its header block, as an untitled attachment. The parts are walked once, in text
// order (a multipart body's parts and a plain body's segments by their
// links, so one mail costs time linear in its parts). Every part the parser
// made is handed over; a body the parser could not take apart whole (past
// its part budget or its nesting cap: the rest stays unparsed text) makes the
// item over the limit (BuiltItem::overLimit), which the host does not serve:
// its rest would otherwise pass unscanned. The top multipart's preamble and
// epilogue are handed over as bodies when they hold an encoded file. A body without MIME structure (no
// Content-Type, or plain text without a transfer encoding) with no
// uuencoded file in it is handed over as the message body. No state;
// thread-safe.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::exchange::infostore {

constexpr size_t kMaxHeaderText = 4096;
constexpr size_t kMaxAddresses = 256;
constexpr const char kUntitledName[] = "Untitled Attachment";
// The sidecar properties that override derived ones: this prefix and the
// property's name without "VIRSCAN_PROPTAG_" ("vsapi:SENDER_ADDRTYPE").
constexpr const char kOverridePrefix[] = "vsapi:";

// Where the item lies.
struct ItemPlace {
  std::string computer;     // this computer's name
  std::string database;     // "<storage group>\<store>"
  std::string mailbox;      // display name; empty for a public folder
  std::string folderPath;   // "/Top Of Information Store/Inbox" or "/Projects/Plans"
  std::string url;
};

// The numbers of the top multipart's preamble and epilogue, handed over as
// untitled bodies when they hold an encoded file, and of the whole text of
// a body without MIME structure that the store keeps as one text.
constexpr int32_t kPreambleIndex = -1;
constexpr int32_t kEpilogueIndex = -2;
constexpr int32_t kWholeTextIndex = -3;

struct ItemPart {
  int32_t index = 0;  // the part's number in the message (kPreambleIndex, kEpilogueIndex, kWholeTextIndex)
  bool body = false;
  std::string name;        // empty: untitled
  std::string contentType;
  std::string content;     // decoded
};

struct BuiltItem {
  std::vector<ItemPart> parts;
  // The message's structure goes past the parser's limits: what lies beyond
  // was not cut into parts.
  bool overLimit = false;
  // Message-level properties by tag.
  std::map<uint32_t, std::string> properties;
};

// False when the text is not a message the library can cut.
bool BuildItem(std::string_view mail, const ItemPlace& place, bool scanRtf, BuiltItem& out);
// Applies sidecar properties ("vsapi:NAME" = value) over the derived ones.
void ApplyOverrides(const std::map<std::string, std::string>& sidecar, BuiltItem& item);
// The tag of a property name without its prefix ("SUBJECT"), 0 if unknown.
uint32_t TagOfName(std::string_view name);
// A part's new file name and content type (a part of a multipart message).
struct PartName {
  std::string fileName;
  std::string contentType;
};
// The message with the given parts' contents replaced (index -> content),
// and the named parts' Content-Type and Content-Disposition headers set
// from `renamed` (texts stripped of quotes, backslashes and control
// characters); false when a part could not be replaced.
bool ComposeItem(std::string_view mail, const std::map<int32_t, std::string>& changed, std::string& out,
                 const std::map<int32_t, PartName>& renamed = {});

// "Ann <ann@example.com>, bob@example.com" as display names and addresses.
struct Address {
  std::string display;
  std::string address;
};
std::vector<Address> ParseAddressList(std::string_view text);

}  // namespace velmoran::exchange::infostore
