#include "foundation/text/errortext.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct ErrorRow {
  uint32_t code;
  const char* text;
};

constexpr const char kUnknownError[] = "Unknown error";

constexpr ErrorRow kAgentTable[] = {
    {0x04000000u, "No error"},
    {0x84000001u, "Unknown error"},
    {0x84000002u, "Access denied"},
    {0x84000003u, "Invalid parameter"},
    {0x84000004u, "Out of memory"},
    {0x84000005u, "Incompatible API version"},
    {0x84000006u, "Server not responding"},
    {0x84000007u, "Transport error"},
    {0x84000008u, "Connection not established"},
    {0x84000009u, "Already registered"},
    {0x8400000Au, "Sender not registered"},
    {0x8400000Bu, "Recipient not registered"},
    {0x8400000Cu, "Timeout occurred"},
    {0x8400000Du, "Reply on posted message"},
    {0x8400000Eu, "Buffer too small"},
    {0x8400000Fu, "Unhandled message"},
    {0x84000010u, "Message queue is full"},
};

constexpr uint32_t Neg(int32_t v) { return static_cast<uint32_t>(v); }

constexpr ErrorRow kPolicyTable[] = {
    {Neg(0), "Success. No error"},
    {Neg(-1), "ZbPolicyVar is not valid"},
    {Neg(-2), "Insufficient buffer space provided"},
    {Neg(-3), "Bad type field, or table cell type differs from column type"},
    {Neg(-4), "Memory (re)allocation failed"},
    {Neg(-5), "Bad row, column or choice index"},
    {Neg(-6), "Table operations cannot be used on scalar variables or vice versa"},
    {Neg(-7), "Set OID failed: OID string is bad"},
    {Neg(-8), "Function parameter is out of valid range"},
    {Neg(-9), "PolicyVar does not have the requested data"},
    {Neg(-10), "UTF8 string conversion failed"},
    {Neg(-11), "Client-side library was not initialized"},
    {Neg(-512), "Set result: the table was changed since it was read"},
    {Neg(-511), "Set result: variable type conflicts with existing policy"},
    {Neg(-510), "Set result: your table contains multiple identical rows, etc."},
    {Neg(-509), "Set result: driver encountered resource shortage"},
    {Neg(-508), "Get result: OID does not exist"},
    {Neg(-507), "Get result: returned variable is undefined"},
    {Neg(-506), "Set result: base policy variable is final"},
    {Neg(-505), "Set result: set not allowed by base policy restrictions (range/choice)"},
    {Neg(-504), "ioctl() parameters were not accepted by the driver"},
    {Neg(-503), "Get/set result: driver communications failed"},
    {Neg(-502), "Get/set result: no policy driver found"},
    {Neg(-501), "Get/set result: driver and NVPMAPI versions do not match"},
    {Neg(-500), "Get/set result:(inc) policy is corrupted"},
    {Neg(-499), "Caller is not authorized to perform the operation"},
    {Neg(-480), "Policy driver: cannot read the policy file contents"},
    {Neg(-479), "Policy driver: signature/public key parsing"},
    {Neg(-478), "Policy driver: unknown signature/public key algorithm"},
    {Neg(-477), "Policy driver: driver does not have the public key for signature checking"},
    {Neg(-476), "Policy driver: file signature checking fails"},
    {Neg(-475), "Policy driver: policy file does not exist"},
    {Neg(-474), "Policy driver: Host identification error"},
    {Neg(-473), "Policy driver: file version is not known"},
    {Neg(-472), "Policy driver: parsing failed: unexpected character"},
    {Neg(-471), "Policy driver: parsing failed: unexpected EOF"},
    {Neg(-470), "Policy driver: parsing failed: nesting too deep"},
    {Neg(-469), "Policy driver: file counter in the new base is not larger"},
    {Neg(-468), "Policy driver: public key file is empty"},
};

