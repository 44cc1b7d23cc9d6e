#pragma once
// A policy change notification (CHN_POLICY_CHANGED, or another message id)
// as the policy handler sends it, for tests: the notification's number, the
// count and the packed OIDs (dotted texts, each a valid OID). The message is
// the object's and goes with it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/policy/policy_client.h"
#include "platform/bytes.h"
#include "standins/agent/nvma.h"
#include "standins/agent/nvpmapi.h"

namespace velmoran::test {

class PolicyNotification {
 public:
  explicit PolicyNotification(const std::vector<std::string>& oids, uint32_t id = CHN_POLICY_CHANGED,
                              uint32_t number = 1) {
    PolicyClientInit();
    NVMACreateMessage(id, &m_message);
    plat::ByteWriter writer;
    writer.u32le(number);
    writer.u16le(static_cast<uint16_t>(oids.size()));
    std::vector<uint8_t>& data = writer.bytes();
    for (const std::string& oid : oids) {
      ZbPolicyVar var = nullptr;
      EXPECT_EQ(ZbpCreatePolicyOID(oid.c_str(), &var), ZBP_OK) << oid;
      std::vector<uint8_t> packed(ZovGetPackedOIDSize(var));
      EXPECT_EQ(ZovGetPackedOID(var, packed.data(), static_cast<uint32_t>(packed.size())), ZBP_OK);
      data.insert(data.end(), packed.begin(), packed.end());
      ZbpClose(var);
    }
    NVMASetMessageData(m_message, data.data(), static_cast<uint32_t>(data.size()));
  }
  ~PolicyNotification() { NVMADeleteMessage(m_message); }
  PolicyNotification(const PolicyNotification&) = delete;
  PolicyNotification& operator=(const PolicyNotification&) = delete;

  HNVMAMSG message() const { return m_message; }

 private:
  HNVMAMSG m_message = nullptr;
};

}  // namespace velmoran::test
