/*
 * Checks that every listed address parses as IPv4 and is not loopback; an empty list passes.
 */
#include "internal/platform/netif/netif.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace vorn::platform::netif {
namespace {

TEST(LanAddresses, AreIPv4AndNeverLoopback) {
  for (const auto& a : LanAddresses()) {
    in_addr parsed;
    ASSERT_EQ(inet_pton(AF_INET, a.c_str(), &parsed), 1) << a;
    // Searching back from 0 matches only a prefix, so "127." further in passes.
    EXPECT_NE(a.rfind("127.", 0), 0u) << a;
  }
}

}  // namespace
}  // namespace vorn::platform::netif
