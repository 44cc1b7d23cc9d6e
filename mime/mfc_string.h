#pragma once
// CMfcString: the counted 8-bit byte string of the MIME library. Copies and
// substrings share one reference-counted buffer (atomic counts) until one of
// them is changed. The text may hold NUL bytes and is not terminated unless
// c_str() or an edit says so.
#include <atomic>
#include <cstdint>
#include <cstdio>

namespace velmoran::mime {

struct CMfcStringRep {
  uint32_t capacity = 0;
  char* data = nullptr;
  std::atomic<int32_t> count{0};
};

class CMfcString {
 public:
  static constexpr uint32_t npos = 0xFFFFFFFFu;

  CMfcString();
  CMfcString(const CMfcString& other);
  CMfcString(CMfcString&& other) noexcept;
  CMfcString(const CMfcString& other, uint32_t pos, uint32_t n = npos);
  CMfcString(const char* bytes, uint32_t n);
  CMfcString(const char* cstr);  // NOLINT: implicit like std::string
  CMfcString(uint32_t n, char c);
  // Takes ownership of an array allocated with new[].
  CMfcString(char* array, uint32_t capacity, uint32_t start, uint32_t length);
  static CMfcString FromNumber(long long v);
  static CMfcString FromUnsigned(unsigned long long v);
  virtual ~CMfcString();
  virtual void SelfCheck() const {}

  CMfcString& operator=(const CMfcString& other);
  CMfcString& operator=(CMfcString&& other) noexcept;
  CMfcString& operator=(const char* cstr);
  CMfcString& assign(const CMfcString& other);
  CMfcString& assign(const CMfcString& other, uint32_t pos, uint32_t n);
  CMfcString& assign(const char* bytes, uint32_t n);
  CMfcString& assign(const char* cstr);
  CMfcString& assign(uint32_t n, char c);

  CMfcString& append(const CMfcString& other);
  CMfcString& append(const CMfcString& other, uint32_t pos, uint32_t n);
  CMfcString& append(const char* bytes, uint32_t n);
  CMfcString& append(const char* cstr);
  CMfcString& append(uint32_t n, char c);
  CMfcString& operator+=(const CMfcString& other) { return append(other); }
  CMfcString& operator+=(const char* cstr) { return append(cstr); }
  CMfcString& operator+=(char c) { return append(1, c); }

  CMfcString& insert(uint32_t pos, const CMfcString& other);
  CMfcString& insert(uint32_t pos, const CMfcString& other, uint32_t pos2, uint32_t n);
  CMfcString& insert(uint32_t pos, const char* bytes, uint32_t n);
  CMfcString& insert(uint32_t pos, const char* cstr);
  CMfcString& insert(uint32_t pos, uint32_t n, char c);

  CMfcString& replace(uint32_t pos, uint32_t len1, const CMfcString& other);
  CMfcString& replace(uint32_t pos, uint32_t len1, const CMfcString& other, uint32_t pos2,
                      uint32_t len2);
  CMfcString& replace(uint32_t pos, uint32_t len1, const char* bytes, uint32_t len2);
  CMfcString& replace(uint32_t pos, uint32_t len1, const char* cstr);
  CMfcString& replace(uint32_t pos, uint32_t len1, uint32_t len2, char c);

  CMfcString& erase(uint32_t pos = 0, uint32_t n = npos);
  void resize(uint32_t n, char c);
  void resize(uint32_t n) { resize(n, '\0'); }
  void reserve(uint32_t n);
  void clear();
  void detach();
  void swap(CMfcString& other) noexcept;
  void ToLower();
  void ToUpper();
  void Trim();
  void TakeBuffer(char* array, uint32_t capacity, uint32_t start, uint32_t length);
  void ReleaseBuffer(char** array, uint32_t* capacity, uint32_t* start, uint32_t* length);
  void Copy(CMfcString& other) const;

  uint32_t length() const { return m_length; }
  uint32_t size() const { return m_length; }
  bool empty() const { return m_length == 0; }
  const char* data() const { return m_rep->data + m_start; }
  const char* c_str();
  char* at(uint32_t pos);
  const char* at(uint32_t pos) const;
  char& operator[](uint32_t pos) { return *at(pos); }
  char operator[](uint32_t pos) const { return *at(pos); }
  CMfcString substr(uint32_t pos = 0, uint32_t n = npos) const { return CMfcString(*this, pos, n); }
  uint32_t copy(char* array, uint32_t n, uint32_t pos = 0) const;
  uint32_t CopyTo(char* array, uint32_t arraySize, uint32_t offset) const;
  bool WriteTo(FILE* stream) const;
  bool WriteToFile(const char* path, const char* mode = nullptr) const;
  char* NewCharArray() const;
  void CopyToCString(char* array) const;
  void CopyToCString(char* array, uint32_t n) const;

