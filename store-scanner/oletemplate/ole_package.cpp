#include "store-scanner/oletemplate/ole_package.h"

#include <algorithm>

#include "mime/cfb/compound_file.h"
#include "platform/bytes.h"

namespace velmoran::storescan {
namespace {

void Text(plat::ByteWriter& w, std::string_view text) {
  for (char c : text) w.u8(static_cast<uint8_t>(c));
}
void TextZ(plat::ByteWriter& w, std::string_view text) {
  Text(w, text);
  w.u8(0);
}
void LengthPrefixed(plat::ByteWriter& w, std::string_view text) {
  w.u32le(static_cast<uint32_t>(text.size() + 1));
  TextZ(w, text);
}

std::vector<uint8_t> CompObj() {
  plat::ByteWriter w;
  w.u32le(0xFFFE0001u);
  w.u32le(0x00000A03u);
  w.u32le(0xFFFFFFFFu);
  for (uint8_t b : cfb::kPackageClsid) w.u8(b);
  for (int i = 0; i < 3; ++i) LengthPrefixed(w, "Package");
  w.u32le(0x71B239F4u);
  for (int i = 0; i < 3; ++i) w.u32le(0);
  return w.take();
}

// One metafile record: its size in 16-bit words, the function, the words.
void Record(plat::ByteWriter& w, uint16_t function, const std::vector<uint16_t>& words, uint32_t& maxRecord) {
  const uint32_t size = 3 + static_cast<uint32_t>(words.size());
  maxRecord = std::max(maxRecord, size);
  w.u32le(size);
  w.u16le(function);
  for (uint16_t v : words) w.u16le(v);
}
std::vector<uint16_t> Words(std::string_view bytes) {
  std::vector<uint16_t> words((bytes.size() + 1) / 2, 0);
  for (size_t i = 0; i < bytes.size(); ++i)
    words[i / 2] = static_cast<uint16_t>(words[i / 2] | static_cast<uint8_t>(bytes[i]) << (8 * (i % 2)));
  return words;
}

// A metafile of `size` bytes: a yellow warning sign above the caption in
// Tahoma, then a comment that fills the size.
std::vector<uint8_t> Metafile(uint32_t size) {
  plat::ByteWriter body;
  uint32_t maxRecord = 0;
  const auto w = static_cast<uint16_t>(kPictureWidth);
  const auto h = static_cast<uint16_t>(kPictureHeight);
  Record(body, 0x0103, {8}, maxRecord);        // SETMAPMODE anisotropic
  Record(body, 0x020B, {0, 0}, maxRecord);     // SETWINDOWORG
  Record(body, 0x020C, {h, w}, maxRecord);     // SETWINDOWEXT
  Record(body, 0x02FC, {0, 0xCC00, 0x00FF, 0}, maxRecord);  // CREATEBRUSHINDIRECT solid yellow
  Record(body, 0x012D, {0}, maxRecord);        // SELECTOBJECT brush
  const uint16_t cx = w / 2;
  Record(body, 0x0324, {3, cx, 60, static_cast<uint16_t>(cx - 380), 720, static_cast<uint16_t>(cx + 380), 720},
         maxRecord);                            // POLYGON: the sign
  std::string face(32, '\0');
  face.replace(0, 6, "Tahoma");
  std::vector<uint16_t> font = {static_cast<uint16_t>(-260), 0, 0, 0, 400, 0, 0, 0, 0};
  const std::vector<uint16_t> faceWords = Words(face);
  font.insert(font.end(), faceWords.begin(), faceWords.end());
  Record(body, 0x02FB, font, maxRecord);       // CREATEFONTINDIRECT
  Record(body, 0x012D, {1}, maxRecord);        // SELECTOBJECT font
  Record(body, 0x0102, {1}, maxRecord);        // SETBKMODE transparent
  Record(body, 0x012E, {6}, maxRecord);        // SETTEXTALIGN centre
  std::vector<uint16_t> text = {static_cast<uint16_t>(sizeof kTemplateLabel - 1)};
  const std::vector<uint16_t> label = Words(kTemplateLabel);
  text.insert(text.end(), label.begin(), label.end());
  text.push_back(800);
  text.push_back(cx);
  Record(body, 0x0521, text, maxRecord);       // TEXTOUT the caption
  Record(body, 0x01F0, {1}, maxRecord);        // DELETEOBJECT font
  Record(body, 0x01F0, {0}, maxRecord);        // DELETEOBJECT brush
  // Header 18 bytes, the comment's own 10 bytes, the end record 6 bytes.
  const uint32_t used = 18 + static_cast<uint32_t>(body.size()) + 10 + 6;
  const uint32_t pad = size > used ? size - used : 0;
  std::vector<uint16_t> comment = {0x000F, static_cast<uint16_t>(pad)};
  comment.resize(2 + pad / 2, 0);
  Record(body, 0x0626, comment, maxRecord);    // ESCAPE MFCOMMENT
  Record(body, 0x0000, {}, maxRecord);         // end
  plat::ByteWriter out;
  out.u16le(1);
  out.u16le(9);
  out.u16le(0x0300);
  out.u32le(static_cast<uint32_t>((18 + body.size()) / 2));
  out.u16le(2);
  out.u32le(maxRecord);
  out.u16le(0);
  std::vector<uint8_t> bytes = out.take();
  bytes.insert(bytes.end(), body.bytes().begin(), body.bytes().end());
  return bytes;
}

std::vector<uint8_t> OlePres() {
  constexpr uint32_t kStreamSize = 3772;
  constexpr uint32_t kHeader = 40;
  const std::vector<uint8_t> picture = Metafile(kStreamSize - kHeader);
  plat::ByteWriter w;
  w.u32le(0xFFFFFFFFu);
  w.u32le(3);  // CF_METAFILEPICT
  w.u32le(4);  // no target device
  w.u32le(4);  // DVASPECT_ICON
  w.u32le(0xFFFFFFFFu);
  w.u32le(2);
  w.u32le(0);
  w.u32le(kPictureWidth);
  w.u32le(kPictureHeight);
  w.u32le(static_cast<uint32_t>(picture.size()));
  std::vector<uint8_t> bytes = w.take();
  bytes.insert(bytes.end(), picture.begin(), picture.end());
  return bytes;
}

std::vector<uint8_t> Words32(std::initializer_list<uint32_t> values) {
  plat::ByteWriter w;
  for (uint32_t v : values) w.u32le(v);
  return w.take();
}

}  // namespace

std::vector<uint8_t> Ole10NativeHeader(std::string_view label, std::string_view path, std::string_view tempPath,
                                       uint32_t dataLength) {
  const size_t header = 4 + 2 + label.size() + 1 + path.size() + 1 + 4 + 4 + tempPath.size() + 1 + 4;
  plat::ByteWriter w;
  w.u32le(static_cast<uint32_t>(header + dataLength + 2 - 4));
  w.u16le(2);
  TextZ(w, label);
  TextZ(w, path);
  w.u16le(0);
  w.u16le(3);
  w.u32le(static_cast<uint32_t>(tempPath.size() + 1));
  TextZ(w, tempPath);
  w.u32le(dataLength);
  return w.take();
}

std::vector<uint8_t> Ole10NativeStream(std::string_view label, std::string_view path, std::string_view tempPath,
                                       std::string_view data) {
  std::vector<uint8_t> bytes = Ole10NativeHeader(label, path, tempPath, static_cast<uint32_t>(data.size()));
  bytes.insert(bytes.end(), data.begin(), data.end());
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

std::vector<uint8_t> BuildOleTemplate() {
  cfb::CompoundFile file(cfb::kPackageClsid);
  std::vector<uint8_t> ole(20, 0);
  ole[0] = 1;
  ole[3] = 2;
  file.AddStream(0, "\x01Ole", std::move(ole));
  file.AddStream(0, "\x01" "CompObj", CompObj());
  file.AddStream(0, "\x02OlePres000", OlePres());
  file.AddStream(0, "\x03MailStream", Words32({1, kPictureWidth, kPictureHeight}));
  file.AddStream(0, kOle10NativeStream, Ole10NativeStream(kTemplateLabel, kTemplatePath, kTemplatePath, kTemplateText));
  file.AddStream(0, "RichEditFlags", Words32({1, 0, 1}));
  return file.Serialize();
}

}  // namespace velmoran::storescan
