#pragma once
// The HTTP exchange between the anti-spam SDK and a classification service.
//
// Status:  GET /ping. Our service answers 200 with a JSON object
//          {"status":"up","services":3,"version":"..."} (503 with
//          {"status":"down"} while switched down); rspamd answers 200 "pong".
// Classify: POST <URI> with the message as the body and the envelope in
//          request headers that rspamd reads as well:
//            IP: <sender's IPv4 address>   From: <mail-from>
//            Rcpt: <recipient> (one header each)
//          and two of our own: Query-Only: 0|1, Services: antispam,vod | vod.
//          Our service answers 200 {"class":C,"vtl":V,"refid":"..."};
//          rspamd answers 200 {"action":"...","message-id":"...",...}.
// Answers are JSON objects; only their top-level members are read.
//
// Where: our service on this machine listens on the Unix socket
// kLocalServiceSocket below the machine root, trusted by account on both
// sides (platform/local_socket.h); the SDK reaches it with the server
// address kLocalServiceAddress. A remote service or rspamd is reached over
// HTTP on TCP at the host and port an administrator configures.
#include <cstddef>
#include <cstdint>

namespace velmoran::antispam {

inline constexpr const char* kPingPath = "/ping";
inline constexpr const char* kHeaderIp = "IP";
inline constexpr const char* kHeaderFrom = "From";
inline constexpr const char* kHeaderRcpt = "Rcpt";
inline constexpr const char* kHeaderQueryOnly = "Query-Only";
inline constexpr const char* kHeaderServices = "Services";

// Largest message either side takes, largest answer the SDK reads.
inline constexpr uint64_t kMaxMessageBytes = 256ull << 20;
inline constexpr size_t kMaxAnswerBytes = 1u << 20;
// Envelope bounds: an address (RFC 5321 path) and recipients per message.
inline constexpr size_t kMaxAddressLength = 256;
inline constexpr size_t kMaxRecipients = 1000;

// The server address that names our service on this machine, and its
// socket below the machine root.
inline constexpr const char* kLocalServiceAddress = "(local)";
inline constexpr const char* kLocalServiceSocket = "run/asapd/asapd.sock";

// Milliseconds one request may take as a whole, on either side: the SDK
// gives up then, so the service holds no request longer either (a sender
// that trickles its body ties up a connection for at most this long).
inline constexpr int kRequestTimeoutMs = 60000;

}  // namespace velmoran::antispam
