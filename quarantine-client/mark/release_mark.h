#pragma once
// The mark that lets mail released from the quarantine pass the scanners
// again: an HMAC-SHA256 under a per-installation secret, carried at the end
// of the Message-Id that the release composes:
//   "<FROMVLT" id "Z" ... "@" domain "." mark ">"
// The mark covers, in this order: the sender address in ASCII upper case
// (at most kMarkSenderMaxBytes bytes) and a zero byte, the cluster instance
// id and a zero byte, and the Message-Id text before the last ".". It is
// written as 64 lower-case hexadecimal digits and compared in constant time.
//
// The secret is kMarkKeyBytes random bytes in the file kMarkKeyFile below
// the machine root, made on first use. It is taken only from a regular file
// owned by this process's account and closed to group and others, inside a
// folder of the same owner that others cannot write; anything else is
// refused, and no mark can then be made or accepted. The secret is read
// once per process (per machine root) and never traced. InstallationHmac
// computes HMACs under the same secret for other marks of this installation
// (the SMTP sink's own-mail stamp), which put a label of their own first so
// that no mark stands for another.
//
// Thread-safe: the cached secret is guarded by one process-wide lock.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmoran::mark {

constexpr const char kMarkKeyFile[] = "secrets/release-mark.key";
constexpr size_t kMarkKeyBytes = 32;
constexpr size_t kMarkHexChars = 64;
constexpr size_t kMarkSenderMaxBytes = 510;
constexpr const char kReleasedIdPrefix[] = "<FROMVLT";
constexpr size_t kInstallationHmacBytes = 32;

// HMAC-SHA256 of `data` under the per-installation secret, for the other
// marks of this installation (each puts a label of its own first). False
// when the secret is not available.
bool InstallationHmac(std::string_view data, uint8_t (&digest)[kInstallationHmacBytes]);
// The same of `label` followed by `data`, without a copy of them joined
// (for the content of a whole mail).
bool InstallationHmac(std::string_view label, std::string_view data, uint8_t (&digest)[kInstallationHmacBytes]);

// The mark of a Message-Id text (without its "." and mark). False when the
// secret is not available.
bool MakeReleaseMark(std::string_view sender, std::string_view clusterId, std::string_view idText,
                     std::string& mark);

// True when the Message-Id is one the release composed on this
// installation for this sender; `quarantineId` (may be null) receives the
// item's id.
bool VerifyReleasedMessageId(std::string_view messageId, std::string_view sender, std::string_view clusterId,
                             uint64_t* quarantineId);

namespace test {
// Forgets the cached secret (tests switch machine roots).
void ForgetKey();
}  // namespace test

}  // namespace velmoran::mark
