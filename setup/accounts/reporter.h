#pragma once
// How the account and directory operations of the set-up plug-ins report a
// failure to the administrator: a plug-in hands its own reporter to the
// operations at construction, so each fills its last-error text from its
// own string table. The ids are the quarantine set-up's message ids; another
// plug-in maps them to its own.
// The reporter is borrowed (it outlives the operations) and is called from
// the engine's one thread.
#include <cstdint>

namespace velmoran::setup {

enum class AccountMessage : uint32_t {
  kDirectoryNotCreated = 10,       // the quarantine or log directory cannot be created
  kQuarantineRightsNotSet = 11,    // the quarantine directory's access list cannot be set
  kLogRightsNotSet = 111,          // the log directory's access list cannot be set
  kComNotInitialised = 32,         // COM cannot be initialised (language module text)
};

class IAccountReporter {
 public:
  virtual ~IAccountReporter() = default;
  virtual void Report(AccountMessage message) = 0;
};

// The plug-in's last-error text (setup/common/protocol.h): the own table's
// string for every id, the language module's for kComNotInitialised.
class LastErrorReporter : public IAccountReporter {
 public:
  void Report(AccountMessage message) override;
};

}  // namespace velmoran::setup
