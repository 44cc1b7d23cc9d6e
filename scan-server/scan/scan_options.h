#pragma once
// The scan options of one client, transaction or scan request, and how they
// are layered: built-in defaults, server settings, client-type adjustment,
// the client's default option string, a copy per transaction, the request's
// option string, a copy per scan request.
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/sync/sync.h"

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
  // One trace line per field under "scanopts".
  void dump() const;

  // The setters used when a client opens its interaction.
  void setMaxNestedMime(int32_t value);
  void setSuspectMalformedMails(int32_t value);
  void setSuspectPartialMails(int32_t value);
  void setStopOnDecompressionErrors(int32_t value);

  bool virusCheck() const;
  bool spamCheck() const;
  int32_t scanArchive() const;
  std::string archiveIncluded() const;
  std::string archiveExcluded() const;
  std::string archiveDisallowed() const;
  int32_t suspectNestedArchive() const;
  int32_t suspectPwdArchive() const;
  int32_t maxNestedArchive() const;
  uint32_t acceptableUnpackedSize() const;
  std::string pwdArchiveAllowed() const;
  bool archiveLftrExe() const;
  bool archiveLftrOle() const;
  int32_t scanMime() const;
  std::string mimeIncluded() const;
  std::string mimeExcluded() const;
  int32_t scanMimeHeaders() const;
  int32_t suspectMalformedMails() const;
  int32_t suspectPartialMails() const;
  int32_t stopOnDecompressionErrors() const;
  int32_t maxNestedMime() const;
  int32_t maxTimeout() const;
  bool reportSpamTests() const;
  bool ctQueryOnly() const;
  bool vod() const;
  bool greywareCheck() const;
  bool continueIfGreyware() const;
  bool spamHeuristics() const;
  int32_t spamThreshold() const;
  bool ctRefid() const;
  bool rescan() const;
  bool virusHeuristics() const;
  bool virusSandbox() const;

 private:
  struct Values {
    bool virusCheck{};
    bool spamCheck{};
    int32_t scanArchive{};
    std::string archiveIncluded;
    std::string archiveExcluded;
    std::string archiveDisallowed;
    int32_t suspectNestedArchive{};
    int32_t suspectPwdArchive{};
    int32_t maxNestedArchive{};
    uint32_t acceptableUnpackedSize{};
    std::string pwdArchiveAllowed;
    bool archiveLftrExe{};
    bool archiveLftrOle{};
    int32_t scanMime{};
    std::string mimeIncluded;
    std::string mimeExcluded;
    int32_t scanMimeHeaders{};
    int32_t suspectMalformedMails{};
    int32_t suspectPartialMails{};
    int32_t stopOnDecompressionErrors{};
    int32_t maxNestedMime{};
    int32_t maxTimeout{};
    bool reportSpamTests{};
    bool ctQueryOnly{};
    bool vod{};
    bool greywareCheck{};
    bool continueIfGreyware{};
    bool spamHeuristics{};
    int32_t spamThreshold{};
    bool ctRefid{};
    bool rescan{};
    bool virusHeuristics{};
    bool virusSandbox{};
  };
  // Built once; every new record copies them.
  static const Values& BuiltInDefaults();
  static void ApplySettings(const ScanOptionSettings& settings, Values& v);
  void applyWord(int code, const char* value);
  template <typename T>
  T read(T Values::*field) const;
  template <typename T>
  void write(T Values::*field, T value);

  // Null for private options (the guards then guard nothing).
  mutable std::unique_ptr<NvReadWriteLock> m_lock;
  Values m_v;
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
