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
#include <span>
#include <string>

#include "scan-server/engines/verdict_cache.h"

namespace nvavsd {

class FScanRequest;

// Cleaning passes over the engine list; the last is made without cleaning.
constexpr int kCleaningPasses = 5;

bool scan_with_scanners(FScanRequest* request, const char* name, uint16_t cleaning, int32_t parent);
// An object the engine scanning for `request` took out of the one it scans
// (its `bytes`, valid during the call; `name` its name in its container or
// empty), given to every other engine that does not open containers itself
// (FScanModule::opensContainers), under the rules that decide whether each
// is asked for the request's objects; what they find is the request's.
// False when the engine's unpacking is to stop: the request now holds a
// verdict that ends the engine loop, it was dropped or timed out, or one of
// these scans failed (the request is then marked failed, with its text).
bool scan_inner_object_with_other_engines(FScanRequest* request, const std::string& name,
                                          std::span<const uint8_t> bytes);
// Marks the request failed: the bytes of an object an engine took out
// reached no other engine.
void inner_object_not_given(FScanRequest* request);
// Whether an engine that does not open containers itself would be asked
// for the request's objects (working, and the Duovex engine with virus
// heuristics or the sandbox on): only then are the engines that open them
// asked for the bytes of what they take out.
bool other_engines_take_inner_objects(FScanRequest* request);
// Gives one object whole to the engines (`handle` an open framework handle
// of it or 0). Under a request's verdict session (verdict_cache.h) an
// object known clean under its reading skips every engine (the request
// stays or becomes clean), and one the engines read is noted there. Without
// `lookUp` the engines read it in any case (a caller that needs what they
// reach in it).
bool plainScan(uint16_t cleaning, const char* name, FScanRequest* request, int32_t parent, int32_t handle,
               bool lookUp = true);
// The verdict cache for an object that engine request->engineId() took out
// of the one it scans (its name in its container, its bytes), under the
// reading of that scan: not taking part, known clean, or unknown (*key is
// then the key to note once the object was read).
enum class InnerObjectVerdict { NotCached, KnownClean, Unknown };
InnerObjectVerdict look_up_inner_object(FScanRequest* request, const std::string& name, std::span<const uint8_t> bytes,
                                        VerdictKey* key);
// True when the whitelist rule lets the object pass unscanned (its result
// then is clean unless one is set).
bool checkWhitelist(int32_t parent, const char* name, FScanRequest* request);

}  // namespace nvavsd
