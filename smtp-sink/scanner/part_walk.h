#pragma once
// The parts the message scanner walks, and what it does to one of them. A
// container (a message, a multipart entity inside one, or the text of a
// body cut into segments at its uuencoded, xxencoded and BinHex blocks) is
// listed once, in text order, into WalkParts; each one is then looked at,
// decoded, removed or replaced in place without a search from the start of
// its container, so a walk costs time linear in the mail.
//
// Places of a part:
//   kIndexed    part `index` of `message` through the message operations
//               (the one part of a single-part MIME message, the parts of
//               a TNEF stream)
//   kBodyPart   body part `entity` of the multipart body `body`
//   kSegment    segment `segment` of the segments `body` of the text of
//               `entity`; when that body is not the entity's own (the
//               segments of a decoded quoted-printable or base64 text), a
//               segment cannot be changed alone and removing or replacing
//               it removes the whole text part `owner` instead. A BinHex
//               block with a resource fork is walked as two parts, its data
//               fork and its resource fork (`resourceFork`), which share
//               the `block` removed in place of either; a resource fork
//               cannot be written back, so replacing it removes the block.
//               A yEnc block is walked as its file and, sharing its
//               `block` the same way, as its text (`yencText`): any text
//               decodes as yEnc, and a reader without a decoder reads it
//               as text.
//   kWholeBody  the body of `entity` as one object (a text body, or a body
//               without a Content-Type, decoded by its transfer encoding)
//
// A WalkPart borrows the components it names from the message tree, which
// outlives it; removing a part deletes it, so the WalkPart may not be used
// afterwards. One thread per tree; nothing here takes a lock.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mime/body.h"
#include "mime/codec_result.h"
#include "mime/message.h"

namespace velmoran::smtpsink {

enum class PartPlace { kIndexed, kBodyPart, kSegment, kWholeBody };

// The decoded BinHex forks of one text held from its listing to its walk.
inline constexpr uint64_t kHeldBinHexBytes = 16u << 20;

struct WalkPart {
  // Part `index` of `message` (kIndexed).
  static WalkPart Indexed(mime::CMfcMessage* message, int32_t index);

  PartPlace place = PartPlace::kIndexed;
  mime::CMfcMessage* message = nullptr;  // kIndexed
  int32_t index = -1;                    // position in its container (kIndexed: the part index)
  mime::CMfcEntity* entity = nullptr;    // kBodyPart, kWholeBody; kSegment: the text's entity
  mime::CMfcBody* body = nullptr;        // kBodyPart, kSegment: the body holding the part
  mime::CMfcUUBodyPart* segment = nullptr;
  // kSegment of a text that is not the entity's own body: the part removed
  // in its place (null when the entity is the top message: its body is
  // emptied).
  std::shared_ptr<WalkPart> owner;
  // kSegment of a BinHex block with a resource fork: the block both forks
  // are walked from, removed in place of either.
  std::shared_ptr<WalkPart> block;
  // kSegment: the resource fork of the BinHex block, not its data fork.
  bool resourceFork = false;
  // kSegment: the text of the yEnc block as it stands, a body.
  bool yencText = false;
  // kSegment of a BinHex block: the block as decoded once when it was
  // listed (DecodeSegment's result and name, whether it has a resource
  // fork, and both forks while the forks held for one text stay within
  // kHeldBinHexBytes), shared by its forks, so naming and decoding them
  // decode nothing again; forks not held are decoded when asked for.
  struct BinHexBlock {
    mime::MfcCodecResult result;
    mime::CMfcString name, data, resource;
    bool hasResource = false;
    bool held = false;
  };
  std::shared_ptr<const BinHexBlock> binHex;
  // Set once the part was removed (for a segment of a decoded text: once
  // its owner was).
  bool gone = false;
  // The part as scanned in another decoding of its body (OtherDecodings):
  // nothing can be written back through it, so replacing it removes the
  // part.
  bool otherDecoding = false;

  // Whether the part was removed, alone or with its text or block.
  bool Gone() const { return gone || (owner && owner->gone) || (block && block->gone); }

  // The part's encoded size in bytes.
  int32_t EncodedSize();
  // Whether the part is an attachment, and whether it holds further parts
  // (a nested message, multipart or TNEF stream; a plain text segment or
  // body, which may be an RFC 822 message).
  bool IsAttachment(bool* compound);
  // "type/subtype" of a MIME part ("/" without a Content-Type); empty for a
  // segment or a TNEF part.
  std::string MediaType();
  // Whether a MIME part's type says it is one whole mail (an enclosed mail,
  // the first piece of a partial mail).
  bool CarriesMail();
  // Whether the part goes to the engines in their own mail parsing's line
  // form (NVItemScanner::SendLineForm): a text without a name that the mail
  // carries line by line, a MIME part (or a body of no MIME structure) in no
  // transfer encoding, 7bit or 8bit. A part a client saves as a file goes
  // as the bytes it saves, as do quoted-printable (its escapes give any
  // bytes, line ends too), base64, binary and an encoded block.
  bool GoesInLineForm();
  // The part's file name as read ("nameless_attachment_<index>" for a part
  // without one; UTF-16LE for a TNEF part); false when the part is gone.
  bool Name(mime::CMfcString& name);
  // The decoded content; false when it cannot be decoded.
  bool Decode(mime::CMfcString& out);
  // The MIME entity whose body the part is (a body part, a whole body, the
  // one part of a single-part MIME message); null for a segment or a TNEF
  // part.
  mime::CMfcEntity* Entity();
  // What lenient readers decode the part's body as where that differs from
  // its content (mime::OtherDecodings); none for a part of no MIME entity.
  std::vector<mime::CMfcString> OtherDecodings();
  // The body of a multipart part that is itself multipart, else null.
  mime::CMfcEntity* MultipartEntity();
  bool Remove();
  // The content in place of the part's, encoded as the part was (a
  // uuencoded or BinHex block under its name).
  bool Replace(const mime::CMfcString& content, const char* fileName);
};

// The parts of a message of `kind` (GetMessageKind): a TNEF stream's parts,
// the one part of a single-part MIME message, the body parts of a multipart
// message (the body whole when it holds none), or the body of a message
// without MIME structure whole (its blocks are walked as segments of that
// body).
std::vector<WalkPart> ListMessageParts(mime::CMfcMessage* message, int32_t kind);
// The body parts of a multipart entity (its body whole when it holds none
// for want of a delimiter; none past a limit: what it left is for
// UnwalkedRest).
std::vector<WalkPart> ListBodyParts(mime::CMfcEntity* entity);
// The segments of the text of the part when they hold an encoded block
// (uuencode, xxencode, BinHex, yEnc; the resource fork of a BinHex block,
// when it has one, after its data fork, the text of a yEnc block after its
// file); empty otherwise. `part` is the text's own
// WalkPart (kBodyPart, kWholeBody or kIndexed of a single-part message).
// `framing`, when given, is the text walked instead of the part's own: the
// preamble or epilogue of the multipart `part` is the body of, whose blocks
// are changed alone.
std::vector<WalkPart> ListEncodedSegments(const WalkPart& part, mime::CMfcBody* framing = nullptr);
// The encoded blocks in the preamble and epilogue of a multipart entity
// (mail readers find files there too), as segments of those texts; empty
// when there are none or a limit kept the body's parts from being made.
std::vector<WalkPart> ListFramingBlocks(mime::CMfcEntity* entity);

}  // namespace velmoran::smtpsink
