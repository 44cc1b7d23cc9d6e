#include "standins/exchange/infostore/item_builder.h"

#include <memory>

#include "mime/codec.h"
#include "mime/limits.h"
#include "mime/ops/message_ops.h"
#include "platform/text.h"

namespace velmoran::exchange::infostore {

namespace {

namespace m = velmoran::mime;

struct TagName {
  uint32_t tag;
  const char* name;
};
constexpr TagName kTags[] = {
    {0x67FF001F, "SERVER_NAME"},     {0x8006001F, "DATABASE_NAME"},        {0x661C001F, "MAILBOX_NAME"},
    {0x66B5001F, "FOLDER_NAME"},     {0x10F3001F, "MESSAGE_URL_NAME"},     {0x0037001F, "SUBJECT"},
    {0x0C1A001F, "SENDER_NAME"},     {0x0C1E001F, "SENDER_ADDRTYPE"},      {0x0C1F001F, "SENDER_EMAIL_ADDRESS"},
    {0x0E04001F, "DISPLAY_TO"},      {0x0E97001F, "ADDR_TO"},              {0x0E03001F, "DISPLAY_CC"},
    {0x0E98001F, "ADDR_CC"},         {0x3707001F, "ATTACH_FILENAME"},      {0x370E001F, "CONTENT_TYPE"},
};

struct Deleter {
  void operator()(m::CMfcMessage* message) const { m::DeleteMessage(message); }
};
using Message = std::unique_ptr<m::CMfcMessage, Deleter>;

std::string Cut(const m::CMfcString& text) {
  std::string s(text.data(), text.length());
  if (s.size() > kMaxHeaderText) s.resize(kMaxHeaderText);
  for (char& c : s)
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  return s;
}

std::string Trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '"')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '"')) v.remove_suffix(1);
  return std::string(v);
}

std::string Join(const std::vector<Address>& list, bool addresses) {
  std::string out;
  for (const Address& a : list) {
    if (addresses) {
      out += "[SMTP:" + a.address + "]";
    } else {
      if (!out.empty()) out += "; ";
      out += a.display.empty() ? a.address : a.display;
    }
  }
  return out;
}

// What keeps a body from being cut whole: the rest past the limit stays
// unparsed text.
constexpr m::MfcDefects kStructureLimits = m::kDefectPartLimit | m::kDefectNestingLimit;

// The body and attachment rules of one part, from its type and name:
// bodies are text/plain and text/html (text/rtf when RTF is scanned) without
// a disposition or a name; containers and named parts are attachments.
void Classify(ItemPart& part, bool attachment, bool compound, bool scanRtf, bool& keep) {
  keep = true;
  const bool rtf = part.contentType == "text/rtf" || part.contentType == "application/rtf";
  part.body = !attachment && !compound &&
              (part.contentType == "text/plain" || part.contentType == "text/html" || part.contentType.empty());
  if (part.contentType.empty()) part.contentType = "text/plain";
  if (rtf && !attachment) {
    keep = scanRtf;
    part.body = true;
    part.contentType = "text/rtf";
  }
}

