/*
 * Checks the host:port and IPv4 parsers, mostly through tables of input, expected result and
 * expected values. The tables pair each accepted form with near misses, such as port 65535 beside
 * 65536 and /32 beside /33. The list test runs its calls on one shared vector, so its steps depend
 * on their order: later calls append to, or clear, what earlier ones left.
 */
#include "strings/host_port.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

TEST(SplitHostAndPortTest, ReadsEveryForm) {
  const struct {
    const char* text;
    uint32_t default_port;
    bool ok;
    const char* host;
    uint16_t port;
  } kCases[] = {
      {"example:80", 1, true, "example", 80},
      {"[::1]:8080", 1, true, "::1", 8080},
      {"[::1]", 7, true, "::1", 7},
      {"::1", 7, true, "::1", 7},
      {"host", 7, true, "host", 7},
      {"[host]:80", 1, false, "", 0},
      {"[::1", 1, false, "", 0},
      {"[::1]x", 1, false, "", 0},
      {"[::1]:", 1, false, "", 0},
      {"host:", 1, false, "", 0},
      {"host:65536", 1, false, "", 0},
      {"host:65535", 1, true, "host", 65535},
      {"host:0", 1, true, "host", 0},
      {"host:8a", 1, false, "", 0},
      {"host:-1", 1, false, "", 0},
      {":80", 1, true, "", 80},
      {"host", 70000, false, "", 0},
      {"host", 65535, true, "host", 65535},
      {"", 5, true, "", 5},
  };
  for (const auto& c : kCases) {
    // These starting values differ from any expected result of a failing row, so finding them
    // unchanged shows that a failed split stored nothing.
    absl::string_view host = "unset";
    uint16_t port = 4;
    EXPECT_EQ(SplitHostAndPort(c.text, c.default_port, &host, &port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    } else {
      EXPECT_EQ(host, "unset") << c.text;
      EXPECT_EQ(port, 4) << c.text;
    }
    std::string host_copy = "unset";
    // port may still hold the first call's result here, so only the host is compared for this
    // overload.
    EXPECT_EQ(SplitHostAndPort(c.text, c.default_port, &host_copy, &port), c.ok) << c.text;
    EXPECT_EQ(host_copy, c.ok ? c.host : "unset") << c.text;
  }
}

TEST(JoinHostAndPortTest, BracketsIPv6Hosts) {
  EXPECT_EQ(JoinHostAndPort("::1", 443), "[::1]:443");
  EXPECT_EQ(JoinHostAndPort("example", 80), "example:80");
  EXPECT_EQ(JoinHostAndPort("[::1]", 1), "[::1]:1");
  // A default string_view has a null data pointer, unlike "", which is why the two give different
  // texts.
  EXPECT_EQ(JoinHostAndPort(absl::string_view(), 1), "(null):1");
  EXPECT_EQ(BracketIPv6Host("::1"), "[::1]");
  EXPECT_EQ(BracketIPv6Host(""), "");
  EXPECT_EQ(BracketIPv6Host(absl::string_view()), "(null)");
}

TEST(ReadHostPortListTest, ReadsAllOrNothing) {
  std::vector<HostPort> list;
  EXPECT_EQ(ReadHostPortList("a:1, b:2", &list), 2);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_STREQ(list[0].host.get(), "a");
  EXPECT_EQ(list[0].port, 1);
  EXPECT_STREQ(list[1].host.get(), "b");
  EXPECT_EQ(list[1].port, 2);

  // The list grows from two entries to three because reading appends; the doubled comma and the
  // outer white space add nothing.
  EXPECT_EQ(ReadHostPortList("\t[::1]:3,,\n", &list), 1);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_STREQ(list[2].host.get(), "::1");

  // The entry b has no port, so the call returns 0 and clears all three earlier entries along with
  // a:1.
  EXPECT_EQ(ReadHostPortList("a:1 b", &list), 0);
  EXPECT_TRUE(list.empty());
  // Without a list the entries are still parsed and counted.
  EXPECT_EQ(ReadHostPortList("a:1 b:2 c:3", nullptr), 3);
  EXPECT_EQ(ReadHostPortList(nullptr, &list), 0);
  EXPECT_EQ(ReadHostPortList("", &list), 0);
  ClearHostPortList(nullptr);
}

// Puts a in the top byte, so Address(10, 1, 0, 255) is 0x0A0100FF. Components must be at most 255,
// or they would spill into the next byte.
uint32_t Address(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

TEST(ParseDottedQuadTest, ReadsComponents) {
  const struct {
    const char* text;
    uint32_t wildcard;
    bool ok;
    uint32_t address;
  } kCases[] = {
      {"10.1.*.300", 0, true, Address(10, 1, 0, 255)},
      {"10.1.*.300", 255, true, Address(10, 1, 255, 255)},
      {"1.2.3", 0, false, 0},
      {"1.2.3.4.", 0, true, Address(1, 2, 3, 4)},
      {"1.2.3.4.5", 0, false, 0},
      {"1.2.3.4..", 0, false, 0},
      {"1..3.4", 0, false, 0},
      {"1.2.3.-4", 0, false, 0},
      {"1.2.3.x", 0, false, 0},
      {"1.2.3.99999999999", 0, false, 0},
      {"255.255.255.255", 0, true, 0xFFFFFFFF},
  };
  // The first two rows differ only in the wildcard, which fills the third byte with 0 or 255,
  // while 300 is capped at 255 in both.
  for (const auto& c : kCases) {
    uint32_t address = 0;
    EXPECT_EQ(ParseDottedQuad(c.text, c.wildcard, &address), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(address, c.address) << c.text;
    }
  }
}

TEST(ParseAddressRangeTest, ReadsRangesMasksAndWildcards) {
  const struct {
    const char* text;
    bool ok;
    uint32_t low;
    uint32_t high;
  } kCases[] = {
      {"10.0.0.0/8", true, Address(10, 0, 0, 0), Address(10, 255, 255, 255)},
      {"10.0.0.1/32", true, Address(10, 0, 0, 1), Address(10, 0, 0, 1)},
      {"10.1.2.3/16", true, Address(10, 1, 0, 0), Address(10, 1, 255, 255)},
      {"10.0.0.0/7", false, 0, 0},
      {"10.0.0.0/33", false, 0, 0},
      {"10.0.0.0/300", false, 0, 0},
      {"10.0.*.*", true, Address(10, 0, 0, 0), Address(10, 0, 255, 255)},
      {"10.0.0.5-10.0.0.1", false, 0, 0},
      {"10.0.0.1-10.0.0.5", true, Address(10, 0, 0, 1), Address(10, 0, 0, 5)},
      {"10.0.0.1-10.0.*.*", true, Address(10, 0, 0, 1), Address(10, 0, 255, 255)},
      {"10.0.0", false, 0, 0},
  };
  for (const auto& c : kCases) {
    uint32_t low = 0;
    uint32_t high = 0;
    EXPECT_EQ(ParseAddressRange(c.text, &low, &high), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(low, c.low) << c.text;
    EXPECT_EQ(high, c.high) << c.text;
  }
}

}  // namespace
