#pragma once
// The spam and outbreak step of one request, after its virus scan: the
// transaction step calls it when spam-check or vod is asked, the virus scan
// returned true and the result is clean or not set. `sender` and
// `recipients` are the request's source and destination fields, `size` the
// content size. True when a verdict was reached.
//
// For now no spam or outbreak analysis is made: the result stays as the
// virus scan left it.
#include <cstdint>
#include <string>

namespace nvavsd {

class FScanRequest;

bool scan_file_with_spam_engines(FScanRequest* request, const std::string& sender, const std::string& recipients,
                                 int64_t size);

}  // namespace nvavsd
