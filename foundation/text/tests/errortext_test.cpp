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
      {2, 10049, "Socket error 10049. Cannot assign requested address."},
      {2, 10060, "Socket error 10060. Connection timed out."},
      {2, 7, "Socket error 7. Unknown error"},
      {6, 23, "FM API error 23. The file is encrypted"},
      {6, 999, "FM API error 999. Unknown error"},
      {7, 7, "7. Unknown facility error"},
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
  EXPECT_EQ(Format(7, 1, 20), "1. Unknown facility");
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
  EXPECT_EQ(policy, 39u);
  for (int gap : {-12, -467, -481, -498, -513, 1}) EXPECT_FALSE(hasText(5, static_cast<uint32_t>(gap))) << gap;

  size_t scip = 0;
  for (uint32_t c = 0; c < 64; ++c) scip += hasText(3, c);
  EXPECT_EQ(scip, 38u);

  size_t fm = 0;
  for (uint32_t c = 0; c <= 0x10000u; ++c) fm += hasText(6, c);
  EXPECT_EQ(fm, 24u);

  const uint32_t exceptions[] = {0xC0000005u, 0x80000002u, 0x80000003u, 0x80000004u, 0xC000008Cu, 0xC000008Du,
                                 0xC000008Eu, 0xC000008Fu, 0xC0000090u, 0xC0000091u, 0xC0000092u, 0xC0000093u,
                                 0xC0000094u, 0xC0000095u, 0xC0000096u, 0xC0000006u, 0xC000001Du, 0xC0000025u,
                                 0xC00000FDu, 0xC0000026u, 0x80000001u, 0xC0000008u, 0xC000013Au};
  for (uint32_t c : exceptions) EXPECT_TRUE(hasText(10, c)) << std::hex << c;
  EXPECT_FALSE(hasText(10, 0xC0000007u));
  EXPECT_EQ(NvErrorTableText(0, 5), nullptr);
  EXPECT_EQ(NvErrorTableText(1, 5), nullptr);
}

struct TableRow {
  int facility;
  uint32_t code;
  const char* text;
};