  uint32_t find(const CMfcString& s, uint32_t pos = 0) const;
  uint32_t find(const char* bytes, uint32_t pos, uint32_t n) const;
  uint32_t find(const char* cstr, uint32_t pos = 0) const;
  uint32_t find(char c, uint32_t pos = 0) const;
  uint32_t rfind(const CMfcString& s, uint32_t pos = npos) const;
  uint32_t rfind(const char* bytes, uint32_t pos, uint32_t n) const;
  uint32_t rfind(const char* cstr, uint32_t pos = npos) const;
  uint32_t rfind(char c, uint32_t pos = npos) const;
  uint32_t find_first_of(const CMfcString& set, uint32_t pos = 0) const;
  uint32_t find_first_of(const char* set, uint32_t pos, uint32_t n) const;
  uint32_t find_first_of(const char* set, uint32_t pos = 0) const;
  uint32_t find_last_of(const CMfcString& set, uint32_t pos = npos) const;
  uint32_t find_last_of(const char* set, uint32_t pos, uint32_t n) const;
  uint32_t find_last_of(const char* set, uint32_t pos = npos) const;
  uint32_t find_first_not_of(const CMfcString& set, uint32_t pos = 0) const;
  uint32_t find_first_not_of(const char* set, uint32_t pos, uint32_t n) const;
  uint32_t find_first_not_of(const char* set, uint32_t pos = 0) const;
  uint32_t find_last_not_of(const CMfcString& set, uint32_t pos = npos) const;
  uint32_t find_last_not_of(const char* set, uint32_t pos, uint32_t n) const;
  uint32_t find_last_not_of(const char* set, uint32_t pos = npos) const;

  int compare(const CMfcString& other) const;
  int compare(uint32_t pos, uint32_t n, const CMfcString& other) const;
  int compare(uint32_t pos1, uint32_t len1, const CMfcString& other, uint32_t pos2,
              uint32_t len2) const;
  int compare(const char* cstr) const;
  int compare(uint32_t pos, uint32_t n, const char* cstr, uint32_t count) const;

  // Introspection of the shared storage (tests and the component tree).
  const CMfcStringRep* rep() const { return m_rep; }
  uint32_t start() const { return m_start; }
  bool IsShared() const;

  static uint32_t CapacityFor(uint32_t n);

 private:
  void Attach(CMfcStringRep* rep);
  void Detach();
  void SetEmpty();
  void ReplaceBytes(uint32_t pos, uint32_t len1, const char* src, uint32_t len2);
  void ReplaceFill(uint32_t pos, uint32_t len1, uint32_t len2, char c);
  void ReplaceCore(uint32_t pos, uint32_t len1, const char* src, uint32_t len2, bool fill,
                   char c);
  uint32_t SetSearch(const char* set, uint32_t n, uint32_t pos, bool forward, bool inSet) const;

  CMfcStringRep* m_rep;
  uint32_t m_start = 0;
  uint32_t m_length = 0;
};

bool operator==(const CMfcString& a, const CMfcString& b);
bool operator==(const CMfcString& a, const char* b);
bool operator==(const char* a, const CMfcString& b);
bool operator!=(const CMfcString& a, const CMfcString& b);
bool operator!=(const CMfcString& a, const char* b);
bool operator!=(const char* a, const CMfcString& b);
bool operator<(const CMfcString& a, const CMfcString& b);
bool operator<(const CMfcString& a, const char* b);
bool operator<(const char* a, const CMfcString& b);
bool operator>(const CMfcString& a, const CMfcString& b);
bool operator>(const CMfcString& a, const char* b);
bool operator>(const char* a, const CMfcString& b);
bool operator<=(const CMfcString& a, const CMfcString& b);
bool operator<=(const CMfcString& a, const char* b);
bool operator<=(const char* a, const CMfcString& b);
bool operator>=(const CMfcString& a, const CMfcString& b);
bool operator>=(const CMfcString& a, const char* b);
bool operator>=(const char* a, const CMfcString& b);

int Compare(const CMfcString& a, const CMfcString& b);
int Compare(const CMfcString& a, const char* b);
int Compare(const char* a, const CMfcString& b);
int Compare(const CMfcString& a, const CMfcString& b, uint32_t n);
int Compare(const CMfcString& a, const char* b, uint32_t n);
int Compare(const char* a, const CMfcString& b, uint32_t n);
int CompareNoCase(const CMfcString& a, const CMfcString& b);
int CompareNoCase(const CMfcString& a, const char* b);
int CompareNoCase(const char* a, const CMfcString& b);
int CompareNoCase(const CMfcString& a, const CMfcString& b, uint32_t n);
int CompareNoCase(const CMfcString& a, const char* b, uint32_t n);
int CompareNoCase(const char* a, const CMfcString& b, uint32_t n);
// True when both have the same length and all letters match ignoring case.
bool EqualsNoCase(const CMfcString& a, const char* b);
bool EqualsNoCase(const char* a, uint32_t n, const char* b);
bool EqualsNoCase(const CMfcString& a, const CMfcString& b);

CMfcString operator+(const CMfcString& a, const CMfcString& b);
CMfcString operator+(const CMfcString& a, const char* b);
CMfcString operator+(const char* a, const CMfcString& b);
CMfcString operator+(const CMfcString& a, char b);
CMfcString operator+(char a, const CMfcString& b);

}  // namespace velmoran::mime
