#pragma once
// Containers the store hands over whole: a multipart part (a multipart
// nested in another, a signed mail) or an enclosed mail, with its header
// block. The scan server does not open mail for the store scanner, so the
// library takes such an item apart itself (ListContainerFiles of the MIME
// library: every leaf part decoded, the files encoded in texts, preambles
// and epilogues, the other reading of a block that reads two ways) and
// scans each file as an item of its own (LeafItem) under its own name, the
// decoded files together held within vsapi::kMaxItemBytes. A
// file that is found makes the whole container infected: its content
// cannot be cleaned inside the container. The files encoded in a text or
// BinHex item are scanned the same way, besides the item itself, and so are
// those of the mails an item holds (an opaque S/MIME signature's entity, an
// mbox's mails).
//
// A LeafItem lives on the scanning thread for one file's scan; it borrows
// the container's item, which outlives it.
#include <cstdint>
#include <string>

#include "standins/exchange/infostore/vsapi.h"

namespace velmoran::storescan {

// multipart/* or a message that holds a mail (mime::CarriesWholeMail:
// message/rfc822, global, news, partial and the others but the reports),
// case ignored.
bool IsContainerType(const char* contentType);

// Whether an item may hold encoded files (uuencoded, xxencoded, BinHex)
// that a reader decodes: a body, a text or BinHex attachment, or one whose
// content opens with the BinHex introduction line.
bool MayHoldEncodedFiles(vsapi::IVirusScanItem* item, bool body, const char* contentType);

// Whether an item that is no text may hold mails that readers open (the
// entity an opaque S/MIME signature carries, the mails of an mbox): its
// content opens as a CMS SignedData or with an mbox "From " line.
bool MayHoldMails(vsapi::IVirusScanItem* item, const char* contentType);

// The whole content of a store item; false when it cannot be read or is
// larger than vsapi::kMaxItemBytes.
bool ReadWholeItem(vsapi::IVirusScanItem* item, std::string& out);

// One file of a container as a store item: its content read from memory;
// what a scan writes (a cleaned copy) is kept apart and never goes back into
// the container; its properties are the container's, with the file's name
// and length.
class LeafItem final : public vsapi::IVirusScanItem {
 public:
  LeafItem(vsapi::IVirusScanItem* container, std::string name, std::string content)
      : m_container(container), m_name(std::move(name)), m_content(std::move(content)) {}
  virtual ~LeafItem() = default;

  HRESULT ReadStream(uint32_t offset, void* buffer, uint32_t size, uint32_t* read) override;
  HRESULT WriteStream(uint32_t offset, const void* buffer, uint32_t size, uint32_t* written) override;
  HRESULT NewStream() override;
  HRESULT GetProps(uint32_t count, const uint32_t* tags, vsapi::SPropValue** values) override;
  HRESULT SetProp(const vsapi::SPropValue& value) override;

  uint32_t size() const { return static_cast<uint32_t>(m_content.size()); }

 private:
  vsapi::IVirusScanItem* m_container;
  std::string m_name;
  std::string m_content;
  std::string m_written;
};

}  // namespace velmoran::storescan
