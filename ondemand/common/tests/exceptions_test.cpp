#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "foundation/crash/crash_handler.h"
#include "ondemand/common/nvcl_exceptions.h"

namespace NVCL {
namespace {

constexpr char kTypeLine[] = "Exception of type (NVCL::NVException) is thrown.\n";

std::string Lines(const std::string& text, size_t* count) {
  *count = 1;
  for (char c : text) *count += c == '\n';
  return text;
}

TEST(NVException, TextsHaveTheTypeLineTheCodeAndTheContext) {
  try {
    ThrowNVException("malloc(%d) failed", 64);
    FAIL();
  } catch (const NVException& e) {
    EXPECT_EQ(e.Code(), E_FAIL);
    size_t lines = 0;
    const std::string text = Lines(e.GetText(true), &lines);
    EXPECT_EQ(lines, 3u) << text;
    EXPECT_EQ(text.rfind(std::string(kTypeLine) + "System Error Occured 0x80004005: ", 0), 0u) << text;
    EXPECT_NE(text.find("\nContext: malloc(64) failed"), std::string::npos);
    EXPECT_EQ(e.GetText(false).find('\n'), std::string::npos);
    EXPECT_STREQ(e.what(), text.c_str());
  }
  try {
    ThrowIfFailed(MakeHr(0x80070005u), nullptr);
    FAIL();
  } catch (const COMException& e) {
    EXPECT_EQ(e.GetText(true).rfind(std::string(kTypeLine) + "COM Error Occured 0x80070005: ", 0), 0u);
  }
  EXPECT_EQ(ThrowIfFailed(0), 0);
  EXPECT_EQ(ThrowIfFailed(1, "never %s", "used"), 1);

  const NVException fromNumber(5);
  EXPECT_EQ(fromNumber.Code(), MakeHr(0x80070005u));
  EXPECT_NE(fromNumber.GetText(true).find("System Error Occured 0x5: "), std::string::npos);
  const ErrorInfo info{"Disk full", "ADODB.Stream"};
  EXPECT_EQ(NVException(E_FAIL, &info).GetText(true),
            std::string(kTypeLine) + "Error: Disk full\nCode: 0x80004005;\nSource: ADODB.Stream");
}

TEST(NVException, CurrentExceptionConvertsWhateverWasThrown) {
  struct Case {
    std::function<void()> raise;
    HRESULT code;
    std::string tail;
  };
  const Case cases[] = {
      {[] { throw NVException::FormatCode(MakeHr(0x80070057u), "bad %s", "argument"); }, MakeHr(0x80070057u), "bad argument"},
      {[] { throw COMException(E_FAIL, nullptr); }, E_FAIL, ""},
      {[] { throw std::runtime_error("100% broken"); }, E_FAIL, "100% broken"},
      {[] { throw "text"; }, E_FAIL, "C++ string exception: text"},
      {[] { throw std::u16string(u"wide"); }, E_FAIL, "C++ wide string exception: wide"},
      {[] { throw 42; }, E_FAIL, "Unknown C++ error occured"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<NVException> e;
    try {
      c.raise();
    } catch (...) {
      e = CurrentException();
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code(), c.code);
    const std::string& text = e->GetText(true);
    EXPECT_EQ(text.rfind(kTypeLine, 0), 0u);
    EXPECT_EQ(text.substr(text.size() - c.tail.size()), c.tail);
  }
  // A COMException stays one through the conversion.
  try {
    throw COMException(E_FAIL, nullptr);
  } catch (...) {
    EXPECT_NE(dynamic_cast<COMException*>(CurrentException().get()), nullptr);
  }
}

TEST(NVException, TheDestructorLogKeepsTheLatestLine) {
  LogDestructorException("destructor", "CReport", "first");
  LogDestructorException("destructor", nullptr, "second\nline");
  std::ifstream log(DestructorLogPath());
  const std::string content((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "destructor : second\nline\n");
  std::filesystem::remove(DestructorLogPath());
}

}  // namespace
}  // namespace NVCL
