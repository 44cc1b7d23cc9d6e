#pragma once
// The identifiers the sink makes for the mails it writes itself.
//
// Both share one form: local time as YYMMDDhhmmss (two digits each, the
// year modulo 100), the process id modulo 100000 as five digits, and three
// digits of a process-wide counter modulo 42875 in base 35 over
// kBase35Digits (no letter O), most significant first. Each counter is
// increased before use (the first value used is 1) atomically, so threads
// never share a value.
//
// - MakeMessageIdLocalPart: "0" + time + pid + counter (21 characters) in a
//   22-byte buffer; the notification mails' Message-ID local part.
// - MakeMessageIdLocalPartForWarning: a buffer of `length` bytes zeroed by
//   the caller gets length - 21 zeros, time, pid and counter, then a zero
//   byte (33 bytes: the 32-character TNEF correlator of a warning). Each
//   field has its place counted from the buffer's end: lengths 4 to 20 get
//   only the three counter digits before the terminating zero (the bytes
//   before them are left as they were), lengths below 4 only the
//   terminating zero at the start; a null buffer or length 0 gets nothing.
// - MakeMessageIdText: the local part, "@" and the computer name in upper
//   case, read once and kept for the process (a name that cannot be read,
//   or one beginning with "noname", is not kept and gives an empty host).
//
// The two counters are separate. The *At forms take the time, pid and
// counter value and are pure; the others read the clock and the pid.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace velmoran::smtpsink {

constexpr char kBase35Digits[] = "0123456789ABCDEFGHIJKLMNPQRSTUVWXYZ";
constexpr uint32_t kBase35CounterModulus = 35u * 35u * 35u;
constexpr size_t kMessageIdLocalPartBytes = 22;
constexpr size_t kWarningCorrelatorBytes = 33;
// Longest computer name read for the host part.
constexpr size_t kMessageIdHostMaxChars = 260;

// Writes the three base-35 digits of counter modulo 42875.
void WriteBase35Counter(char* out, uint32_t counter);

void MakeMessageIdLocalPartAt(char (&buffer)[kMessageIdLocalPartBytes], const std::tm& local, uint32_t pid,
                              uint32_t counter);
void MakeMessageIdLocalPart(char (&buffer)[kMessageIdLocalPartBytes]);

void MakeMessageIdLocalPartForWarningAt(char* buffer, size_t length, const std::tm& local, uint32_t pid,
                                        uint32_t counter);
void MakeMessageIdLocalPartForWarning(char* buffer, size_t length);

// Fills `out` and returns its characters.
const char* MakeMessageIdText(std::string& out);

}  // namespace velmoran::smtpsink
