#pragma once
// Builds TNEF streams for the tests, byte by byte: records with their
// checksums, property lists and attachments.
#include <cstdint>
#include <string>
#include <vector>

namespace velmoran::mime::testing {

inline std::string Le32(uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}
inline std::string Le16(uint16_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
}
inline uint32_t ReadLe32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24);
}
inline uint16_t ByteSum(const std::string& d) {
  uint32_t s = 0;
  for (unsigned char c : d) s += c;
  return static_cast<uint16_t>(s);
}
inline std::string Padded(std::string d) {
  while (d.size() % 4) d.push_back('\0');
  return d;
}

inline std::string Record(uint8_t level, uint32_t id, const std::string& data) {
  return std::string(1, static_cast<char>(level)) + Le32(id) +
         Le32(static_cast<uint32_t>(data.size())) + data + Le16(ByteSum(data));
}

inline std::string Stream(const std::string& records, uint16_t key = 0x0C1C) {
  return Le32(0x223E9F78) + Le16(key) + records;
}

// Properties in stream form.
inline std::string PropU32(uint32_t tag, uint32_t v) { return Le32(tag) + Le32(v); }
inline std::string PropCounted(uint32_t tag, const std::string& bytes) {
  return Le32(tag) + Le32(1) + Le32(static_cast<uint32_t>(bytes.size())) + Padded(bytes);
}
// An 8-bit string with its zero byte.
inline std::string PropString(uint32_t tag, const std::string& text) {
  return PropCounted(tag, text + std::string(1, '\0'));
}
// UTF-16LE of an ASCII or Latin-1 text with its zero character.
inline std::string Utf16(const std::string& latin1) {
  std::string out;
  for (unsigned char c : latin1) {
    out.push_back(static_cast<char>(c));
    out.push_back('\0');
  }
  return out + std::string(2, '\0');
}
inline std::string PropList(const std::vector<std::string>& props) {
  std::string d = Le32(static_cast<uint32_t>(props.size()));
  for (const auto& p : props) d += p;
  return d;
}

// A PR_ATTACH_DATA_OBJ-style object value: its length counts the interface
// id (IID_IMessage) in front of the bytes.
inline std::string PropObject(uint32_t tag, const std::string& bytes) {
  static const std::string kIid("\x07\x03\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16);
  return Le32(tag) + Le32(1) + Le32(static_cast<uint32_t>(bytes.size()) + 16) + kIid + Padded(bytes);
}

// Where an attachment keeps its bytes: attAttachData, PR_ATTACH_DATA_BIN or
// PR_ATTACH_DATA_OBJ.
enum class DataPlace { kAttachData, kDataBin, kDataObj };

// One attachment with an attach method (none when negative) and its bytes
// in one place: rendering record, the data record when it is the place,
// title and property list (method, long file name, size, the data property).
inline std::string AttachmentIn(int32_t method, DataPlace place, const std::string& name, const std::string& data) {
  std::vector<std::string> props;
  if (method >= 0) props.push_back(PropU32(0x37050003, static_cast<uint32_t>(method)));
  props.push_back(PropString(0x3707001E, name));
  props.push_back(PropU32(0x0E200003, static_cast<uint32_t>(data.size()) + 100));
  if (place == DataPlace::kDataBin) props.push_back(PropCounted(0x37010102, data));
  if (place == DataPlace::kDataObj) props.push_back(PropObject(0x3701000D, data));
  std::string records = Record(2, 0x00069002, std::string(14, '\x01'));
  if (place == DataPlace::kAttachData) records += Record(2, 0x0006800F, data);
  return records + Record(2, 0x00018010, name + std::string(1, '\0')) + Record(2, 0x00069005, PropList(props));
}

// One attachment by value: rendering record, data, title, metafile and its
// property list (method, long file name, size).
inline std::string Attachment(const std::string& name, const std::string& data) {
  return Record(2, 0x00069002, std::string(14, '\x01')) + Record(2, 0x0006800F, data) +
         Record(2, 0x00018010, name + std::string(1, '\0')) +
         Record(2, 0x00068011, "META") +
         Record(2, 0x00069005,
                PropList({PropU32(0x37050003, 1), PropString(0x3707001E, name),
                          PropU32(0x0E200003, static_cast<uint32_t>(data.size()) + 100)}));
}

}  // namespace velmoran::mime::testing
