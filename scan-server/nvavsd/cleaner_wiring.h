#pragma once
// The work-directory cleaner and the server quarantine in the nvavsd program:
// both read the server settings; the cleaner threads run from the end of
// start-up until shutdown, where they are joined; the quarantine store takes
// content from the transactions and the engines at any time.
#include "scan-server/cleaner/cleaner.h"

namespace nvavsd {

struct DaemonExtensions;
struct QuarantineItem;

// Stores a transaction's or an engine's content in the server quarantine.
bool quarantine_content(const QuarantineItem& item);

// Chains the cleaners into the extensions.
void AddCleaners(DaemonExtensions& extensions);

}  // namespace nvavsd
