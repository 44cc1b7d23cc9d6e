#pragma once
// A routing sink for tests (library smtp_test_sink, built with tests or benchmarks):
// registered and bound like the product's sink, it does to each message
// what the test asks, so that tests of the host and of the product's sink
// (which runs after it) can set up every exit.
//
// Registration: DllRegisterServer writes the class keys (kTestSinkClsid,
// ProgID kTestSinkProgId) and an enabled binding of the routing event on
// the virtual server "SMTPSVC1" with priority kTestSinkPriority, which
// runs before the product's sink (256); DllUnregisterServer disables the
// binding and removes the class keys. The objects are cacheable.
//
// Behaviour: the action for a message is the value of its first header
// field kActionHeader when it has one, else the first line of the file
// <VELMORAN_ROOT>/smtp-test-sink/behaviour (read on every call), else
// "pass". Actions:
//   pass                    changes nothing
//   mark-pass               product property 50 = 888 (the pass mark)
//   mark-released QID       product properties 0 = 1, 2 = 5, 3 = 1 and 1 =
//                           QID (UTF-16 text): a released whole mail
//   fork ADDR [ADDR...]     moves the listed recipients to a copy: a fork
//                           whose content starts with the field
//                           "X-Test-Sink-Copy: yes" and which carries the pass
//                           mark, committed and submitted; only when the
//                           submission succeeded are they marked delivered
//                           in the original
//   fail [HRESULT]          answers that failure (hex, default 0x80004005)
//   sleep MS                waits MS milliseconds, then passes
// A message carrying the pass mark is passed whatever the action. Every
// call appends one line to <VELMORAN_ROOT>/smtp-test-sink/calls:
//   action TAB connection address (0x1009) TAB Message-ID (0x101F) TAB
//   recipients joined by ","
// Product properties: the range of 100 ids AllocPropIDRange gives for
// kProductPropertyGuid; id = base + index.
#include "platform/com/guid.h"

namespace velmoran::exchange::smtp::testsink {

constexpr plat::com::CLSID kTestSinkClsid = plat::com::MakeGuid("{9B1E4D62-5A03-4C7F-8E21-3D6C0A7F1B84}");
constexpr const char kTestSinkProgId[] = "Velmoran.TestRoutingSink.1";
constexpr const char kTestSinkIndependentProgId[] = "Velmoran.TestRoutingSink";
constexpr const char kTestSinkBindingId[] = "{9B1E4D62-5A03-4C7F-8E21-3D6C0A7F1B85}";
constexpr unsigned kTestSinkPriority = 128;
constexpr plat::com::GUID kProductPropertyGuid = plat::com::MakeGuid("{C63FC100-BCB8-4D80-A226-120C9FF84000}");
constexpr const char kActionHeader[] = "X-Test-Sink";
constexpr const char kCopyField[] = "X-Test-Sink-Copy: yes\r\n";
constexpr const char kBehaviourFile[] = "smtp-test-sink/behaviour";  // below the machine root
constexpr const char kCallsFile[] = "smtp-test-sink/calls";

}  // namespace velmoran::exchange::smtp::testsink