// A part of a multipart body, from its own headers (what IsPartAttachment
// and GetPartMimeType say of it by index).
void AddEntityPart(m::CMfcEntity* entity, int32_t index, bool scanRtf, BuiltItem& out) {
  ItemPart part;
  part.index = index;
  m::CMfcHeaders* h = entity->Headers();
  const bool typed = h->HasContentType();
  const int32_t type = typed ? h->ContentType()->Type() : m::kTypeNone;
  const int32_t subtype = typed ? h->ContentType()->Subtype() : m::kSubNone;
  const bool disposed = h->HasContentDisposition() && h->ContentDisposition()->Type() != m::kDispNone;
  m::CMfcString typeText;
  if (typed) typeText = h->ContentType()->TypeStr();
  typeText.append("/");
  if (typed) typeText.append(h->ContentType()->SubtypeStr());
  part.contentType = plat::AsciiLower(Cut(typeText));
  const bool tnef = type == m::kTypeApplication && subtype == m::kSubMsTnef;
  const bool compound = type == m::kTypeMultipart || (type == m::kTypeMessage && subtype == m::kSubRfc822) || tnef;
  const bool textBody = type == m::kTypeText && (subtype == m::kSubPlain || subtype == m::kSubHtml);
  const bool attachment = compound ? tnef : disposed || (type != m::kTypeNone && !textBody);
  bool keep = true;
  Classify(part, attachment, compound, scanRtf, keep);
  if (!keep) return;
  if (!part.body) part.name = Cut(entity->AttachmentName());
  m::CMfcString content;
  // A multipart goes with its header block, so that a scanner can take it
  // apart as the store keeps it.
  if (type == m::kTypeMultipart) {
    content = entity->AsString();
  } else if (!m::ExtractBodyPartToString(entity, content)) {
    return;
  }
  part.content.assign(content.data(), content.length());
  out.parts.push_back(std::move(part));
}

// A part of a single-part MIME message or a TNEF stream, by its index.
void AddIndexedPart(m::CMfcMessage* message, int32_t index, bool scanRtf, BuiltItem& out) {
  ItemPart part;
  part.index = index;
  m::CMfcString type;
  if (m::GetPartMimeType(message, index, type)) part.contentType = plat::AsciiLower(Cut(type));
  bool compound = false;
  const bool attachment = m::IsPartAttachment(message, index, &compound);
  bool keep = true;
  Classify(part, attachment, compound, scanRtf, keep);
  if (!keep) return;
  if (!part.body) {
    m::CMfcString name;
    if (m::GetAttachmentName(message, index, name)) {
      std::string n = Cut(name);
      if (n.rfind("nameless_attachment_", 0) != 0) part.name = n;
    }
  }
  m::CMfcString content;
  if (!m::ExtractAttachmentToString(message, index, content)) return;
  part.content.assign(content.data(), content.length());
  out.parts.push_back(std::move(part));
}

// The preamble or epilogue of the top multipart when it holds an encoded
// file (readers find files there too): an untitled text body of its own.
void AddFraming(m::CMfcBody* text, int32_t index, BuiltItem& out) {
  if (text == nullptr) return;
  bool encoded = false;
  for (m::CMfcUUBodyPart* s = text->FirstUUPart(); s != nullptr && !encoded; s = s->Next())
    encoded = s->Kind() != m::kSegPlain;
  if (!encoded) return;
  ItemPart part;
  part.index = index;
  part.body = true;
  part.contentType = "text/plain";
  const m::CMfcString& content = text->AsString();
  part.content.assign(content.data(), content.length());
  out.parts.push_back(std::move(part));
}

// Whether the store turns a segment into a file of its own: a uuencoded
// block does; yEnc stays in the body text, for a reader's newsreader.
bool IsServerDecoded(m::CMfcUUBodyPart& segment) {
  return !segment.FileNameStr().empty() && segment.Kind() != m::kSegYenc;
}

// A plain-text body's segments: each uuencoded file decoded under its name,
// the text around them as untitled parts; without a file the whole text is
// the message body.
void AddSegments(m::CMfcMessage* message, BuiltItem& out) {
  m::CMfcBody* body = message->Body();
  bool named = false;
  size_t count = 0;
  for (m::CMfcUUBodyPart* s = body->FirstUUPart(); s != nullptr; s = s->Next(), ++count)
    named = named || IsServerDecoded(*s);
  if (!named) {
    ItemPart part;
    part.index = kWholeTextIndex;
    part.body = true;
    part.contentType = "text/plain";
    const m::CMfcString& text = body->AsString();
    part.content.assign(text.data(), text.length());
    if (!part.content.empty()) out.parts.push_back(std::move(part));
  } else {
    out.parts.reserve(count);
    int32_t index = 0;
    for (m::CMfcUUBodyPart* s = body->FirstUUPart(); s != nullptr; s = s->Next(), ++index) {
      ItemPart part;
      part.index = index;
      part.contentType = "text/plain";
      const m::CMfcString& text = s->AsString();
      if (!IsServerDecoded(*s)) {
        part.content.assign(text.data(), text.length());
      } else {
        part.name = Cut(s->FileNameStr());
        m::CMfcString decoded;
        if (m::UudecodeString(text, decoded, 2, 0).code < 0) continue;
        part.content.assign(decoded.data(), decoded.length());
      }
      out.parts.push_back(std::move(part));
    }
  }
  out.overLimit = (body->Defects() & kStructureLimits) != 0;
}

}  // namespace