constexpr ErrorRow kScipTable[] = {
    {0, "No error. The operation completed successfully"},
    {1, "The function is incorrect or unimplemented"},
    {2, "The parameter is incorrect"},
    {3, "An internal error occurred in the library"},
    {4, "The request client version is not supported"},
    {5, "The library has not been initialized"},
    {6, "Wrong version of SCIP/RLX"},
    {7, "Memory error occurred in processing operation"},
    {8, "Couldn't connect to the server"},
    {9, "The wait timeout period has expired"},
    {10, "Couldn't send the SCIP/RLX request to the server"},
    {11, "Couldn't receive the SCIP/RLX response"},
    {12, "Invalid response has been received"},
    {13, "Invalid response code"},
    {14, "Too many active SCIP/RLX clients"},
    {15, "A client has too many pending transactions"},
    {16, "Invalid client handle"},
    {17, "Invalid transaction handle"},
    {18, "Couldn't open file"},
    {19, "Couldn't read from the file"},
    {20, "Couldn't write to the file"},
    {21, "The transaction is in progress"},
    {22, "File with given name already exist"},
    {23, "Too many open files"},
    {24, "Specified file or directory does not exist"},
    {25, "No space left on device"},
    {26, "SCIP/RLX server is down"},
    {27, "SCIP/RLX server did not accept request"},
    {28, "Connection with server was aborted"},
    {29, "Connection with server was refused"},
    {30, "Connection with server was forcibly closed"},
    {31, "Could not initialize the transport layer"},
    {32, "A write fault occurred on the transport layer"},
    {33, "A read fault occurred on the transport layer"},
    {34, "Transport layer is down"},
    {35, "Transaction was canceled(dropped)"},
    {36, "The operation has not finished when the function returns"},
    {37, "None of the specified servers is reachable for interaction"},
};

constexpr ErrorRow kExceptionTable[] = {
    {0xC0000005u, "Access violation"},
    {0x80000002u, "Datatype misalignment"},
    {0x80000003u, "Breakpoint"},
    {0x80000004u, "Single step"},
    {0xC000008Cu, "Array bounds exceeded"},
    {0xC000008Du, "Float denormal operand"},
    {0xC000008Eu, "Float divide by zero"},
    {0xC000008Fu, "Float inexact result"},
    {0xC0000090u, "Float invalid operation"},
    {0xC0000091u, "Float overflow"},
    {0xC0000092u, "Float stack check"},
    {0xC0000093u, "Float underflow"},
    {0xC0000094u, "Integer divide by zero"},
    {0xC0000095u, "Integer overflow"},
    {0xC0000096u, "Privileged instruction"},
    {0xC0000006u, "In page error"},
    {0xC000001Du, "Illegal instruction"},
    {0xC0000025u, "Noncontinuable exception"},
    {0xC00000FDu, "Stack overflow"},
    {0xC0000026u, "Invalid disposition"},
    {0x80000001u, "Guard page violation"},
    {0xC0000008u, "Invalid handle"},
    {0xC000013Au, "Control-C exit"},
};

// Socket error numbers as the scan server's socket layer reports them.
constexpr ErrorRow kSocketTable[] = {
    {10004, "Interrupted function call."},
    {10009, "File handle is not valid."},
    {10013, "Permission denied."},
    {10014, "Bad address."},
    {10022, "Invalid argument."},
    {10024, "Too many open files."},
    {10035, "Resource temporarily unavailable."},
    {10036, "Operation now in progress."},
    {10037, "Operation already in progress."},
    {10038, "Socket operation on nonsocket."},
    {10040, "Message too long."},
    {10043, "Protocol not supported."},
    {10045, "Operation not supported."},
    {10047, "Address family not supported by protocol family."},
    {10048, "Address already in use."},
    {10049, "Cannot assign requested address."},
    {10050, "Network is down."},
    {10051, "Network is unreachable."},
    {10053, "Software caused connection abort."},
    {10054, "Connection reset by peer."},
    {10055, "No buffer space available."},
    {10056, "Socket is already connected."},
    {10057, "Socket is not connected."},
    {10060, "Connection timed out."},
    {10061, "Connection refused."},
    {10065, "No route to host."},
};

