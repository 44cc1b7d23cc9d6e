#include "smtp-sink/scanner/part_walk.h"

#include "mime/binhex.h"
#include "mime/codec.h"
#include "mime/decodings.h"
#include "mime/headers.h"
#include "mime/media_type.h"
#include "mime/ops/message_ops.h"
#include "mime/uuencode.h"

namespace velmoran::smtpsink {
namespace {

std::string WalkText(const mime::CMfcString& s) { return std::string(s.data(), s.length()); }

mime::CMfcString NamelessName(int32_t index) {
  const std::string name = "nameless_attachment_" + std::to_string(index);
  return mime::CMfcString(name.data(), static_cast<uint32_t>(name.size()));
}

// The type and subtype codes of an entity's Content-Type; a part of a
// multipart/digest without one is an RFC 822 message.
void TypeOf(mime::CMfcEntity* entity, int32_t& type, int32_t& subtype) {
  mime::CMfcHeaders* h = entity->Headers();
  if (h->HasContentType()) {
    type = h->ContentType()->Type();
    subtype = h->ContentType()->Subtype();
    return;
  }
  type = mime::kTypeNone;
  subtype = mime::kSubNone;
  auto* body = entity->Parent();
  auto* container = body != nullptr ? body->Parent() : nullptr;
  if (container == nullptr || container->ClassId() == mime::kIdTnefMessage ||
      (container->ClassId() != mime::kIdMessage && container->ClassId() != mime::kIdBodyPart)) {
    return;
  }
  mime::CMfcHeaders* outer = static_cast<mime::CMfcEntity*>(container)->Headers();
  if (outer->HasContentType() && outer->ContentType()->Type() == mime::kTypeMultipart &&
      outer->ContentType()->Subtype() == mime::kSubDigest) {
    type = mime::kTypeMessage;
    subtype = mime::kSubRfc822;
  }
}

bool IsEncodedSegment(const mime::CMfcUUBodyPart* segment) { return segment->Kind() != mime::kSegPlain; }

// A part at `index` of its container, of any place but kIndexed.
WalkPart PartOf(PartPlace place, int32_t index, mime::CMfcEntity* entity, mime::CMfcBody* body = nullptr) {
  WalkPart part;
  part.place = place;
  part.index = index;
  part.entity = entity;
  part.body = body;
  return part;
}

}  // namespace

WalkPart WalkPart::Indexed(mime::CMfcMessage* message, int32_t index) {
  WalkPart part;
  part.message = message;
  part.index = index;
  return part;
}

int32_t WalkPart::EncodedSize() {
  switch (place) {
    case PartPlace::kIndexed: return mime::GetPartEncodedSize(message, index);
    case PartPlace::kBodyPart:
    case PartPlace::kWholeBody: return static_cast<int32_t>(entity->Body()->Length());
    case PartPlace::kSegment: return static_cast<int32_t>(segment->Length());
  }
  return 0;
}

bool WalkPart::IsAttachment(bool* compound) {
  bool isCompound = false, attachment = false;
  switch (place) {
    case PartPlace::kIndexed: attachment = mime::IsPartAttachment(message, index, &isCompound); break;
    case PartPlace::kBodyPart: {
      // As the message operations classify the parts of a MIME message.
      int32_t t = 0, s = 0;
      TypeOf(entity, t, s);
      mime::CMfcHeaders* h = entity->Headers();
      const int32_t d = h->HasContentDisposition() ? h->ContentDisposition()->Type() : mime::kDispNone;
      const bool mail = h->HasContentType() ? mime::CarriesWholeMail(*h->ContentType())
                                            : t == mime::kTypeMessage && s == mime::kSubRfc822;
      attachment = mime::IsAttachmentByType(t, s, mail, d, &isCompound);
      break;
    }
    case PartPlace::kSegment:
      // A block is a file; the text between blocks may be a message.
      attachment = !yencText && (IsEncodedSegment(segment) || !segment->FileNameStr().empty());
      isCompound = !attachment && !yencText;
      break;
    case PartPlace::kWholeBody: isCompound = true; break;
  }
  if (compound != nullptr) *compound = isCompound;
  return attachment;
}

std::string WalkPart::MediaType() {
  switch (place) {
    case PartPlace::kIndexed: {
      mime::CMfcString type;
      mime::GetPartMimeType(message, index, type);
      return WalkText(type);
    }
    case PartPlace::kBodyPart: {
      int32_t t = 0, s = 0;
      TypeOf(entity, t, s);
      mime::CMfcHeaders* h = entity->Headers();
      if (!h->HasContentType()) return t == mime::kTypeMessage ? "message/rfc822" : "/";
      return WalkText(h->ContentType()->TypeStr()) + "/" + WalkText(h->ContentType()->SubtypeStr());
    }
    default: return {};
  }
}

mime::CMfcEntity* WalkPart::Entity() {
  switch (place) {
    case PartPlace::kBodyPart:
    case PartPlace::kWholeBody: return entity;
    case PartPlace::kIndexed: return mime::GetMessageKind(message) == mime::kKindSingleMime ? message : nullptr;
    case PartPlace::kSegment: return nullptr;
  }
  return nullptr;
}

bool WalkPart::CarriesMail() {
  mime::CMfcEntity* e = place == PartPlace::kWholeBody ? nullptr : Entity();
  if (e == nullptr) return false;
  mime::CMfcHeaders* h = e->Headers();
  if (h->HasContentType()) return mime::CarriesWholeMail(*h->ContentType());
  int32_t t = 0, s = 0;
  TypeOf(e, t, s);
  return t == mime::kTypeMessage;
}

bool WalkPart::GoesInLineForm() {
  mime::CMfcEntity* e = Entity();
  if (e == nullptr && place == PartPlace::kIndexed && mime::GetMessageKind(message) == mime::kKindRfc822) e = message;
  if (e == nullptr || mime::SavedAsFile(*e)) return false;
  const int32_t cte = mime::TransferEncodingOf(*e);
  return cte == mime::kCteNone || cte == mime::kCte7bit || cte == mime::kCte8bit;
}

bool WalkPart::Name(mime::CMfcString& name) {
  name.clear();
  switch (place) {
    case PartPlace::kIndexed: return mime::GetAttachmentName(message, index, name);
    case PartPlace::kBodyPart: name = entity->AttachmentName(); break;
    case PartPlace::kSegment:
      // A BinHex stream carries its own name.
      if (binHex) {
        name = binHex->name;
      } else if (segment->Kind() == mime::kSegBinHex) {
        mime::CMfcString content;
        mime::DecodeSegment(*segment, content, &name);
      } else {
        segment->FileName(name);
      }
      break;
    case PartPlace::kWholeBody: break;
  }
  if (name.empty()) name = NamelessName(index);
  return true;
}

bool WalkPart::Decode(mime::CMfcString& out) {
  out.clear();
  switch (place) {
    case PartPlace::kIndexed: return mime::ExtractAttachmentToString(message, index, out);
    case PartPlace::kBodyPart:
    case PartPlace::kWholeBody: return mime::ExtractBodyPartToString(entity, out);
    case PartPlace::kSegment: {
      if (yencText) {
        out = segment->AsString();
        return true;
      }
      if (binHex && binHex->held) {
        out = resourceFork ? binHex->resource : binHex->data;
        return binHex->result.code >= 0;
      }
      if (!resourceFork) return mime::DecodeSegment(*segment, out).code >= 0;
      mime::CMfcString data;
      return mime::DecodeSegment(*segment, data, nullptr, &out).code >= 0;
    }
  }
  return false;
}

std::vector<mime::CMfcString> WalkPart::OtherDecodings() {
  mime::CMfcEntity* e = Entity();
  return e != nullptr ? mime::OtherDecodings(*e) : std::vector<mime::CMfcString>();
}

mime::CMfcEntity* WalkPart::MultipartEntity() {
  if (place != PartPlace::kBodyPart) return nullptr;
  mime::CMfcHeaders* h = entity->Headers();
  return h->HasContentType() && h->ContentType()->Type() == mime::kTypeMultipart ? entity : nullptr;
}

bool WalkPart::Remove() {
  if (gone) return false;
  gone = true;
  switch (place) {
    case PartPlace::kIndexed: return mime::RemoveBodyPart(message, index);
    case PartPlace::kBodyPart: return body->RemoveBodyPart(static_cast<mime::CMfcBodyPart*>(entity));
    case PartPlace::kSegment:
      if (owner) return owner->Remove();
      if (block) return block->Remove();
      return body->RemoveUUPart(segment);
    case PartPlace::kWholeBody:
      entity->Body()->FromString(mime::CMfcString());
      entity->SetModified();
      return true;
  }
  return false;
}

bool WalkPart::Replace(const mime::CMfcString& content, const char* fileName) {
  if (otherDecoding) return Remove();
  switch (place) {
    case PartPlace::kIndexed: return mime::ReplaceBodyPartFromString(message, index, fileName, content);
    case PartPlace::kBodyPart:
    case PartPlace::kWholeBody: return mime::ReplaceBodyPartFromString(entity, content);
    case PartPlace::kSegment: {
      // A block of a decoded text cannot be written back alone, nor can a
      // resource fork.
      if (owner) return owner->Remove();
      if (resourceFork || yencText) return Remove();
      mime::CMfcString text;
      switch (segment->Kind()) {
        case mime::kSegPlain: text = content; break;
        case mime::kSegBinHex:
          if (mime::RewriteBinHex(content, text, segment->AsString()).code != 0) return false;
          break;
        default:
          if (mime::UuencodeString(content, text, fileName != nullptr ? fileName : "", 0).code != 0) return false;
          break;
      }
      segment->FromString(text);
      binHex.reset();
      if (mime::CMfcMessageComponent* parent = segment->Parent()) parent->SetModified();
      return true;
    }
  }
  return false;
}

std::vector<WalkPart> ListMessageParts(mime::CMfcMessage* message, int32_t kind) {
  std::vector<WalkPart> parts;
  if (message == nullptr) return parts;
  switch (kind) {
    case mime::kKindTnef: {
      const int32_t n = mime::GetNumParts(message);
      for (int32_t i = 0; i < n; ++i) parts.push_back(WalkPart::Indexed(message, i));
      break;
    }
    case mime::kKindSingleMime: parts.push_back(WalkPart::Indexed(message, 0)); break;
    case mime::kKindMultipartMime: return ListBodyParts(message);
    default: parts.push_back(PartOf(PartPlace::kWholeBody, 0, message)); break;
  }
  return parts;
}

std::vector<WalkPart> ListBodyParts(mime::CMfcEntity* entity) {
  std::vector<WalkPart> parts;
  mime::CMfcBody* body = entity->Body();
  // What a limit kept from the parts is for UnwalkedRest.
  if (body->IsOpaque() || body->Unwalked() != nullptr) return parts;
  int32_t i = 0;
  for (mime::CMfcBodyPart* p = body->FirstBodyPart(); p != nullptr; p = p->Next(), ++i)
    parts.push_back(PartOf(PartPlace::kBodyPart, i, p, body));
  // A multipart body without a delimiter holds its whole text as preamble.
  if (parts.empty()) parts.push_back(PartOf(PartPlace::kWholeBody, 0, entity));
  return parts;
}

std::vector<WalkPart> ListEncodedSegments(const WalkPart& part, mime::CMfcBody* framing) {
  std::vector<WalkPart> segments;
  mime::CMfcEntity* entity = part.entity;
  if (part.place == PartPlace::kIndexed) {
    if (mime::GetMessageKind(part.message) == mime::kKindTnef) return segments;
    entity = part.message;
  }
  if (entity == nullptr || part.place == PartPlace::kSegment) return segments;
  mime::CMfcBody* text = framing != nullptr ? framing : entity->TextSegments();
  if (text == nullptr) return segments;
  bool encoded = false;
  for (mime::CMfcUUBodyPart* s = text->FirstUUPart(); s != nullptr && !encoded; s = s->Next())
    encoded = IsEncodedSegment(s);
  if (!encoded) return segments;
  std::shared_ptr<WalkPart> owner;
  if (framing == nullptr && text != entity->Body()) owner = std::make_shared<WalkPart>(part);
  int32_t i = 0;
  uint64_t held = 0;  // bytes of the forks the blocks hold
  for (mime::CMfcUUBodyPart* s = text->FirstUUPart(); s != nullptr; s = s->Next(), ++i) {
    WalkPart segment = PartOf(PartPlace::kSegment, i, entity, text);
    segment.segment = s;
    segment.owner = owner;
    if (s->Kind() == mime::kSegBinHex) {
      auto block = std::make_shared<WalkPart::BinHexBlock>();
      block->result = mime::DecodeSegment(*s, block->data, &block->name, &block->resource);
      block->hasResource = block->result.code >= 0 && !block->resource.empty();
      const uint64_t forks = uint64_t{block->data.length()} + block->resource.length();
      block->held = held + forks <= kHeldBinHexBytes;
      if (block->held) {
        held += forks;
      } else {
        block->data.clear();
        block->resource.clear();
      }
      segment.binHex = std::move(block);
    }
    if (s->Kind() == mime::kSegYenc) {
      // Its file, then its text.
      segment.block = std::make_shared<WalkPart>(segment);
      segments.push_back(segment);
      segment.yencText = true;
      segments.push_back(std::move(segment));
      continue;
    }
    if (!segment.binHex || !segment.binHex->hasResource) {
      segments.push_back(std::move(segment));
      continue;
    }
    // Both forks are files of their own.
    segment.block = std::make_shared<WalkPart>(segment);
    segments.push_back(segment);
    segment.resourceFork = true;
    segments.push_back(std::move(segment));
  }
  return segments;
}

std::vector<WalkPart> ListFramingBlocks(mime::CMfcEntity* entity) {
  std::vector<WalkPart> blocks;
  mime::CMfcBody* body = entity->Body();
  if (body->Kind() != mime::kBodyMultipart || body->IsOpaque() || body->Unwalked() != nullptr) return blocks;
  const WalkPart whole = PartOf(PartPlace::kWholeBody, 0, entity);
  for (mime::CMfcBody* text : {body->Preamble(), body->Epilogue()}) {
    if (text == nullptr) continue;
    for (WalkPart& s : ListEncodedSegments(whole, text))
      if (IsEncodedSegment(s.segment)) blocks.push_back(std::move(s));
  }
  return blocks;
}

}  // namespace velmoran::smtpsink