std::vector<Address> ParseAddressList(std::string_view text) {
  std::vector<Address> out;
  std::string current;
  bool quoted = false;
  int angle = 0;
  auto flush = [&] {
    std::string_view v = current;
    Address a;
    size_t open = v.find('<');
    size_t close = open == std::string_view::npos ? std::string_view::npos : v.find('>', open);
    if (open != std::string_view::npos && close != std::string_view::npos) {
      a.address = Trim(v.substr(open + 1, close - open - 1));
      a.display = Trim(v.substr(0, open));
    } else {
      a.address = Trim(v);
    }
    if (!a.address.empty() && out.size() < kMaxAddresses) out.push_back(std::move(a));
    current.clear();
  };
  for (char c : text.substr(0, kMaxHeaderText)) {
    if (c == '"') quoted = !quoted;
    if (!quoted && c == '<') ++angle;
    if (!quoted && c == '>' && angle > 0) --angle;
    if (!quoted && angle == 0 && (c == ',' || c == ';')) {
      flush();
      continue;
    }
    current += c;
  }
  flush();
  return out;
}

uint32_t TagOfName(std::string_view name) {
  for (const TagName& t : kTags)
    if (plat::IEquals(name, t.name)) return t.tag;
  return 0;
}

bool BuildItem(std::string_view mail, const ItemPlace& place, bool scanRtf, BuiltItem& out) {
  out = BuiltItem{};
  Message message(m::NewMessage(m::CMfcString(mail.data(), static_cast<uint32_t>(mail.size()))));
  if (!message) return false;
  m::CMfcBasicMessage basic(message.get());
  auto& p = out.properties;
  p[0x67FF001F] = place.computer;
  p[0x8006001F] = place.database;
  if (!place.mailbox.empty()) p[0x661C001F] = place.mailbox;
  p[0x66B5001F] = place.folderPath;
  p[0x10F3001F] = place.url;
  p[0x0037001F] = Cut(basic.SubjectText());
  std::vector<Address> from = ParseAddressList(Cut(basic.FromText()));
  if (!from.empty()) {
    p[0x0C1A001F] = from[0].display.empty() ? from[0].address : from[0].display;
    p[0x0C1E001F] = "SMTP";
    p[0x0C1F001F] = from[0].address;
  }
  std::vector<Address> to = ParseAddressList(Cut(basic.ToText()));
  std::vector<Address> cc = ParseAddressList(Cut(basic.CcText()));
  p[0x0E04001F] = Join(to, false);
  p[0x0E97001F] = Join(to, true);
  if (!cc.empty()) {
    p[0x0E03001F] = Join(cc, false);
    p[0x0E98001F] = Join(cc, true);
  }
  switch (m::GetMessageKind(message.get())) {
    case m::kKindMultipartMime: {
      m::CMfcBody* body = message->Body();
      size_t count = 0;
      for (m::CMfcBodyPart* part = body->FirstBodyPart(); part != nullptr; part = part->Next()) ++count;
      out.parts.reserve(count);
      int32_t index = 0;
      for (m::CMfcBodyPart* part = body->FirstBodyPart(); part != nullptr; part = part->Next(), ++index)
        AddEntityPart(part, index, scanRtf, out);
      out.overLimit = (body->Defects() & kStructureLimits) != 0;
      if (!out.overLimit) {
        AddFraming(body->Preamble(), kPreambleIndex, out);
        AddFraming(body->Epilogue(), kEpilogueIndex, out);
      }
      break;
    }
    case m::kKindRfc822: AddSegments(message.get(), out); break;
    default: {
      // One MIME part, or a TNEF stream (its parts kept by index).
      const int32_t count = m::GetNumParts(message.get());
      for (int32_t i = 0; i < count; ++i) AddIndexedPart(message.get(), i, scanRtf, out);
      if (message->Body() != nullptr) out.overLimit = (message->Body()->Defects() & kStructureLimits) != 0;
      break;
    }
  }
  return true;
}