// Errors of the scan engine framework.
constexpr ErrorRow kFmTable[] = {
    {0, "No error"},
    {1, "Cannot open the file specified"},
    {2, "Cannot open the archive file specified"},
    {3, "Not enough memory"},
    {4, "Error on opening the file"},
    {5, "No more handles available"},
    {6, "File I/O error"},
    {7, "FM library has been initialized already"},
    {8, "FM library initialization failed"},
    {9, "FM library uninitialization failed"},
    {17, "Archive is corrupted"},
    {18, "No more files in archive"},
    {19, "File not found in archive"},
    {20, "File is corrupted in archive"},
    {21, "Invalid handle"},
    {22, "Seek/read offset beyond the file size"},
    {23, "The file is encrypted"},
    {24, "Bad argument"},
    {25, "Attempt to write to read-only file"},
    {32, "Attempt to perform inappropriate operation"},
    {41, "Feature is not implemented"},
    {42, "Multivolume archive"},
    {121, "Internal error"},
    {65535, "Unknown FM library error"},
};

// Error results of the mail message objects.
constexpr ErrorRow kCdoTable[] = {
    {0x80040201u, "Exception was generated at address"},
    {0x80040202u, "The object has no open data source"},
    {0x80040203u, "The object cannot use this kind of data source"},
    {0x80040204u, "The property name or namespace is not supported by the object"},
    {0x80040205u, "The property is not supported by the object"},
    {0x80040206u, "The object is not active: it was deleted or never opened"},
    {0x80040207u, "The object cannot keep persistent state for objects"},
    {0x80040208u, "The property or feature is supported but not available now or here"},
    {0x80040209u, "No default drop directory has been configured for this server"},
    {0x8004020Au, "The configuration gives no SMTP server name, which is required"},
    {0x8004020Bu, "The configuration gives no NNTP server name, which is required"},
    {0x8004020Cu, "The message has no recipient; at least one is required"},
    {0x8004020Du, "The message has neither a From nor a Sender field; one is required"},
    {0x8004020Eu, "The server refused the sender address"},
    {0x8004020Fu, "The server refused one or more recipient addresses"},
    {0x80040210u, "The message could not be posted to the NNTP server"},
    {0x80040211u, "The message could not be sent to the SMTP server"},
    {0x80040212u, "The connection to the server was lost"},
    {0x80040213u, "The connection to the server could not be made"},
    {0x80040214u, "A post needs the Subject, From and Newsgroups fields, and one is missing"},
    {0x80040215u, "The server refused the logon: authentication failed"},
    {0x80040216u, "The Content-Type header field is not valid"},
    {0x80040217u, "Logging on to the server failed"},
    {0x80040218u, "The server could not find the requested resource"},
    {0x80040219u, "The server forbids access to the requested resource"},
    {0x8004021Au, "The HTTP request failed"},
    {0x8004021Bu, "The body part is multipart: its only content is the parts it holds"},
    {0x8004021Cu, "A multipart body part must use 7bit, 8bit, binary or uuencode encoding"},
    {0x8004021Eu, "The property was not found"},
    {0x80040220u, "The SendUsing configuration value is not valid"},
    {0x80040221u, "The PostUsing configuration value is not valid"},
    {0x80040222u, "The pickup directory path is required and was not specified"},
    {0x80040223u, "Some of the messages could not be deleted"},
    {0x80040227u, "The property is read-only"},
    {0x80040228u, "The property cannot be deleted"},
    {0x80040229u, "The data written to the object are inconsistent or not valid"},
    {0x8004022Au, "The property does not belong to the mail header namespace"},
    {0x8004022Bu, "The character set is not installed on this computer"},
    {0x8004022Cu, "The stream has not been opened"},
    {0x8004022Du, "The content properties are missing"},
    {0x8004022Eu, "The content properties XML must be encoded in UTF-8"},
    {0x8004022Fu, "The content properties XML could not be parsed"},
    {0x80040230u, "A property in the XML could not be converted to the requested type"},
    {0x80040231u, "No directories were given to resolve against"},
    {0x80040232u, "Resolving against one or more of the given directories failed"},
    {0x80040233u, "The sender's mailbox could not be found"},
    {0x80040234u, "An object cannot be bound to itself"},
    {0x80044000u, "The first argument is invalid"},
    {0x80044001u, "The second argument is invalid"},
    {0x80044002u, "The third argument is invalid"},
    {0x80044003u, "The fourth argument is invalid"},
    {0x80044004u, "The fifth argument is invalid"},
    {0x800CCE05u, "The requested body part was not found in this message"},
    {0x800CCE1Du, "The content transfer encoding is not valid"},
};

