#pragma once
// File-type recognition: the real type of a named object (a file, or a
// stream the caller opens through its callbacks) or of bytes in memory,
// backed by libmagic with a database of the project's own ("typemagic.def",
// libmagic's text format) that the caller loads by path.
//
// Records: FTR_CALLBACKS is packed (a 16-bit size, then 13 pointer-sized
// slots: 106 bytes here); the library reads objects only through it and
// allocates its read buffer with its allocator. FTR_RESULT is 1026 bytes:
// two unused bytes, the real type's extensions (blank-separated, NUL-ended,
// 256 bytes), its name (the MIME type, 512 bytes) and its description (256
// bytes). Texts are cut to fit with their NUL.
//
// Databases: a new database is checked by loading it into a scratch
// instance; it replaces the one in use only when it loaded whole. Until a
// database has been loaded nothing is recognised. Recognition reads at most
// the first kHeadBytes of an object. All calls are thread-safe; one lock
// serialises libmagic.
#include <cstddef>
#include <cstdint>

namespace velmoran::typerec {

using FtrOpen = int32_t (*)(const char* name, int32_t flags, void** handle);   // 0 or 6
using FtrClose = int32_t (*)(void* handle);                                      // 0
using FtrRead = int32_t (*)(void* handle, void* buffer, uint32_t count, uint32_t* read);  // 0 or 7
using FtrGetSize = int32_t (*)(void* handle, uint32_t* size);                   // 0 or 13
using FtrGetPosition = int32_t (*)(void* handle, uint32_t* position);           // 0 or 14
using FtrSeek = int32_t (*)(void* handle, int32_t offset, uint16_t origin);     // 0 or 15
using FtrAllocate = void* (*)(size_t size);
using FtrRelease = void (*)(void* block);

#pragma pack(push, 1)
struct FTR_CALLBACKS {
  uint16_t size;
  FtrOpen open;
  FtrClose close;
  FtrRead read;
  FtrGetSize getSize;
  FtrGetPosition getPosition;
  FtrSeek seek;
  FtrAllocate allocate;
  FtrRelease release;
  void* reserved[5];
};
struct FTR_RESULT {
  uint8_t unused[2];
  char extensions[256];
  char name[512];
  char description[256];
};
#pragma pack(pop)
static_assert(sizeof(FTR_CALLBACKS) == 2 + 13 * sizeof(void*));
static_assert(sizeof(FTR_RESULT) == 1026);

// Callback errors.
constexpr int32_t FTR_E_OPEN = 6;
constexpr int32_t FTR_E_READ = 7;
constexpr int32_t FTR_E_SIZE = 13;
constexpr int32_t FTR_E_POSITION = 14;
constexpr int32_t FTR_E_SEEK = 15;
// Library results.
constexpr int32_t FTR_OK = 0;
constexpr int32_t FTR_E_NOT_RECOGNIZED = 2;
constexpr int32_t FTR_E_NOT_INITIALIZED = 3;
constexpr int32_t FTR_E_INVALID_DATABASE = 4;
constexpr int32_t FTR_E_NO_DATABASE = 5;  // a load failed and no database is in use
constexpr int32_t FTR_E_PARAMETER = 9;
constexpr int32_t FTR_E_DATABASE_MISSING = 8;

// Bytes of an object that recognition reads.
constexpr uint32_t kHeadBytes = 65536;
// Largest database file accepted.
constexpr uint64_t kMaxDatabaseBytes = 8u << 20;

int32_t typerecInitialize(const FTR_CALLBACKS* callbacks);
int32_t typerecTerminate();
// 0 usable; 8 the file does not exist; 4 it does not load.
int32_t typerecCheckDatabase(const char* path);
// 0 loaded; 5 it failed and no database is in use; 4 it failed and the
// previous one stays.
int32_t typerecLoadDatabase(const char* path);
// 0 when recognised (the record filled), 2 when not, another value when the
// object could not be read.
int32_t typerecRecognize(const char* name, FTR_RESULT* result);
int32_t typerecRecognizeMemory(const void* data, size_t size, const char* name, FTR_RESULT* result);

}  // namespace velmoran::typerec
