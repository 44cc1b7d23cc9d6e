#pragma once
// File-type recognition wrappers: attachment filters match both a file's own
// name and names made of its real type's extensions against an extension or
// name-pattern list, so that a program named like a document still matches
// a list that names program extensions.
//
// Call ftr_initialize once, then ftr_updateMagicDatabase with the type
// database beside the program (FtrDatabasePath), and ftr_terminate at the
// end. Objects that are not files are read through FTR_EXTERNAL_IF: an
// FtrStream registers one for its lifetime under a name of "*" and hex
// digits, which only names registered streams (a name from outside never
// becomes a pointer). Files are opened read-only and must be regular files.
// Texts are UTF-8; all calls are thread-safe.
#include <cstddef>
#include <cstdint>
#include <string>

namespace velmoran::scanclient {

constexpr const char* kTypeDatabaseName = "typemagic.def";
// Stem length kept when real extensions replace a name's own.
constexpr size_t kMaxStemLength = 245;

// What a caller implements over an attachment stream.
class FTR_EXTERNAL_IF {
 public:
  virtual ~FTR_EXTERNAL_IF() = default;
  virtual int32_t GetPosition(uint32_t* position) = 0;        // 0 or 14
  virtual int32_t Seek(int32_t offset, uint16_t origin) = 0;   // 0 start, 1 current, 2 end; 0 or 15
  virtual int32_t GetSize(uint32_t* size) = 0;                // 0 or 13
  virtual int32_t Read(void* buffer, uint32_t count, uint32_t* read) = 0;  // 0 or 7
};

// Makes a stream known to the recognition while this object lives.
class FtrStream {
 public:
  explicit FtrStream(FTR_EXTERNAL_IF* stream);
  ~FtrStream();
  FtrStream(const FtrStream&) = delete;
  FtrStream& operator=(const FtrStream&) = delete;
  const std::string& name() const { return m_name; }

 private:
  uint64_t m_key;
  std::string m_name;
};

bool ftr_initialize();
bool ftr_terminate();
bool ftr_updateMagicDatabase(const char* path);
// The type database next to the running program.
std::string FtrDatabasePath();

bool ftr_doesMatchExtList(const char* fileName, const char* extList, bool all);
bool ftr_doesMatchExtList_stream(const char* streamName, const char* fileName, const char* extList, bool all);
bool ftr_doesMatchExtListMem(const char* fileName, const void* data, size_t size, const char* extList, bool all);
bool ftr_doesMatchNameList(const char* fileName, const char* patternList, bool all);
bool ftr_doesMatchNameList_stream(const char* streamName, const char* fileName, const char* patternList, bool all,
                                  std::string* explanation);
bool ftr_doesMatchNameListMem(const char* fileName, const void* data, size_t size, const char* patternList, bool all);

// The name test with the real type's extensions (blank- or comma-separated;
// null when the type is not known).
bool MatchRealTypeAgainstList(const char* name, const char* list, bool all, const char* realExtensions);
bool MatchRealTypeAgainstPattern(const char* name, const char* patterns, bool all, const char* realExtensions);

}  // namespace velmoran::scanclient
