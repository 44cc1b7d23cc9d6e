#pragma once
// CMfcTnefAttachment: one attachment of a TNEF stream, its attribute records
// in stream order and the property lists of its attAttachment records, with
// the reads and changes of its data and file names that keep the records and
// the MAPI properties in step. ToWide and ToNarrow convert 8-bit strings of
// the attachment's code page to and from UTF-16LE bytes.
//
// Ownership: the attachment owns its records and lists (records parsed from
// a stream point into the stream text, which the message keeps alive).
#include <cstdint>
#include <vector>

#include "mime/mfc_string.h"
#include "mime/tnef_props.h"

namespace velmoran::mime {

inline constexpr uint32_t kTnefSignature = 0x223E9F78;

// MAPI property tags of attachments.
inline constexpr uint32_t kPrAttachDataBin = 0x37010102;
inline constexpr uint32_t kPrAttachDataObj = 0x3701000D;
inline constexpr uint32_t kPrAttachMethod = 0x37050003;
inline constexpr uint32_t kPrAttachSize = 0x0E200003;
inline constexpr uint32_t kPrDisplayName = 0x3001001E;
inline constexpr uint32_t kPrAttachExtension = 0x3703001E;
inline constexpr uint32_t kPrAttachFilename = 0x3704001E;
inline constexpr uint32_t kPrAttachLongFilename = 0x3707001E;
inline constexpr uint32_t kPrAttachPathname = 0x3708001E;
inline constexpr uint32_t kPrAttachTransportName = 0x370C001E;
inline constexpr uint32_t kPrAttachLongPathname = 0x370D001E;

// Attach methods.
inline constexpr int32_t kAttachByValue = 1;
inline constexpr int32_t kAttachEmbeddedMessage = 5;
inline constexpr int32_t kAttachOle = 6;

// The 8-bit text up to its first zero byte, in the code page, as UTF-16LE
// bytes with a terminating zero character. False when it cannot be
// converted.
bool ToWide(const CMfcString& text, uint32_t codePage, CMfcString& out);
// UTF-16LE bytes up to their first zero character as 8-bit text of the code
// page with a terminating zero byte.
bool ToNarrow(const CMfcString& utf16, uint32_t codePage, CMfcString& out);

class CMfcTnefAttachment {
 public:
  uint32_t CodePage() const { return m_codePage; }
  void SetCodePage(uint32_t codePage) { m_codePage = codePage; }
  uint32_t Number() const { return m_number; }
  void SetNumber(uint32_t number) { m_number = number; }

  CMfcTnefAttribute* FindAttribute(uint32_t id);
  // Removes every record with the id (and the lists of property-list
  // records); false when there was none.
  bool RemoveAttribute(uint32_t id);
  void AddAttribute(const CMfcTnefAttribute& record);
  // Appends an attAttachment record and its decoded list.
  void AddPropertyRecord(const CMfcTnefAttribute& record, CMfcTnefPropertyList list);
  CMfcTnefProperty* FindProperty(uint32_t tag);
  void RemoveProperty(uint32_t tag);

  // PR_ATTACH_METHOD when 4 bytes long, else -1.
  int32_t AttachMethod();
  bool IsEmbeddedMessage() { return AttachMethod() == kAttachEmbeddedMessage; }
  // PR_ATTACH_SIZE when 4 bytes long, else 0.
  uint32_t AttachSize();
  // Where the data lies, without copying: for embedded messages and OLE
  // objects PR_ATTACH_DATA_OBJ, PR_ATTACH_DATA_BIN, attAttachData; for every
  // other method attAttachData, PR_ATTACH_DATA_BIN, PR_ATTACH_DATA_OBJ; the
  // first one present.
  void DataSpan(const uint8_t*& bytes, uint32_t& length);
  // The data as DataSpan finds it, followed by the bytes of every further
  // attAttachData record that holds others (readers differ in which one
  // they take, so a scan sees them all).
  void Data(CMfcString& out);
  // Appends those further records' bytes to `out`, given DataSpan's.
  void AppendFurtherData(const uint8_t* bytes, uint32_t length, CMfcString& out) const;
  uint32_t DataSize();
  // Replaces the data in every place that holds it, every copy (only the
  // first attAttachData stays; empty data removes them all; a data property
  // holding several values is erased) and adjusts PR_ATTACH_SIZE; an
  // embedded message given bytes that are no TNEF stream loses its object
  // and becomes data by value.
  void SetData(const CMfcString& bytes);

  bool StringProperty(uint32_t tag, CMfcString& out);
  // Set (or cleared) in both forms, every copy in every property list;
  // false when there is none.
  bool SetStringProperty(uint32_t tag, const CMfcString& text);
  bool ClearStringProperty(uint32_t tag);
  // The name as stored (8-bit: with its zero byte; UTF-16LE: with its zero
  // character).
  void FileName(CMfcString& out);
  void FileNameWide(CMfcString& out);
  void SetFileName(const CMfcString& text);

  void SetPropertyText(uint32_t tag, const char* bytes, uint32_t length, int32_t n);
  void SetPropertyBytes(uint32_t tag, const void* bytes, uint32_t length);

  bool Empty() const { return m_attributes.empty() && m_lists.empty(); }
  void ClearRecords() {
    m_attributes.clear();
    m_lists.clear();
  }
  const std::vector<CMfcTnefAttribute>& Attributes() const { return m_attributes; }
  const std::vector<CMfcTnefPropertyList>& PropertyLists() const { return m_lists; }
  // Appends the records in stream order, the attAttachment records from
  // their lists.
  void WriteTo(CMfcString& out);

 private:
  CMfcTnefPropertyList& LastList();

  uint32_t m_codePage = 0;
  std::vector<CMfcTnefAttribute> m_attributes;
  std::vector<CMfcTnefPropertyList> m_lists;
  uint32_t m_number = 0;
  CMfcString m_data;
};

}  // namespace velmoran::mime
