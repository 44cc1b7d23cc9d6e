#pragma once
// The names of the protection service's two global events (manual reset):
// the stop event, set while the service is down or stopping (the SMTP sink
// then defers mail, the on-demand scanner stops), and the
// shutdown event, set when the system shuts down an automatically started
// service. The service creates both; the other processes open them by name.
inline constexpr char kServiceStopEventName[] = "769DDD20-3902-11D3-B783-00A0D2053DD4";
inline constexpr char kServiceShutdownEventName[] = "EE7FE280-D3E7-11D3-A7DD-00A0D2053DD4";
// The on-demand scanner's marker mutex: held while a manual or scheduled
// scan runs (the scanner makes it; the service only looks for it).
inline constexpr char kOnDemandScanMutexName[] = "89170E30-33FC-11d5-BD91-00A0D2055109";
