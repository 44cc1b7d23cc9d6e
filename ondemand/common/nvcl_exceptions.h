#pragma once
// The class library's exceptions of the on-demand scanner (namespace NVCL):
// NVException carries a readable text (a type line, the error code with its
// system or COM description, optional context lines) and an HRESULT code;
// COMException is the same for failed COM calls. The COM-heavy code (store
// access, the report writer, localised texts) throws them through the throw
// helpers and catches them at its thread or operation boundary, where
// CurrentException turns whatever was thrown into an NVException.
//
// Texts are UTF-8. GetText(false) and what() are caches made on first use;
// an exception object is used by one thread at a time. The translator list
// of CurrentException is guarded by the library's own lock.
// LogDestructorException writes "<executable>-destructor_log.log" (only the
// latest line is kept; not locked between threads or processes).
#include <cstdarg>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "platform/com/guid.h"
#include "platform/types.h"

namespace NVCL {

// The error information a failed COM call leaves (description and source).
struct ErrorInfo {
  std::string description;
  std::string source;
};

class NVException : public virtual std::exception {
 public:
  // From a system error number: 0 or negative stays the code, anything else
  // becomes (n & 0xFFFF) | 0x80070000; the text shows the number as given.
  explicit NVException(int32_t systemError);
  // A code and a text (FormatCode formats one).
  NVException(HRESULT code, const std::string& text);
  // A code and the COM text of the error information (may be null).
  NVException(HRESULT code, const ErrorInfo* info);
  NVException(const NVException& other);
  NVException& operator=(const NVException&) = delete;
  ~NVException() override = default;

  // E_FAIL, or the code, and a printf text.
  static NVException Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static NVException FormatCode(HRESULT code, const char* format, ...) __attribute__((format(printf, 2, 3)));

  virtual NVException* Clone() const { return new NVException(*this); }
  const char* what() const noexcept override;

  // multiLine: the text as built; otherwise one line, line breaks as blanks.
  const std::string& GetText(bool multiLine) const;
  HRESULT Code() const { return m_code; }
  void AddContext(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void AddContextV(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
  // Traces the one-line text as an error.
  void Trace() const;

 protected:
  struct TypeLineOnly {};
  NVException(TypeLineOnly, HRESULT code);
  void AppendComText(HRESULT code, const ErrorInfo* info);

  std::string m_text;
  mutable std::string m_singleLine;
  mutable std::string m_ansi;
  HRESULT m_code;
};

class COMException : public NVException {
 public:
  // The error information of the call; null when the object gave none.
  COMException(HRESULT code, const ErrorInfo* info);
  COMException(const COMException& other) = default;
  NVException* Clone() const override { return new COMException(*this); }
};

// Throws an NVException of E_FAIL with the formatted text as context.
[[noreturn]] void ThrowNVException(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A negative code throws a COMException (with the context when `format` is
// not null); otherwise returns the code.
HRESULT ThrowIfFailed(HRESULT code, const ErrorInfo* info, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
HRESULT ThrowIfFailed(HRESULT code, const char* format = nullptr, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void ThrowCreateInstanceError(HRESULT code, const char* className);
// A new in-process object of the class a ProgID names, answering `iid`;
// throws through ThrowCreateInstanceError on any failure.
void* CreateInstance(const std::string& progId, const plat::com::IID& iid);

// A translator of other thrown objects: inside a catch-all handler it
// rethrows and returns the NVException it makes, or null when it knows none.
using ExceptionTranslator = std::function<std::unique_ptr<NVException>()>;
void RegisterTranslator(ExceptionTranslator translator);
// Called inside a catch-all handler: the exception being handled as a new
// NVException (never null).
std::unique_ptr<NVException> CurrentException();

// Writes "<kind> <className>: <text>\n" to the destructor log, replacing it.
void LogDestructorException(const char* kind, const char* className, const std::string& text);
// The destructor log's path.
std::string DestructorLogPath();

}  // namespace NVCL