// Every row of the fixed tables as the administrator must read it: a typo in
// any row fails here. (The mail-object table's telling rows are above.)
TEST(NvErrorTableText, EveryRowReadsAsWritten) {
  const TableRow rows[] = {
      // agent
      {NV_FACILITY_NVMA, 0x04000000u, "No error"},
      {NV_FACILITY_NVMA, 0x84000001u, "Unknown error"},
      {NV_FACILITY_NVMA, 0x84000002u, "Access denied"},
      {NV_FACILITY_NVMA, 0x84000003u, "Invalid parameter"},
      {NV_FACILITY_NVMA, 0x84000004u, "Out of memory"},
      {NV_FACILITY_NVMA, 0x84000005u, "Incompatible API version"},
      {NV_FACILITY_NVMA, 0x84000006u, "Server not responding"},
      {NV_FACILITY_NVMA, 0x84000007u, "Transport error"},
      {NV_FACILITY_NVMA, 0x84000008u, "Connection not established"},
      {NV_FACILITY_NVMA, 0x84000009u, "Already registered"},
      {NV_FACILITY_NVMA, 0x8400000Au, "Sender not registered"},
      {NV_FACILITY_NVMA, 0x8400000Bu, "Recipient not registered"},
      {NV_FACILITY_NVMA, 0x8400000Cu, "Timeout occurred"},
      {NV_FACILITY_NVMA, 0x8400000Du, "Reply on posted message"},
      {NV_FACILITY_NVMA, 0x8400000Eu, "Buffer too small"},
      {NV_FACILITY_NVMA, 0x8400000Fu, "Unhandled message"},
      {NV_FACILITY_NVMA, 0x84000010u, "Message queue is full"},
      // policy
      {NV_FACILITY_POLICY, 0u, "Success. No error"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-1), "ZbPolicyVar is not valid"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-2), "Insufficient buffer space provided"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-3), "Bad type field, or table cell type differs from column type"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-4), "Memory (re)allocation failed"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-5), "Bad row, column or choice index"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-6), "Table operations cannot be used on scalar variables or vice versa"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-7), "Set OID failed: OID string is bad"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-8), "Function parameter is out of valid range"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-9), "PolicyVar does not have the requested data"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-10), "UTF8 string conversion failed"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-11), "Client-side library was not initialized"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-511), "Set result: variable type conflicts with existing policy"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-510), "Set result: your table contains multiple identical rows, etc."},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-509), "Set result: driver encountered resource shortage"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-512), "Set result: the table was changed since it was read"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-508), "Get result: OID does not exist"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-507), "Get result: returned variable is undefined"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-506), "Set result: base policy variable is final"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-505), "Set result: set not allowed by base policy restrictions (range/choice)"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-504), "ioctl() parameters were not accepted by the driver"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-503), "Get/set result: driver communications failed"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-502), "Get/set result: no policy driver found"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-501), "Get/set result: driver and NVPMAPI versions do not match"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-500), "Get/set result:(inc) policy is corrupted"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-499), "Caller is not authorized to perform the operation"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-480), "Policy driver: cannot read the policy file contents"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-479), "Policy driver: signature/public key parsing"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-478), "Policy driver: unknown signature/public key algorithm"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-477), "Policy driver: driver does not have the public key for signature checking"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-476), "Policy driver: file signature checking fails"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-475), "Policy driver: policy file does not exist"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-474), "Policy driver: Host identification error"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-473), "Policy driver: file version is not known"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-472), "Policy driver: parsing failed: unexpected character"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-471), "Policy driver: parsing failed: unexpected EOF"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-470), "Policy driver: parsing failed: nesting too deep"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-469), "Policy driver: file counter in the new base is not larger"},
      {NV_FACILITY_POLICY, static_cast<uint32_t>(-468), "Policy driver: public key file is empty"},
      // scan protocol
      {NV_FACILITY_SCIP, 0u, "No error. The operation completed successfully"},
      {NV_FACILITY_SCIP, 1u, "The function is incorrect or unimplemented"},
      {NV_FACILITY_SCIP, 2u, "The parameter is incorrect"},
      {NV_FACILITY_SCIP, 3u, "An internal error occurred in the library"},
      {NV_FACILITY_SCIP, 4u, "The request client version is not supported"},
      {NV_FACILITY_SCIP, 5u, "The library has not been initialized"},
      {NV_FACILITY_SCIP, 6u, "Wrong version of SCIP/RLX"},
      {NV_FACILITY_SCIP, 7u, "Memory error occurred in processing operation"},
      {NV_FACILITY_SCIP, 8u, "Couldn't connect to the server"},
      {NV_FACILITY_SCIP, 9u, "The wait timeout period has expired"},
      {NV_FACILITY_SCIP, 10u, "Couldn't send the SCIP/RLX request to the server"},
      {NV_FACILITY_SCIP, 11u, "Couldn't receive the SCIP/RLX response"},
      {NV_FACILITY_SCIP, 12u, "Invalid response has been received"},
      {NV_FACILITY_SCIP, 13u, "Invalid response code"},
      {NV_FACILITY_SCIP, 14u, "Too many active SCIP/RLX clients"},
      {NV_FACILITY_SCIP, 15u, "A client has too many pending transactions"},
      {NV_FACILITY_SCIP, 16u, "Invalid client handle"},
      {NV_FACILITY_SCIP, 17u, "Invalid transaction handle"},
      {NV_FACILITY_SCIP, 18u, "Couldn't open file"},
      {NV_FACILITY_SCIP, 19u, "Couldn't read from the file"},
      {NV_FACILITY_SCIP, 20u, "Couldn't write to the file"},
      {NV_FACILITY_SCIP, 21u, "The transaction is in progress"},
      {NV_FACILITY_SCIP, 22u, "File with given name already exist"},
      {NV_FACILITY_SCIP, 23u, "Too many open files"},
      {NV_FACILITY_SCIP, 24u, "Specified file or directory does not exist"},
      {NV_FACILITY_SCIP, 25u, "No space left on device"},
      {NV_FACILITY_SCIP, 26u, "SCIP/RLX server is down"},
      {NV_FACILITY_SCIP, 27u, "SCIP/RLX server did not accept request"},
      {NV_FACILITY_SCIP, 28u, "Connection with server was aborted"},
      {NV_FACILITY_SCIP, 29u, "Connection with server was refused"},
      {NV_FACILITY_SCIP, 30u, "Connection with server was forcibly closed"},
      {NV_FACILITY_SCIP, 31u, "Could not initialize the transport layer"},
      {NV_FACILITY_SCIP, 32u, "A write fault occurred on the transport layer"},
      {NV_FACILITY_SCIP, 33u, "A read fault occurred on the transport layer"},
      {NV_FACILITY_SCIP, 34u, "Transport layer is down"},
      {NV_FACILITY_SCIP, 35u, "Transaction was canceled(dropped)"},
      {NV_FACILITY_SCIP, 36u, "The operation has not finished when the function returns"},
      {NV_FACILITY_SCIP, 37u, "None of the specified servers is reachable for interaction"},
      // exception
      {NV_FACILITY_EXCEPTION, 0xC0000005u, "Access violation"},
      {NV_FACILITY_EXCEPTION, 0x80000002u, "Datatype misalignment"},
      {NV_FACILITY_EXCEPTION, 0x80000003u, "Breakpoint"},
      {NV_FACILITY_EXCEPTION, 0x80000004u, "Single step"},
      {NV_FACILITY_EXCEPTION, 0xC000008Cu, "Array bounds exceeded"},
      {NV_FACILITY_EXCEPTION, 0xC000008Du, "Float denormal operand"},
      {NV_FACILITY_EXCEPTION, 0xC000008Eu, "Float divide by zero"},
      {NV_FACILITY_EXCEPTION, 0xC000008Fu, "Float inexact result"},
      {NV_FACILITY_EXCEPTION, 0xC0000090u, "Float invalid operation"},
      {NV_FACILITY_EXCEPTION, 0xC0000091u, "Float overflow"},
      {NV_FACILITY_EXCEPTION, 0xC0000092u, "Float stack check"},
      {NV_FACILITY_EXCEPTION, 0xC0000093u, "Float underflow"},
      {NV_FACILITY_EXCEPTION, 0xC0000094u, "Integer divide by zero"},
      {NV_FACILITY_EXCEPTION, 0xC0000095u, "Integer overflow"},
      {NV_FACILITY_EXCEPTION, 0xC0000096u, "Privileged instruction"},
      {NV_FACILITY_EXCEPTION, 0xC0000006u, "In page error"},
      {NV_FACILITY_EXCEPTION, 0xC000001Du, "Illegal instruction"},
      {NV_FACILITY_EXCEPTION, 0xC0000025u, "Noncontinuable exception"},
      {NV_FACILITY_EXCEPTION, 0xC00000FDu, "Stack overflow"},
      {NV_FACILITY_EXCEPTION, 0xC0000026u, "Invalid disposition"},
      {NV_FACILITY_EXCEPTION, 0x80000001u, "Guard page violation"},
      {NV_FACILITY_EXCEPTION, 0xC0000008u, "Invalid handle"},
      {NV_FACILITY_EXCEPTION, 0xC000013Au, "Control-C exit"},
      // engine framework
      {NV_FACILITY_FM, 0u, "No error"},
      {NV_FACILITY_FM, 1u, "Cannot open the file specified"},
      {NV_FACILITY_FM, 2u, "Cannot open the archive file specified"},
      {NV_FACILITY_FM, 3u, "Not enough memory"},
      {NV_FACILITY_FM, 4u, "Error on opening the file"},
      {NV_FACILITY_FM, 5u, "No more handles available"},
      {NV_FACILITY_FM, 6u, "File I/O error"},
      {NV_FACILITY_FM, 7u, "FM library has been initialized already"},
      {NV_FACILITY_FM, 8u, "FM library initialization failed"},
      {NV_FACILITY_FM, 9u, "FM library uninitialization failed"},
      {NV_FACILITY_FM, 17u, "Archive is corrupted"},
      {NV_FACILITY_FM, 18u, "No more files in archive"},
      {NV_FACILITY_FM, 19u, "File not found in archive"},
      {NV_FACILITY_FM, 20u, "File is corrupted in archive"},
      {NV_FACILITY_FM, 21u, "Invalid handle"},
      {NV_FACILITY_FM, 22u, "Seek/read offset beyond the file size"},
      {NV_FACILITY_FM, 23u, "The file is encrypted"},
      {NV_FACILITY_FM, 24u, "Bad argument"},
      {NV_FACILITY_FM, 25u, "Attempt to write to read-only file"},
      {NV_FACILITY_FM, 32u, "Attempt to perform inappropriate operation"},
      {NV_FACILITY_FM, 41u, "Feature is not implemented"},
      {NV_FACILITY_FM, 42u, "Multivolume archive"},
      {NV_FACILITY_FM, 121u, "Internal error"},
      {NV_FACILITY_FM, 65535u, "Unknown FM library error"},
  };
  for (const TableRow& r : rows) {
    EXPECT_STREQ(NvErrorTableText(r.facility, static_cast<int32_t>(r.code)), r.text)
        << r.facility << " 0x" << std::hex << r.code;
  }
}

}  // namespace
