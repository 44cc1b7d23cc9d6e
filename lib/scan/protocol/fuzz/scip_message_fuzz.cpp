// Feeds arbitrary bytes to the SCIP message decoders as the server and the
// clients would receive them, and checks that what decodes encodes back to
// something that decodes to the same fields; and, as a name in the spool
// folder, to the reader of a client's process id, whose id must be the one
// the name spells out.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/scan/protocol/scip_messages.h"
#include "tests/support/fuzz_target.h"

using namespace nvavsd::scip;

namespace {

// Re-encoding may cut a text that filled its whole field (the encoder keeps
// room for the NUL and for the message limit), so the text after the trip
// is a prefix of the one before.
bool Same(const std::string& before, const std::string& after) {
  return after.size() <= before.size() && before.compare(0, after.size(), after) == 0;
}

template <typename M, typename Eq>
void RoundTrip(std::span<const uint8_t> msg, Eq same) {
  M m;
  if (Decode(msg, m) != DecodeStatus::Ok) return;
  std::vector<uint8_t> again = Encode(m);
  if (again.size() < kHeaderSize || again.size() > kMaxMessageLength) abort();
  if (DecodeHeader(again.data()).length != again.size()) abort();
  M d;
  if (Decode(again, d) != DecodeStatus::Ok) abort();
  if (!same(m, d)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> msg(data, size);
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  if (const uint32_t pid = SpoolFileClientPid(name)) {
    const std::string head = kSpoolFilePrefix + std::to_string(pid) + "_";
    if (pid > INT32_MAX || !name.starts_with(head) || !name.ends_with(kSpoolFileSuffix) ||
        name.size() < head.size() + std::string_view(kSpoolFileSuffix).size())
      abort();
  }
  if (size >= kHeaderSize) {
    if (DecodeHeader(data).length > kMaxMessageLength) return 0;  // refused before its body is read
    Header h = DecodeHeader(data);
    (void)CheckRequestHeader(h);
    (void)CheckServerMessageHeader(h);
    uint32_t id = 0;
    (void)PeekTransactionId(msg, id);
  }
  // Texts are cut at a NUL on the way in, so compare what survives a trip.
  RoundTrip<InteractionRequest>(msg, [](const InteractionRequest& a, const InteractionRequest& b) {
    return a.clientType == b.clientType && Same(a.name, b.name) && Same(a.defaultOptions, b.defaultOptions) &&
           a.localMode == b.localMode && a.version == b.version;
  });
  RoundTrip<InteractionResponse>(msg, [](const InteractionResponse& a, const InteractionResponse& b) {
    return a.clientId == b.clientId && a.status == b.status && Same(a.configText, b.configText) &&
           (a.version < kVersion103 || a.localMode == b.localMode);
  });
  RoundTrip<ValidationRequest>(msg, [](const ValidationRequest& a, const ValidationRequest& b) {
    return a.transactionId == b.transactionId && Same(a.objectName, b.objectName) && Same(a.source, b.source) &&
           Same(a.destination, b.destination) && Same(a.options, b.options) && a.returnMode == b.returnMode &&
           a.quarantine == b.quarantine && a.contentType == b.contentType;
  });
  RoundTrip<ValidationResponse>(msg, [](const ValidationResponse& a, const ValidationResponse& b) {
    return a.transactionId == b.transactionId && a.inputAddress == b.inputAddress && a.inputPort == b.inputPort &&
           a.outputAddress == b.outputAddress && a.outputPort == b.outputPort && a.code == b.code;
  });
  RoundTrip<DropRequest>(msg, [](const DropRequest& a, const DropRequest& b) {
    return a.transactionId == b.transactionId && a.clientId == b.clientId;
  });
  RoundTrip<ValidationResult>(msg, [](const ValidationResult& a, const ValidationResult& b) {
    return a.result == b.result && Same(a.statusText, b.statusText);
  });
  RoundTrip<ContextChangeNotification>(msg, [](const ContextChangeNotification& a,
                                               const ContextChangeNotification& b) {
    return Same(a.configText, b.configText);
  });
  RoundTrip<LocalMessage>(msg, [](const LocalMessage& a, const LocalMessage& b) {
    return a.kind == b.kind && a.dataSize == b.dataSize && Same(a.name, b.name);
  });
  return 0;
}
