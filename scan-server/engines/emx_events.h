#pragma once
// The engines' event callback (emxCallback, declared in scan_module.h) and
// its error texts.
#include <cstdint>
#include <string>

namespace nvavsd {

class FScanRequest;

// The error event of an engine: marks the request failed and gives it the
// error text; answers 0.
int32_t emxEventError(FScanRequest* request, uint16_t code, uint32_t flags, const char* message);

// The text of an engine error event (with the framework's error and
// extended code for the file errors 8 to 11 without a message).
std::string EmxErrorText(FScanRequest* request, uint32_t code, const char* message, const std::string& engineName,
                         uint32_t fmError, uint32_t fmExtended);

}  // namespace nvavsd
