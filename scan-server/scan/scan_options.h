#pragma once
// The scan options of one client, transaction or scan request, and how they
// are layered: built-in defaults, server settings, client-type adjustment,
// the client's default option string, a copy per transaction, the request's
// option string, a copy per scan request.
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/sync/sync.h"
#include "lib/scan/protocol/scan_option_table.h"

namespace nvavsd {

// The built-in list of archive member extensions that are scanned.
extern const char* const kDefaultArchiveExtensions;

// The server settings that feed the scan options, in the settings' own units
// (seconds, bytes; extension lists as blank-separated words or as ready
// pattern lines). The settings store fills one under its own lock and hands
// it over. Its defaults are the settings' built-in values, the one place
// they are written.
struct ScanOptionSettings {
  int32_t scanInsideArchives = 1;                // Scan Files Inside Archives
  std::string archiveExtensions = kDefaultArchiveExtensions;  // Extensions to Scan Inside Archives
  int32_t suspectOverNestedArchives = 1;         // Suspect Over-Nested Archives
  int32_t suspectPasswordProtectedArchives = 1;  // Suspect Password-Protected Archives
  int32_t maxNestedArchiveLevels = 3;            // Max Levels in Nested Archives
  uint32_t acceptableUnpackedSize = 262144000;   // Acceptable Unpacked Size
  std::string pwdArchiveAllowedExtensions;       // Extensions Allowed in Password-Protected Archives
  int32_t scanEmailMessages = 1;                 // Scan Email Messages
  std::string emailExtensions = "*";             // Extensions to Scan in Email Messages
  int32_t scanEmailHeaders = 1;                  // Scan Email Message Headers
  int32_t suspectMalformedEmails = 1;            // Suspect Malformed Email Messages
  int32_t suspectPartialEmails = 0;              // Suspect Partial Email Messages
  int32_t maxNestedEmailLevels = 3;              // Max Levels in Nested Messages
  int32_t maxScanTimeout = 600;                  // Max Scan Timeout, seconds
  int32_t graywareScan = 1;                      // GraywareScan: 0 off, 1 on, 2 on and go on
};

// Turns an extension list into pattern lines in `list`: a value holding a
// line feed or carriage return is taken as it stands; otherwise each
// blank-separated word becomes "*.<word>" ("." alone becomes "*."), joined by
// line feeds. An empty value leaves the list unchanged.
void ExtensionListToPatterns(const std::string& value, std::string& list);

// The record of option values; its fields, their words, defaults and dump
// lines are the rows of lib/scan/protocol/scan_option_table.h.
using ScanOptionValues = scan_option::Values;

// Shared options (a client's defaults, which a settings refresh rewrites
// while its transactions copy them) guard their fields with a reader-writer
// lock; private ones (a transaction's or a scan request's, used by one thread
// at a time) take no lock.
class CScanOptions {
 public:
  enum Sharing { Shared, Private };
  explicit CScanOptions(Sharing sharing = Shared);
  CScanOptions(const CScanOptions&) = delete;
  CScanOptions& operator=(const CScanOptions&) = delete;

  void setDefaults();
  void copyFromSettings(const ScanOptionSettings& settings);
  void copyFrom(const CScanOptions& other);
  // Applies an option string on top of the current values; a null string
  // does nothing. Always true.
  bool parse(const char* optionString);
  // One trace line per dumped field under "scanopts", in table order.
  void dump() const;

  // One field's value: get(&ScanOptionValues::maxNestedMime).
  template <typename T>
  T get(T ScanOptionValues::*field) const {
    ReadGuard guard(m_lock.get());
    return m_v.*field;
  }
  // Turns off the malformed, partial and decompression-error rules and,
  // with alsoMailNesting, nested-mail scanning (max-nested-mime 0).
  void relaxMailChecks(bool alsoMailNesting);

  // The greyware-check level, read as its two answers.
  bool greywareCheck() const { return get(&ScanOptionValues::greyware) != 0; }
  bool continueIfGreyware() const { return get(&ScanOptionValues::greyware) > 1; }

 private:
  using ReadGuard = NvReadGuard;
  using WriteGuard = NvWriteGuard;
  // Built once; every new record copies them.
  static const ScanOptionValues& BuiltInDefaults();
  static void ApplySettings(const ScanOptionSettings& settings, ScanOptionValues& v);

  // Null for private options (the guards then guard nothing).
  mutable std::unique_ptr<NvReadWriteLock> m_lock;
  ScanOptionValues m_v;
};

// Sets the fields that a client of this type must not have: types 2 and 4
// lose nested-mail scanning and the malformed, partial and decompression
// rules; type 8 the three rules only.
void ApplyClientTypeAdjustment(CScanOptions& options, uint16_t clientType);

// The default options of a client that opens its interaction: built-in
// defaults, the server settings, the client-type adjustment, then the
// client's default option string (null when the request carries none).
void FillClientDefaults(CScanOptions& defaults, const ScanOptionSettings& settings, uint16_t clientType,
                        const char* defaultOptionString);

// The options of a new transaction: the client's defaults, then the
// request's option string (null when the request carries none).
void FillTransactionOptions(CScanOptions& transaction, const CScanOptions& clientDefaults,
                            const char* requestOptionString);

}  // namespace nvavsd
