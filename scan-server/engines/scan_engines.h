#pragma once
// Giving one object to the engines: the whitelist rule, the engine loop over
// g_theScanners with its cleaning passes, and the plain scan through an
// engine file record. The walk that calls them is file_scan.h.
//
// For the transaction layer: set the request's object name (a work-file path,
// or FMemoryObject::pseudoName() of a registered data source), its options,
// cleaning and time-out, then call scan_file_for_viruses(request)
// (file_scan.h). It returns true when a verdict was reached
// (request->result(), request->alertText(), request->virusCheckKeyword()),
// false when the scan failed (request->errorText() says why).
#include <cstdint>

namespace nvavsd {

class FScanRequest;

// Cleaning passes over the engine list; the last is made without cleaning.
constexpr int kCleaningPasses = 5;

bool scan_with_scanners(FScanRequest* request, const char* name, uint16_t cleaning, int32_t parent);
bool plainScan(uint16_t cleaning, const char* name, FScanRequest* request, int32_t parent, int32_t handle);
// True when the whitelist rule lets the object pass unscanned (its result
// then is clean unless one is set).
bool checkWhitelist(int32_t parent, const char* name, FScanRequest* request);

}  // namespace nvavsd