// System error codes with a text. Codes of the Windows error space that the
// stand-ins and callers use, and the common COM results.
constexpr ErrorRow kSystemTable[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory is available to process this command."},
    {13, "The data is invalid."},
    {14, "Not enough memory is available to complete this operation."},
    {15, "The system cannot find the drive specified."},
    {18, "There are no more files."},
    {21, "The device is not ready."},
    {32, "The process cannot access the file because another process is using it."},
    {33, "The process cannot access the file because another process has locked a portion of it."},
    {38, "Reached the end of the file."},
    {39, "The disk is full."},
    {50, "The request is not supported."},
    {53, "The network path was not found."},
    {64, "The specified network name is no longer available."},
    {67, "The network name cannot be found."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {110, "The system cannot open the device or file specified."},
    {112, "There is not enough space on the disk."},
    {120, "This function is not supported on this system."},
    {122, "The data area passed to a system call is too small."},
    {123, "The file name, directory name, or volume label syntax is incorrect."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {145, "The directory is not empty."},
    {161, "The specified path is invalid."},
    {170, "The requested resource is in use."},
    {183, "Cannot create a file when that file already exists."},
    {193, "The file is not a valid application."},
    {206, "The file name or extension is too long."},
    {230, "The pipe state is invalid."},
    {231, "All pipe instances are busy."},
    {232, "The pipe is being closed."},
    {233, "No process is on the other end of the pipe."},
    {234, "More data is available."},
    {258, "The wait operation timed out."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {997, "Overlapped I/O operation is in progress."},
    {1008, "An attempt was made to reference a token that does not exist."},
    {1010, "The configuration registry key is invalid."},
    {1011, "The configuration registry key could not be opened."},
    {1012, "The configuration registry key could not be read."},
    {1013, "The configuration registry key could not be written."},
    {1051, "A stop control has been sent to a service that other running services depend on."},
    {1052, "The requested control is not valid for this service."},
    {1053, "The service did not respond to the start or control request in time."},
    {1056, "An instance of the service is already running."},
    {1058, "The service cannot be started because it is disabled."},
    {1060, "The specified service does not exist as an installed service."},
    {1061, "The service cannot accept control messages at this time."},
    {1062, "The service has not been started."},
    {1069, "The service did not start due to a logon failure."},
    {1072, "The specified service has been marked for deletion."},
    {1073, "The specified service already exists."},
    {1326, "The user name or password is incorrect."},
    {1460, "This operation returned because the time-out period expired."},
    {1722, "The RPC server is unavailable."},
    {1726, "The remote procedure call failed."},
    {1812, "The specified image file did not contain a resource section."},
    {1813, "The specified resource type cannot be found in the image file."},
    {1814, "The specified resource name cannot be found in the image file."},
    {10060, "A connection attempt failed because the connected party did not properly respond in time."},
    {10061, "No connection could be made because the target machine actively refused it."},
    {0x80004001u, "Not implemented."},
    {0x80004002u, "No such interface supported."},
    {0x80004003u, "Invalid pointer."},
    {0x80004004u, "Operation aborted."},
    {0x80004005u, "Unspecified error."},
    {0x8000FFFFu, "Catastrophic failure."},
    {0x80010001u, "Call was rejected by callee."},
    {0x80010108u, "The object invoked has disconnected from its clients."},
    {0x80040154u, "Class not registered."},
};

template <size_t N>
const char* Lookup(const ErrorRow (&table)[N], uint32_t code) {
  for (const auto& row : table) {
    if (row.code == code) return row.text;
  }
  return nullptr;
}

// A system text for a code or for the system error wrapped in a result
// (0x8007xxxx).
const char* SystemText(uint32_t code) {
  if (const char* t = Lookup(kSystemTable, code)) return t;
  if ((code & 0xFFFF0000u) == 0x80070000u) return Lookup(kSystemTable, code & 0xFFFFu);
  return nullptr;
}

void CopyCut(char* buffer, size_t size, const std::string& text) {
  size_t n = text.size() < size ? text.size() : size - 1;
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char stack[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(stack, sizeof stack, format, args);
  va_end(args);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof stack) return std::string(stack, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(out.data(), out.size(), format, args);
  va_end(args);
  out.resize(static_cast<size_t>(n));
  return out;
}

const char* OrUnknown(const char* text) { return text != nullptr ? text : kUnknownError; }

}  // namespace

const char* NvErrorTableText(int facility, int32_t code) {
  auto c = static_cast<uint32_t>(code);
  switch (facility) {
    case NV_FACILITY_SOCKET: return OrUnknown(Lookup(kSocketTable, c));
    case NV_FACILITY_SCIP: return OrUnknown(Lookup(kScipTable, c));
    case NV_FACILITY_NVMA: return OrUnknown(Lookup(kAgentTable, c));
    case NV_FACILITY_POLICY: return OrUnknown(Lookup(kPolicyTable, c));
    case NV_FACILITY_FM: return OrUnknown(Lookup(kFmTable, c));
    case NV_FACILITY_CDO: return OrUnknown(Lookup(kCdoTable, c));
    case NV_FACILITY_EXCEPTION: return OrUnknown(Lookup(kExceptionTable, c));
    default: return nullptr;
  }
}

char* NvFormatErrorText(int facility, int32_t code, char* buffer, size_t size) {
  if (buffer == nullptr) return nullptr;
  if (size < kNvErrorTextMinBuffer) {
    if (size > 0) buffer[0] = '\0';
    return nullptr;
  }
  auto ucode = static_cast<uint32_t>(code);
  auto lcode = static_cast<long>(code);
  std::string text;
  switch (facility) {
    case NV_FACILITY_SYSTEM: {
      const char* sys = SystemText(ucode);
      if (sys != nullptr) text = Format("System error %ld (0x%X). %s", lcode, ucode, sys);
      break;
    }
    case NV_FACILITY_CRT: {
      char msg[256];
      const char* crt = strerror_r(code, msg, sizeof msg);
      text = Format("CRT error %ld. %s", lcode, crt);
      break;
    }
    case NV_FACILITY_SOCKET:
      text = Format("Socket error %ld. %s", lcode, NvErrorTableText(facility, code));
      break;
    case NV_FACILITY_SCIP:
      text = Format("RLX/SCIP error %ld. %s", lcode, NvErrorTableText(facility, code));
      break;
    case NV_FACILITY_NVMA:
      text = Format("NVMA API error %ld (0x%X). %s", lcode, ucode, NvErrorTableText(facility, code));
      break;
    case NV_FACILITY_POLICY:
      text = Format("Policy API error %ld. %s", lcode, NvErrorTableText(facility, code));
      break;
    case NV_FACILITY_FM:
      text = Format("FM API error %lu. %s", static_cast<unsigned long>(ucode), NvErrorTableText(facility, code));
      break;
    case NV_FACILITY_CDO:
      text = Format("CDO error %lu (0x%X). %s", static_cast<unsigned long>(ucode), ucode,
                    NvErrorTableText(facility, code));
      break;
    case NV_FACILITY_EXCEPTION:
      text = Format("Win32 exception %d (0x%X). %s", code, ucode, NvErrorTableText(facility, code));
      break;
    default:
      text = Format("%d. Unknown facility error", code);
      break;
  }
  CopyCut(buffer, size, text);
  return buffer;
}
