#include "foundation/text/errortext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct FormatCase {
  int facility;
  uint32_t code;
  const char* expect;  // null: the result is null
};

std::string Format(int facility, uint32_t code, size_t size = 256) {
  char buf[512];
  std::memset(buf, 'X', sizeof buf);
  char* r = NvFormatErrorText(facility, static_cast<int32_t>(code), buf, size);
  return r == nullptr ? "<null>" : std::string(r);
}

TEST(NvFormatErrorText, FacilitiesAndFormats) {
  const FormatCase cases[] = {
      {4, 0x8400000Cu, "NVMA API error -2080374772 (0x8400000C). Timeout occurred"},
      {4, 0x04000000u, "NVMA API error 67108864 (0x4000000). No error"},
      {4, 0x84000011u, "NVMA API error -2080374767 (0x84000011). Unknown error"},
      {5, static_cast<uint32_t>(-600), "Policy API error -600. Unknown error"},
      {5, static_cast<uint32_t>(-468), "Policy API error -468. Policy driver: public key file is empty"},
      {5, 0, "Policy API error 0. Success. No error"},
      {2, 7, "7. Unknown facility error"},
      {99, static_cast<uint32_t>(-3), "-3. Unknown facility error"},
      {3, 37, "RLX/SCIP error 37. None of the specified servers is reachable for interaction"},
      {3, 38, "RLX/SCIP error 38. Unknown error"},
      {8, 0x80040211u, "CDO error 2147746321 (0x80040211). The message could not be sent to the SMTP server"},
      {8, 0x8004021Du, "CDO error 2147746333 (0x8004021D). Unknown error"},
      {10, 0xC0000005u, "Win32 exception -1073741819 (0xC0000005). Access violation"},
      {10, 0xC000013Au, "Win32 exception -1073741510 (0xC000013A). Control-C exit"},
      {0, 5, "System error 5 (0x5). Access is denied."},
      {0, 0x80070005u, "System error -2147024891 (0x80070005). Access is denied."},
      {0, 0x80004005u, "System error -2147467259 (0x80004005). Unspecified error."},
      {0, 99999, ""},  // no system text: nothing written
      {1, 2, "CRT error 2. No such file or directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Format(c.facility, c.code), c.expect) << c.facility << " " << c.code;
  }
}

TEST(NvFormatErrorText, BufferSizes) {
  char buf[32] = "previous";
  EXPECT_EQ(NvFormatErrorText(4, 0, buf, 19), nullptr);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(NvFormatErrorText(4, 0, nullptr, 64), nullptr);
  // 20 bytes: 19 characters and the NUL.
  EXPECT_EQ(Format(4, 0x8400000Cu, 20), "NVMA API error -208");
  EXPECT_EQ(Format(2, 1, 20), "1. Unknown facility");
}

// Every code of each table has its own text, and the gaps between the ranges
// have none.
TEST(NvErrorTableText, TablesCoverTheirCodes) {
  auto hasText = [](int facility, uint32_t code) {
    return std::string(NvErrorTableText(facility, static_cast<int32_t>(code))) != "Unknown error";
  };
  size_t cdo = 0;
  for (uint32_t c = 0x80040200u; c <= 0x80040240u; ++c) cdo += hasText(8, c);
  for (uint32_t c = 0x80044000u; c <= 0x80044010u; ++c) cdo += hasText(8, c);
  cdo += hasText(8, 0x800CCE05u) + hasText(8, 0x800CCE1Du);
  EXPECT_EQ(cdo, 54u);
  for (uint32_t gap : {0x80040200u, 0x8004021Du, 0x8004021Fu, 0x80040224u, 0x80040225u, 0x80040226u, 0x80040235u,
                       0x80044005u}) {
    EXPECT_FALSE(hasText(8, gap)) << std::hex << gap;
  }
  EXPECT_STREQ(NvErrorTableText(8, static_cast<int32_t>(0x80040201u)), "Exception was generated at address");
  EXPECT_STREQ(NvErrorTableText(8, static_cast<int32_t>(0x80040209u)),
               "No default drop directory has been configured for this server");
  EXPECT_STREQ(NvErrorTableText(8, static_cast<int32_t>(0x80040222u)),
               "The pickup directory path is required and was not specified");
  EXPECT_STREQ(NvErrorTableText(8, static_cast<int32_t>(0x80044000u)), "The first argument is invalid");
  EXPECT_STREQ(NvErrorTableText(8, static_cast<int32_t>(0x800CCE05u)),
               "The requested body part was not found in this message");

  size_t agent = 0;
  for (uint32_t c = 0x84000000u; c <= 0x84000020u; ++c) agent += hasText(4, c);
  agent += hasText(4, 0x04000000u);
  EXPECT_EQ(agent, 16u);  // 0x84000001 reads "Unknown error" itself

  size_t policy = 0;
  for (int c = -600; c <= 10; ++c) policy += hasText(5, static_cast<uint32_t>(c));
  EXPECT_EQ(policy, 38u);
  for (int gap : {-12, -467, -481, -498, -512, 1}) EXPECT_FALSE(hasText(5, static_cast<uint32_t>(gap))) << gap;

  size_t scip = 0;
  for (uint32_t c = 0; c < 64; ++c) scip += hasText(3, c);
  EXPECT_EQ(scip, 38u);

  const uint32_t exceptions[] = {0xC0000005u, 0x80000002u, 0x80000003u, 0x80000004u, 0xC000008Cu, 0xC000008Du,
                                 0xC000008Eu, 0xC000008Fu, 0xC0000090u, 0xC0000091u, 0xC0000092u, 0xC0000093u,
                                 0xC0000094u, 0xC0000095u, 0xC0000096u, 0xC0000006u, 0xC000001Du, 0xC0000025u,
                                 0xC00000FDu, 0xC0000026u, 0x80000001u, 0xC0000008u, 0xC000013Au};
  for (uint32_t c : exceptions) EXPECT_TRUE(hasText(10, c)) << std::hex << c;
  EXPECT_FALSE(hasText(10, 0xC0000007u));
  EXPECT_EQ(NvErrorTableText(0, 5), nullptr);
  EXPECT_EQ(NvErrorTableText(1, 5), nullptr);
}

}  // namespace
