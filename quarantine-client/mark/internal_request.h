#pragma once
// The stamp of the internal request mail that tells the SMTP sink to carry
// out the release and reprocess requests waiting in VLT_Out. The sender
// (the hook layer) and the sink call these functions; nothing else makes or
// checks the stamp.
//
// Subject: kInternalRequestSubject, any text, then "." masked "." stamp,
// where masked is the sender's tick count (milliseconds since start, 32
// bits) XOR the mask, in decimal, and stamp the 64 lower-case hexadecimal
// digits of the HMAC-SHA256 (release_mark.h's per-installation secret) of
// the label kRequestStampLabel and a zero byte, the installation identity
// and a zero byte, then the subject from its first non-blank character up
// to the last dot. A request made on another installation, or with another
// secret, does not match; stamps are compared in constant time. A request
// is fresh for kRequestMaxAgeSeconds after its tick count.
//
// Message-ID: "<" the sender's time, process id and tick count in lower-case
// hexadecimal, "@", the DNS domain, ".", then the stamp of the text from
// "<" up to the domain, and ">". The sink checks it like the subject's.
//
// The mask is the REG_DWORD kRequestMaskValue of the product key
// (foundation/settings/product_key.h), kDefaultRequestMask when it is not
// set; sender and sink read the same value.
//
// Thread-safe (the secret's cache has its own lock).
#include <cstdint>
#include <string>
#include <string_view>

namespace velmoran::mark {

constexpr const char kInternalRequestSubject[] = "NVAVAG4MSE internal request";
constexpr const char kRequestStampLabel[] = "velmoran internal request";
constexpr const char kRequestMaskValue[] = "InternalRequestMask";
constexpr uint32_t kDefaultRequestMask = 0x6D2B79F5;
constexpr uint32_t kRequestMaxAgeSeconds = 1800;
// Subjects longer than this are not read (the sink reads at most 511).
constexpr size_t kMaxRequestSubjectChars = 511;

// The mask both sides use.
uint32_t RequestMask();

// The stamp (64 hexadecimal digits) of a text of the request. False when
// the secret is not available.
bool MakeRequestStamp(std::string_view clusterId, std::string_view text, std::string& stamp);

// kInternalRequestSubject "." masked "." stamp for the tick count. False
// when the secret is not available.
bool MakeRequestSubject(std::string_view clusterId, uint32_t tick, uint32_t mask, std::string& subject);

// The stamped Message-ID for `idText` ("<" ... "@" domain). False when the
// secret is not available.
bool MakeRequestMessageId(std::string_view clusterId, std::string_view idText, std::string& messageId);
// True when the Message-ID (angle brackets included) carries the stamp of
// its own text.
bool CheckRequestMessageId(std::string_view messageId, std::string_view clusterId);

enum class RequestSubject {
  kAccepted,
  kNotARequest,  // does not start with the request subject, or lacks its numbers
  kBadStamp,     // the stamp does not match (or no secret)
  kTooOld,       // older than kRequestMaxAgeSeconds
};
// Checks a subject at the tick count `now`.
RequestSubject CheckRequestSubject(std::string_view subject, std::string_view clusterId, uint32_t now,
                                   uint32_t mask);

}  // namespace velmoran::mark
