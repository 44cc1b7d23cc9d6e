#pragma once
// Shared pieces of the report tests: a machine root with the English texts
// registered, and the two checks every written report passes: xmllint's
// validation against the XHTML 1.0 Transitional DTD (offline) and an
// in-process libxml2 parse.
#include <libxml/parser.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "foundation/policy/product_oids.h"
#include "foundation/text/lang.h"
#include "ondemand/report/xhtml_builder.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_root.h"

namespace velmoran::ods::test {

inline ::testing::AssertionResult ValidXhtml(const std::filesystem::path& file) {
  if (!std::filesystem::exists(XMLLINT_BINARY) || !std::filesystem::exists(XHTML_DTD))
    return ::testing::AssertionFailure() << "xmllint or the XHTML DTD is missing";
  std::string out;
  const int rc = velmoran::test::RunProgram(
      {XMLLINT_BINARY, "--noout", "--nonet", "--dtdvalid", XHTML_DTD, file.string()}, file.parent_path(), &out);
  if (rc != 0) return ::testing::AssertionFailure() << "xmllint " << rc << ": " << out.substr(0, 2000);
  xmlDocPtr doc = xmlReadFile(file.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return ::testing::AssertionFailure() << "libxml2 cannot parse " << file;
  xmlFreeDoc(doc);
  return ::testing::AssertionSuccess();
}

// Writes a document with `body` into `file`; what the builder threw, as text.
inline std::string WriteWith(const std::filesystem::path& file, const std::function<void(XHTMLBuilder&)>& body) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot open";
  std::string error;
  try {
    XHTMLBuilder b(fd);
    body(b);
    b.Close();
  } catch (const std::exception& e) {
    error = e.what();
  }
  ::close(fd);
  return error;
}

// A machine root of the test with the product's English texts and OID
// names registered.
class LanguageRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(initLangSupport());
    ASSERT_TRUE(setUserLanguage(velmoran::oid::kProductArea, "eng"));
    ASSERT_TRUE(loadOIDNamesTable());
  }
  void TearDown() override { termLangSupport(); }
  velmoran::test::TempRoot m_root;
};

}  // namespace velmoran::ods::test
