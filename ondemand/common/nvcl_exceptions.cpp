#include "ondemand/common/nvcl_exceptions.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "foundation/crash/crash_handler.h"
#include "foundation/text/errortext.h"
#include "foundation/trace/trace.h"
#include "ondemand/common/text_format.h"
#include "platform/com/inproc.h"
#include "platform/paths.h"

namespace NVCL {

namespace {

// The system's text of a code, trailing line ends removed; empty when none.
std::string SystemText(int32_t code) {
  char buffer[512] = {};
  NvFormatErrorText(NV_FACILITY_SYSTEM, code, buffer, sizeof buffer);
  std::string text = buffer;
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

std::string TypeLine() {
  const char* mangled = typeid(NVException).name();
  int status = 0;
  char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string line =
      velmoran::ods::Format("Exception of type (%s) is thrown.\n", status == 0 && plain ? plain : mangled);
  std::free(plain);
  return line;
}

std::mutex g_translatorLock;
std::vector<ExceptionTranslator> g_translators;

}  // namespace

NVException::NVException(TypeLineOnly, HRESULT code) : m_text(TypeLine()), m_code(code) {}

NVException::NVException(int32_t systemError)
    : NVException(TypeLineOnly{}, systemError <= 0 ? systemError
                                                   : MakeHr((static_cast<uint32_t>(systemError) & 0xFFFFu) |
                                                            0x80070000u)) {
  const std::string text = SystemText(systemError);
  m_text +=
      text.empty()
          ? velmoran::ods::Format("Unknown System Error Occured: 0x%x", static_cast<unsigned>(systemError))
          : velmoran::ods::Format("System Error Occured 0x%x: %s", static_cast<unsigned>(systemError), text.c_str());
}

NVException::NVException(HRESULT code, const std::string& text) : NVException(TypeLineOnly{}, code) { m_text += text; }

NVException::NVException(HRESULT code, const ErrorInfo* info) : NVException(TypeLineOnly{}, code) {
  AppendComText(code, info);
}

NVException::NVException(const NVException& other) : std::exception(other), m_text(other.m_text), m_code(other.m_code) {}

NVException NVException::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  NVException e(TypeLineOnly{}, E_FAIL);
  e.m_text += velmoran::ods::FormatV(format, args);
  va_end(args);
  return e;
}

NVException NVException::FormatCode(HRESULT code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  NVException e(TypeLineOnly{}, code);
  e.m_text += velmoran::ods::FormatV(format, args);
  va_end(args);
  return e;
}

void NVException::AppendComText(HRESULT code, const ErrorInfo* info) {
  const auto hex = static_cast<unsigned>(code);
  if (info != nullptr && !info->description.empty()) {
    m_text += velmoran::ods::Format("Error: %s\nCode: 0x%x;\nSource: %s", info->description.c_str(), hex,
                                    info->source.c_str());
    return;
  }
  const std::string text = SystemText(code);
  m_text += text.empty() ? velmoran::ods::Format("Unknown COM Error Occured 0x%x", hex)
                         : velmoran::ods::Format("COM Error Occured 0x%x: %s", hex, text.c_str());
}

const char* NVException::what() const noexcept {
  if (m_ansi.empty()) m_ansi = m_text;
  return m_ansi.c_str();
}

const std::string& NVException::GetText(bool multiLine) const {
  if (multiLine) return m_text;
  if (m_singleLine.empty()) {
    m_singleLine = m_text;
    for (char& c : m_singleLine)
      if (c == '\r' || c == '\n') c = ' ';
  }
  return m_singleLine;
}

void NVException::AddContextV(const char* format, va_list args) {
  m_text += "\nContext: " + velmoran::ods::FormatV(format, args);
  m_singleLine.clear();
  m_ansi.clear();
}

void NVException::AddContext(const char* format, ...) {
  va_list args;
  va_start(args, format);
  AddContextV(format, args);
  va_end(args);
}

void NVException::Trace() const { NVTRACE("", TRACE_ERROR, 1, "%s\n", GetText(false).c_str()); }

COMException::COMException(HRESULT code, const ErrorInfo* info) : NVException(TypeLineOnly{}, code) {
  AppendComText(code, info);
}

void ThrowNVException(const char* format, ...) {
  NVException e(static_cast<int32_t>(E_FAIL));
  va_list args;
  va_start(args, format);
  e.AddContextV(format, args);
  va_end(args);
  e.Trace();
  throw NVException(e);
}

namespace {
__attribute__((format(printf, 3, 0))) HRESULT ThrowIfFailedV(HRESULT code, const ErrorInfo* info, const char* format, va_list args) {
  if (code >= 0) return code;
  COMException e(code, info);
  if (format != nullptr) e.AddContextV(format, args);
  e.Trace();
  throw COMException(e);
}
}  // namespace

HRESULT ThrowIfFailed(HRESULT code, const ErrorInfo* info, const char* format, ...) {
  va_list args;
  va_start(args, format);
  struct End {
    va_list& a;
    ~End() { va_end(a); }
  } end{args};
  return ThrowIfFailedV(code, info, format, args);
}

HRESULT ThrowIfFailed(HRESULT code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  struct End {
    va_list& a;
    ~End() { va_end(a); }
  } end{args};
  return ThrowIfFailedV(code, nullptr, format, args);
}

void ThrowCreateInstanceError(HRESULT code, const char* className) {
  char buffer[512] = {};
  NvFormatErrorText(NV_FACILITY_SYSTEM, code, buffer, sizeof buffer);
  // This text keeps its line end.
  const std::string text = buffer[0] != '\0' ? std::string(buffer) + "\n" : std::string("Unknown error");
  NVException e = NVException::FormatCode(code, "Error 0x%x while instancing of CoClass '%s': %s",
                                          static_cast<unsigned>(code), className != nullptr ? className : "",
                                          text.c_str());
  e.Trace();
  throw NVException(e);
}

void* CreateInstance(const std::string& progId, const plat::com::IID& iid) {
  plat::com::CLSID clsid;
  HRESULT hr = plat::com::CLSIDFromProgID(progId, clsid);
  void* out = nullptr;
  if (hr >= 0) hr = plat::com::CoCreateInprocInstance(clsid, iid, &out);
  if (hr < 0 || out == nullptr) ThrowCreateInstanceError(hr < 0 ? hr : E_NOINTERFACE, progId.c_str());
  return out;
}

void RegisterTranslator(ExceptionTranslator translator) {
  std::lock_guard<std::mutex> guard(g_translatorLock);
  g_translators.push_back(std::move(translator));
}

std::unique_ptr<NVException> CurrentException() {
  try {
    throw;
  } catch (const NVException& e) {
    return std::unique_ptr<NVException>(e.Clone());
  } catch (const SE_Exception& e) {
    return std::make_unique<NVException>(NVException::Format("%s", e.getDescription().c_str()));
  } catch (const std::exception& e) {
    return std::make_unique<NVException>(NVException::Format("%s", e.what()));
  } catch (const char* text) {
    return std::make_unique<NVException>(NVException::Format("C++ string exception: %s", text ? text : ""));
  } catch (const std::string& text) {
    return std::make_unique<NVException>(NVException::Format("C++ string exception: %s", text.c_str()));
  } catch (const std::u16string& text) {
    std::string narrow;
    for (char16_t c : text) narrow += c < 0x80 ? static_cast<char>(c) : '?';
    return std::make_unique<NVException>(NVException::Format("C++ wide string exception: %s", narrow.c_str()));
  } catch (...) {
    std::lock_guard<std::mutex> guard(g_translatorLock);
    for (const ExceptionTranslator& translate : g_translators) {
      std::unique_ptr<NVException> made;
      try {
        made = translate();
      } catch (...) {
      }
      if (made) return made;
    }
    return std::make_unique<NVException>(NVException::Format("Unknown C++ error occured"));
  }
}

std::string DestructorLogPath() {
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  return std::string(self, n > 0 ? static_cast<size_t>(n) : 0) + "-destructor_log.log";
}

void LogDestructorException(const char* kind, const char* className, const std::string& text) {
  std::ofstream log(DestructorLogPath(), std::ios::trunc);
  if (!log) return;
  log << (kind ? kind : "") << ' ' << (className ? className : "") << ": " << text << "\n";
}

}  // namespace NVCL
