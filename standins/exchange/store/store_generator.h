#pragma once
// A deterministic filling of the simulated store for tests, the run command
// and benchmarks: mailboxes with items (mails with one attachment of a size
// in a range), subfolders, set modification times, hidden items, a public
// folder tree with documents, names with quotes, apostrophes, "%20" and
// non-ASCII, and a share of items carrying the standard anti-virus test
// file or samples of clamav-testfiles (clam.exe attached, clam.zip attached,
// clam.exe in an attached message). The same seed gives the same store. Optionally every visible mail
// and document is also written as an .eml file (documents wrapped as the
// attachment of a mail) for scanners that read files.
//
// Not thread-safe; one call at a time per machine root.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"

namespace velmoran::exchange::store {

struct GeneratorOptions {
  // The stores filled (made when missing).
  std::string mailboxStore = "Mailbox Store";
  std::string publicStore = "Public Store";
  std::string domain = "corp.test";
  uint32_t mailboxes = 3;
  // Not empty: the mailboxes' aliases (`mailboxes` is then not used);
  // empty: user0, user1, ...
  std::vector<std::string> aliases;
  uint32_t itemsPerMailbox = 10;
  uint32_t subfoldersPerMailbox = 1;
  uint32_t minAttachmentBytes = 5 * 1024;
  uint32_t maxAttachmentBytes = 200 * 1024;
  // Per thousand items, infected.
  uint32_t infectedPerMille = 10;
  // Not empty: the folder of clamav-testfiles; infected items then carry, in
  // turn, the standard test file, clam.exe, clam.zip, and clam.exe in an
  // attached message. Empty: the standard test file only.
  std::string testFilesDir;
  // Per thousand items, hidden.
  uint32_t hiddenPerMille = 20;
  uint32_t publicFolders = 2;
  uint32_t documentsPerFolder = 3;
  uint64_t seed = 1;
  // Modification times count back from here, a minute apart (ms since 1970;
  // 0: now).
  int64_t newestMs = 0;
  // Not empty: the items as .eml files are written here as well.
  std::string exportDir;
};

struct GeneratorResult {
  uint32_t items = 0;
  uint64_t bytes = 0;
  // Store URLs of the infected items.
  std::vector<std::string> infected;
  // Names of the exported files of the infected items.
  std::vector<std::string> infectedFiles;
};

// Makes the two stores (when missing) and fills them.
HRESULT GenerateStore(const GeneratorOptions& options, GeneratorResult& result);

// The standard anti-virus test file.
extern const char kAntivirusTestFile[];

}  // namespace velmoran::exchange::store
