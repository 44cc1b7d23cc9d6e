#pragma once
// What the hook layer sends the SMTP sink, written by tests: a release or
// reprocess request file in VLT_Out of the quarantine working directory,
// and the stamped internal request mail (the format of
// quarantine-client/spool_request.h and the stamp of
// quarantine-client/mark/internal_request.h, on the test's machine root).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"

namespace velmoran::test {

// Writes the request as "NVAVMSE<id>.VLT" into <workDir>/VLT_Out (made
// confined when missing): the header with the object type of the metadata
// bag, then that bag with the forward recipients (when not blank) and the
// storage path put in front, the storage path first.
HRESULT WriteRevertRequest(const std::string& workDir, bool release, int64_t quarantineId,
                           const std::string& storagePath, const std::string& forwardRecipients,
                           const std::vector<uint8_t>& metaData);

// The internal request mail from and to `address` (CRLF text), stamped as
// sent `ageMs` milliseconds ago, with a stamped Message-ID.
std::string InternalRequestMail(const std::string& address, uint32_t ageMs = 0);

}  // namespace velmoran::test
