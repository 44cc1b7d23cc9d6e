#pragma once
// The ADO Stream object as a memory stream: the bytes of one attachment that
// the quarantine client writes to a work file and that the virus-information
// reader presents to OLE as lock bytes.
//
// A stream is created closed and opened with no source; until then every
// call gives ADO_E_OBJECT_CLOSED. It is empty at position 0, of type
// adTypeText. The type can be changed only at position 0
// (ADO_E_ILLEGAL_OPERATION elsewhere); it decides how the bytes are read and
// written: Read and Write on a binary stream, ReadText on a text stream, each
// of them failing with ADO_E_ILLEGAL_OPERATION on the other type.
//
// Position and Size count bytes. Read and Write start at the position and
// move it past what they read or wrote; Write overwrites and extends.
// Setting the position past the end grows the stream with zero bytes, and
// SetEOS cuts it at the position. A stream holds at most kMaxStreamSize
// bytes, the most a LONG position can name: growing it further gives
// E_OUTOFMEMORY and leaves it unchanged.
//
// A text stream's bytes are in ADO's default charset "Unicode", UTF-16LE;
// ReadText hands them out as UTF-8 (an unpaired surrogate becomes U+FFFD, an
// odd last byte is left out), counting characters in UTF-16 units and never
// splitting a surrogate pair; WriteText writes UTF-8 text as UTF-16LE.
//
// A stream handed out by a message part (standins/exchange/cdo/cdo.h) has a
// flush sink: Flush gives it the stream's bytes and type, and its answer is
// Flush's.
//
// Ownership: a COM object created with one reference and destroyed by the
// Release that brings its count to zero; counting is thread-safe, every
// other call is made by one thread at a time.
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/com/unknown.h"
#include "platform/types.h"
#include "standins/exchange/store/ado.h"
#include "standins/exchange/variant.h"

namespace velmoran::exchange::ado {

enum StreamTypeEnum : LONG {
  adTypeBinary = 1,
  adTypeText = 2,
};

constexpr LONG adModeUnknown = 0;
constexpr LONG adOpenStreamFromRecord = 4;
constexpr LONG adReadAll = -1;

// An argument out of range or of the wrong kind.
constexpr HRESULT ADO_E_INVALID_ARGUMENT = MakeHr(0x800A0BB9u);
// A call the stream's type or position does not allow.
constexpr HRESULT ADO_E_ILLEGAL_OPERATION = MakeHr(0x800A0C93u);

constexpr LONG kMaxStreamSize = std::numeric_limits<LONG>::max();
constexpr size_t kMaxRecordStreamBytes = 256u << 20;

class Stream final : public plat::com::IUnknown {
 public:
  // A new closed stream, or E_OUTOFMEMORY.
  static HRESULT Create(plat::com::ComPtr<Stream>* out);

  // IUnknown: answers IID_IUnknown only.
  HRESULT QueryInterface(const plat::com::IID& iid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // Opens the stream on memory, with no source; `mode` is adModeReadWrite or
  // adModeUnknown (a memory stream is always readable and writable).
  HRESULT Open(LONG mode);
  // Opens the stream on the content of the item a Record is open on
  // (adOpenStreamFromRecord): the item's bytes at position 0; Flush then
  // replaces the item's content with the stream's bytes (the Record must
  // be read-write and stay open). At most kMaxRecordStreamBytes.
  HRESULT OpenOnRecord(const Record& record, LONG mode);

  HRESULT get_Type(LONG& type) const;
  HRESULT put_Type(LONG type);
  HRESULT get_Position(LONG& position) const;
  HRESULT put_Position(LONG position);
  HRESULT get_Size(LONG& size) const;

  // Up to `count` bytes (adReadAll: all that are left) from the position on,
  // as a one-dimensional byte array; null at the end of the stream.
  HRESULT Read(LONG count, Variant& data);
  // Writes a one-dimensional byte array (Variant::FromBytes) at the position.
  HRESULT Write(const Variant& data);
  // Up to `count` characters from the position on (adReadAll: to the end).
  HRESULT ReadText(LONG count, std::string& text);
  // Writes UTF-8 text at the position (text streams only).
  HRESULT WriteText(const std::string& text);
  // Makes the position the end of the stream.
  HRESULT SetEOS();
  // Copies `count` bytes (adReadAll: all that are left) from the position
  // on to `dest` at its position, moving both; the streams' types must match.
  HRESULT CopyTo(Stream* dest, LONG count);
  // Nothing is buffered: succeeds on an open stream, or gives the sink's
  // answer.
  HRESULT Flush();

  using FlushSink = std::function<HRESULT(const std::vector<uint8_t>& bytes, LONG type)>;
  void SetFlushSink(FlushSink sink) { m_sink = std::move(sink); }
  const std::vector<uint8_t>& Bytes() const { return m_bytes; }

 private:
  Stream() = default;
  ~Stream() = default;

  // Grows the bytes to `size` with zero bytes when they are shorter.
  HRESULT GrowTo(size_t size);

  std::atomic<ULONG> m_refs{1};
  bool m_open = false;
  LONG m_type = adTypeText;
  size_t m_position = 0;
  std::vector<uint8_t> m_bytes;
  FlushSink m_sink;
};

}  // namespace velmoran::exchange::ado
