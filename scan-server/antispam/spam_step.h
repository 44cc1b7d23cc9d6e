#pragma once
// The spam and outbreak step of a scan request: classification through
// CtEngine (ctengine.h) and the heuristic spam engine (engine 40001, loaded
// apart from the virus engines), combined into the request's keyword line
// ("ct-refid=[...]", "vod=N", "spam-check=N", "spam-tests=...") and verdict.
// Runs on the request's pool thread after a virus scan that left the object
// clean or without a verdict. Each "spam-check=" level written goes to the
// spam-level counter, when the program set one.
#include <cstdint>
#include <string>

namespace nvavsd {

class FScanRequest;

// True when a verdict was reached. `sender` and `recipients` are the
// request's source and destination fields (plain data); `size` the content
// size in bytes.
bool scan_file_with_spam_engines(FScanRequest* request, const std::string& sender, const std::string& recipients,
                                 int64_t size);

// The counter of written spam levels (null: none). Set before the first
// request; called on the request threads. It outlives the requests.
class SpamLevelCounter {
 public:
  virtual ~SpamLevelCounter() = default;
  virtual void countSpamLevel(uint32_t scl) = 0;
};
void SetSpamLevelCounter(SpamLevelCounter* counter);

// Appends ` key"value"` to the per-call settings of the heuristic spam engine
// (value without leading blanks, trailing blanks, commas and semicolons;
// double quotes doubled); nothing for a null key or an empty value.
void append_spam_scanner_custom_setting(std::string& settings, const char* key, const char* value);

}  // namespace nvavsd
