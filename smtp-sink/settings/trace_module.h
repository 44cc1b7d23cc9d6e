#pragma once
// The trace module name of everything compiled into the SMTP sink.
namespace velmoran::smtpsink {

constexpr const char kTraceModule[] = "NVSMTPHK";

}  // namespace velmoran::smtpsink
