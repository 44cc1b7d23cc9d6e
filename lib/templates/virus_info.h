#pragma once
// Virus-information attachments: the text that a scanner leaves in place of
// a removed attachment (written by the quarantine client's warning builder,
// lib/templates/warning_message.h), read back so that a later
// pass treats it as the record of an earlier finding.
//
// Format of the text (UTF-8, lines ended by CR LF): the expanded template,
// then the lines "OriginalFileName=", "OriginalFileSize=" (decimal),
// "Type=" (optional), "Message=" (or "VirusInfo="), "Server=",
// "QuarantineID=" (or "Quarantined="), "Creator=" (decimal), all within the
// last 10 lines before the last line "CheckSum=" + the CRC-32 of every byte
// before that key (foundation/text/crc32.h from 0), in decimal; only its low
// 32 bits are compared, so a negative reading of the same value passes.
// "CheckSum=" must start at most 25 bytes before the text's last byte.
//
// Inside a TNEF message the text can come wrapped in an OLE package: a
// compound file (standins/mapi/ole.h) whose stream "\1Ole10Native" holds,
// little-endian: total size (4), flags (2), the zero-terminated label (the
// expected attachment name, compared without regard to ASCII case), the
// source path (zero-terminated), 8 skipped bytes, the temporary path
// (zero-terminated), the data length (4) and the data (the text).
//
// At most kVirInfoReadLimit bytes of an attachment, plain or packaged, are
// examined. The attachment bytes are put into an ADO memory stream
// (standins/exchange/store/ado_stream.h) and shown to the OLE reader through
// FILockBytes, which holds one reference on that stream and counts its own
// references on it.
//
// Ownership: per-call objects on the calling thread; nothing is shared.
// Nothing is thrown: the stream operations run under NvGuardedCall
// (foundation/crash) and answer E_FAIL when it catches something.
#include <cstdint>
#include <string>
#include <string_view>

#include "standins/exchange/store/ado_stream.h"
#include "standins/mapi/ole.h"

namespace velmoran::templates {

// Bytes of an attachment that are examined; buffers hold one more for a
// terminating zero.
inline constexpr uint32_t kVirInfoReadLimit = 8703;
// The checksum key must start at most this many bytes before the last byte.
inline constexpr uint32_t kVirInfoChecksumWindow = 25;
// Texts of at most this many bytes are refused.
inline constexpr uint32_t kVirInfoShortestText = 16;
// The key lines lie within this many lines before the checksum line.
inline constexpr int kVirInfoKeyLines = 10;
// Bytes of the expected name that are compared with a package's label.
inline constexpr size_t kOleLabelMaxBytes = 514;
// A package stream of at most this many bytes holds no file.
inline constexpr uint32_t kOle10NativeShortest = 32;

// What a virus-information text says, UTF-8 (invalid sequences become
// U+FFFD).
struct VirInfoValues {
  std::string fileName;
  std::string message;
  std::string type;  // empty when the text has no "Type=" line
  std::string server;
  std::string quarantineId;
  int64_t fileSize = 0;
  int32_t creator = 0;
};

// ILockBytes over a binary ADO stream. Reference counting is the stream's:
// AddRef and Release forward to it. Offsets and sizes of 4 GB or more, and
// every call but the lock calls without a stream, fail with E_FAIL.
class FILockBytes final : public ILockBytes {
 public:
  // Takes a reference on the stream (null: no stream) and makes it binary.
  explicit FILockBytes(exchange::ado::Stream* stream);
  ~FILockBytes();
  FILockBytes(const FILockBytes&) = delete;
  FILockBytes& operator=(const FILockBytes&) = delete;

  // IID_ILockBytes: this object; any other interface: the stream's answer.
  HRESULT QueryInterface(const plat::com::IID& iid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT ReadAt(uint64_t offset, void* buffer, ULONG size, ULONG* read) override;
  HRESULT WriteAt(uint64_t offset, const void* buffer, ULONG size, ULONG* written) override;
  HRESULT Flush() override;
  HRESULT SetSize(uint64_t size) override;
  HRESULT LockRegion(uint64_t offset, uint64_t size, DWORD type) override;
  HRESULT UnlockRegion(uint64_t offset, uint64_t size, DWORD type) override;
  // A zeroed record without a name: STGTY_LOCKBYTES, the stream's size,
  // mode exclusive read-write.
  HRESULT Stat(STATSTG* stat, DWORD flags) override;

 private:
  exchange::ado::Stream* m_stm = nullptr;
};

// A new memory stream, open, binary and read-write.
HRESULT InitializeNewStream(plat::com::ComPtr<exchange::ado::Stream>* stream);
// Writes `length` bytes at `position`; `written` gets the length on success.
HRESULT write_bin_stream(exchange::ado::Stream* stream, uint32_t position, const void* bytes, ULONG length,
                         ULONG* written);
// Reads up to `length` bytes from `position` into `buffer`; `read` gets how
// many (0 at the end of the stream).
HRESULT read_bin_stream(exchange::ado::Stream* stream, uint32_t position, void* buffer, ULONG length, ULONG* read);

// Recognises the attachment bytes as a virus-information text, plain or in
// an OLE package labelled `expectedName`; on success `values` holds what it
// says and its checksum is added to `checksum`.
bool ExamineVirInfoBuffer(std::string_view expectedName, const void* bytes, uint32_t length, VirInfoValues& values,
                          uint32_t& checksum);
// The same over a stream holding the attachment.
bool ExamineVirInfoContent(std::string_view expectedName, exchange::ado::Stream* stream, VirInfoValues& values,
                           uint32_t& checksum);

// Finds the file inside a package stream's bytes (`size` counts the
// terminating byte, which is overwritten with zero). On success `data` and
// `size` describe the file, which ends before the last byte; every step
// stays inside the bytes given.
bool Find_Ole10Native_Data(std::string_view expectedName, uint8_t*& data, uint32_t& size);

// Checks and reads a virus-information text of `size` bytes. The text is
// changed: its last byte (the final line feed) and every CR from the file
// name's value on become zero bytes.
bool CheckVirInfoChecksum(char* text, uint32_t size, VirInfoValues& values, uint32_t& checksum);

}  // namespace velmoran::templates
