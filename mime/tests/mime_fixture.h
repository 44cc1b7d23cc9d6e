#pragma once
// Common fixture of the MIME tests: a fresh machine root per test.
#include <gtest/gtest.h>

#include <string>

#include "mime/mfc_string.h"
#include "tests/support/temp_root.h"

namespace velmoran::mime::testing {

class MimeTest : public ::testing::Test {
 protected:
  velmoran::test::TempRoot m_root;
};

inline std::string S(const CMfcString& s) { return std::string(s.data(), s.length()); }

}  // namespace velmoran::mime::testing