void ApplyOverrides(const std::map<std::string, std::string>& sidecar, BuiltItem& item) {
  const std::string_view prefix = kOverridePrefix;
  for (const auto& [name, value] : sidecar) {
    if (name.size() <= prefix.size() || !plat::IEquals(std::string_view(name).substr(0, prefix.size()), prefix))
      continue;
    if (uint32_t tag = TagOfName(std::string_view(name).substr(prefix.size()))) item.properties[tag] = value;
  }
}

namespace {

// A header parameter's value that cannot leave its quotes or its line.
std::string ParameterText(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
  return out;
}

void SetHeader(m::CMfcEntity* entity, const char* name, const std::string& text) {
  m::CMfcHeaders* headers = entity->Headers();
  if (m::CMfcField* field = headers->FindField(name)) {
    field->SetBodyText(m::CMfcString(text.data(), static_cast<uint32_t>(text.size())));
  } else {
    const std::string line = std::string(name) + ": " + text + "\r\n";
    m::CMfcField* added = m::NewField(m::CMfcString(line.data(), static_cast<uint32_t>(line.size())), headers);
    if (added == nullptr) return;
    headers->AddField(added);
  }
  headers->SetModified();
}

bool Rename(m::CMfcMessage* message, int32_t index, const PartName& name) {
  if (message->Body() == nullptr || message->Body()->Kind() != m::kBodyMultipart) return false;
  m::CMfcBodyPart* part = message->Body()->BodyPartAt(index);
  if (part == nullptr) return false;
  const std::string file = ParameterText(name.fileName);
  std::string type = ParameterText(name.contentType);
  if (type.empty() || type.find_first_of(" ;") != std::string::npos) type = "application/octet-stream";
  SetHeader(part, "Content-Type", type + "; name=\"" + file + "\"");
  SetHeader(part, "Content-Disposition", "attachment; filename=\"" + file + "\"");
  return true;
}

}  // namespace

bool ComposeItem(std::string_view mail, const std::map<int32_t, std::string>& changed, std::string& out,
                 const std::map<int32_t, PartName>& renamed) {
  Message message(m::NewMessage(m::CMfcString(mail.data(), static_cast<uint32_t>(mail.size()))));
  if (!message) return false;
  for (const auto& [index, part] : renamed)
    if (!Rename(message.get(), index, part)) return false;
  for (const auto& [index, content] : changed) {
    if (index == kPreambleIndex || index == kEpilogueIndex) {
      m::CMfcBody* body = message->Body();
      if (body == nullptr || body->Kind() != m::kBodyMultipart) return false;
      const m::CMfcString text(content.data(), static_cast<uint32_t>(content.size()));
      if (index == kPreambleIndex) {
        body->SetPreamble(text);
      } else {
        body->SetEpilogue(text);
      }
      continue;
    }
    if (index == kWholeTextIndex) {
      m::CMfcBasicMessage(message.get()).SetBody(m::CMfcString(content.data(), static_cast<uint32_t>(content.size())));
      continue;
    }
    m::CMfcString name;
    m::GetAttachmentName(message.get(), index, name);
    // An emptied part is replaced too (ReplaceBodyPartFromString refuses
    // empty content).
    if (!m::replace_bodypart(message.get(), index, name.c_str(),
                             m::CMfcString(content.data(), static_cast<uint32_t>(content.size())), true))
      return false;
  }
  const m::CMfcString& text = message->AsString();
  out.assign(text.data(), text.length());
  return true;
}

}  // namespace velmoran::exchange::infostore
