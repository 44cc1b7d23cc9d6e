#pragma once
// IFQuarantineManager between processes: its proxy and stub on platform/com,
// the class object that the manager serves, and the class's registration.
//
// Wire form of the calls (platform/com/wire.h arguments, in this order):
//   QuarantineMail        Int32 record present (0/1), then when present the
//                         mail record's fields in their order (texts as
//                         String, numbers as Int32, metaData as Blob), the
//                         commit token last (String; a caller that sends
//                         none is read as sending an empty one);
//                         out: Int64 quarantineId
//   QuarantineAttachment  likewise with the attachment record
//   ProcessQuarantinedItemCompleted, UpdateQuarantinedItemReason
//                         Int64 quarantineId, Int32 processStatus,
//                         String reasonDetails; no out arguments
//
// A proxy owns its connection: one per activation, released with the proxy.
// The class object hands every activation the same object, made on the
// first activation; a failed construction fails only that activation
// (E_OUTOFMEMORY) and the next activation tries again.
#include <functional>
#include <memory>
#include <string>

#include "lib/quarantine/interface/quarantine_manager.h"
#include "platform/com/server.h"

// A new proxy on a new instance of the class (CLSCTX_LOCAL_SERVER):
// platform/com's activation results (RPC_S_SERVER_UNAVAILABLE when the
// manager is not running).
HRESULT CreateFQuarantineManager(std::shared_ptr<IFQuarantineManager>& out);

std::unique_ptr<plat::com::Stub> MakeIFQuarantineManagerStub(std::shared_ptr<IFQuarantineManager> object);

// Serves FQuarantineManager from this process until `out` is revoked or
// destroyed. `make` builds the one object (null when it cannot). The manager
// registers only once its start-up has completed: until then activations
// fail with RPC_S_SERVER_UNAVAILABLE and callers spool their requests.
HRESULT RegisterFQuarantineManagerClassObject(std::function<std::shared_ptr<IFQuarantineManager>()> make,
                                              std::unique_ptr<plat::com::ClassServer>& out);

// The class's registration below HKEY_CLASSES_ROOT: the ProgIDs
// "vlt.FQuarantine.1" and "vlt.FQuarantine", and CLSID\{...} (removed
// first) with ProgID, VersionIndependentProgID, Programmable, LocalServer32
// (the program's path, ThreadingModel "both"), AppID and TypeLib. A registry
// error code.
LONG RegisterFQuarantineManagerClass(const std::string& programPath);
LONG UnregisterFQuarantineManagerClass();
