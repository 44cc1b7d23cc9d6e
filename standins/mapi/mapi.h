#pragma once
// The messaging library stand-in: its initialisation count, memory streams,
// and the text of a compressed RTF body.
//
// MAPIInitialize and MAPIUninitialize count the users; the text routine
// needs at least one (MAPI_E_NOT_INITIALIZED otherwise). The text of a
// compressed RTF stream is read with the codec of mime/rtf_compressed.h and
// rendered as UTF-16:
//   - a body marked \fromhtml is de-encapsulated (\*\htmltag groups kept,
//     \htmlrtf parts skipped) and its HTML turned into visible text;
//   - a body marked \fromtext is taken as its text;
//   - other RTF: \par and \line end lines, \tab is a tab, \'hh is a byte in
//     the \ansicpg code page, \uN is a character followed by \ucN fallback
//     characters, \bin skips its count of bytes, the \fonttbl, \colortbl,
//     \stylesheet, \info and \* destinations are skipped; group depth and
//     text size are bounded.
// Streams are in memory, reference counted, one thread at a time.
#include <cstdint>

#include "platform/com/unknown.h"
#include "platform/types.h"

constexpr HRESULT MAPI_E_NOT_INITIALIZED = MakeHr(0x80040605u);
constexpr HRESULT MAPI_E_INVALID_PARAMETER = E_INVALIDARG;

// Seek origins.
constexpr DWORD STREAM_SEEK_SET = 0;
constexpr DWORD STREAM_SEEK_CUR = 1;
constexpr DWORD STREAM_SEEK_END = 2;

class IStream : public plat::com::IUnknown {
 public:
  virtual HRESULT Read(void* buffer, ULONG size, ULONG* read) = 0;
  virtual HRESULT Write(const void* buffer, ULONG size, ULONG* written) = 0;
  virtual HRESULT Seek(int64_t move, DWORD origin, uint64_t* position) = 0;
  virtual HRESULT SetSize(uint64_t size) = 0;
  virtual HRESULT Commit(DWORD flags) = 0;

 protected:
  ~IStream() = default;
};

// An empty memory stream; `memory` must be null.
HRESULT CreateStreamOnHGlobal(void* memory, BOOL deleteOnRelease, IStream** stream);

HRESULT MAPIInitialize(void* init);
void MAPIUninitialize();

// A new stream holding the text of the compressed RTF in `compressed` (read
// from its current position to its end) in `codePage` (1200: UTF-16LE).
// `info` is an optional record of 120 bytes that is left zeroed.
HRESULT HrTextFromCompressedRTFStreamEx(IStream* compressed, IStream** text, void* info, ULONG codePage,
                                        ULONG reserved1, ULONG reserved2);

namespace mapi::test {
// Makes the next MAPIInitialize calls fail with `hr` (0: succeed again).
void FailInitialize(HRESULT hr);
// How often the library was really initialised and uninitialised (count
// going 0 → 1 and 1 → 0) since the process started.
uint32_t Initialisations();
uint32_t Uninitialisations();
}  // namespace mapi::test
