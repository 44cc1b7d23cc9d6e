#pragma once
// What every set-up plug-in shares of the set-up protocol: the export
// results, the process-wide last-error text and its fillers, the message
// box helper, and the set-up INI contract (the keys every plug-in reads from
// the set-up INI and product.ini).
//
// - The last-error text holds at most kLastErrorChars - 1 characters and a
//   terminator; PlugInGetLastError hands it out through CopyLastError.
// - A plug-in's own string table is given once (SetPluginStrings);
//   report_event reads texts through the language library (foundation/text,
//   a module handle registered by the plug-in) and fills Windows-style
//   inserts "%1".."%99" from its arguments.
// - Passwords are never traced: TracedSecret gives "******" for them.
// State is process-wide and not locked: the engine calls one export at a
// time from one thread.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::setup {

// Results of the plug-in exports.
constexpr int32_t NVWSSAPI_OK = 0;
constexpr int32_t NVWSSAPI_FAILED = 1;
constexpr int32_t NVWSSAPI_CANCEL = 2;
constexpr int32_t NVWSSAPI_BACK = 4;
constexpr int32_t NVWSSAPI_REBOOT_NEEDED = 6;
constexpr int32_t NVWSSAPI_PROCEED_WO_REBOOT = 7;

constexpr size_t kLastErrorChars = 260;
constexpr size_t kLangStringChars = 2047;
constexpr const char kUnknownError[] = "Unknown Error(No description)";
constexpr const char kTraceModule[] = "SETUP";

// The trace form of a password or password block.
constexpr const char kTracedSecret[] = "******";
inline const char* TracedSecret(const char*) { return kTracedSecret; }

// A plug-in's own numbered strings.
struct PluginString {
  uint32_t id;
  const char* text;
};
void SetPluginStrings(const PluginString* table, size_t count);
// The text of an id of the plug-in's own table; null when missing.
const char* PluginStringText(uint32_t id);

// How a message given to SetLastErrorText was allocated.
enum class Allocation { Malloc, NewArray };
// Copies at most kLastErrorChars - 1 characters of `text` and frees it;
// without a text stores kUnknownError.
void SetLastErrorText(char* text, Allocation how);
// The string `id` of the plug-in's own table (empty when missing).
void LoadErrorString(uint32_t id);
// The string `id` of the language module, with its inserts filled from
// `args`, allocated with malloc into *out; false when the string or the
// memory is missing.
bool report_event(uint32_t id, char** out, int argc, const char* const* args);
// LoadErrorString and the trace "%s return message %s" (caption, text).
void PluginError(void* window, uint32_t id, const char* caption);
// The string `id` (from `languageModule` when non-zero, else the plug-in's
// own table) with its inserts, stored as the last-error text and shown in a
// message box of `style`; the box's answer.
int report_msg_box(uint32_t id, uint32_t languageModule, const char* caption, void* window, unsigned style, int argc,
                   const char* const* args);
const char* LastErrorText();
// PlugInGetLastError: copies at most size - 1 characters and a terminator
// (nothing when size is 0).
void CopyLastError(char* buffer, int32_t size);
// Fills Windows-style inserts: "%1".."%99" (an optional "!...!" format
// after the number is skipped), "%%" a percent sign, "%n" a line feed.
std::string FormatInserts(std::string_view text, int argc, const char* const* args);

// The set-up INI contract.
constexpr const char kCommonSection[] = "Norvane common";
struct SetupContract {
  // set-up INI, "Norvane common"
  std::string productInformationIni, setupMediaPath, setupLanguage = "eng", destinationPath;
  int32_t setupMode = 1;
  // set-up INI, plug-in section
  std::string productSectionName;
  int32_t installMode = 1, debug = 0, rebootNeeded = 1;
  // product.ini, product section and "General"
  std::string plugInDll, unInstDll, productRegKey, productVersion, rollbackFileName, targetDirectory, suiteName;
  int32_t useLS = 0;
  // The first required key found missing, empty when none.
  std::string missing;
};
// Reads the contract for the plug-in section `section`. With InstallMode 0
// it stops right after reading it.
SetupContract ReadSetupContract(const std::string& setupIni, const std::string& section);

}  // namespace velmoran::setup
