/*
 * Checks the packet codec from both sides: Encode's output against a fixed byte sequence and
 * through a round trip, Decode against damaged bodies. Encode returns a packet with its length
 * prefix while Decode wants it without, so packets pass through body() in between. The last test
 * feeds randomly edited packets to Decode and sends whatever it accepts through Encode and Decode
 * once more.
 */
#include "internal/platform/esbuild/packet.h"

#include <gtest/gtest.h>

#include <random>

namespace vorn::platform::esbuild::packet {
namespace {

std::string body(const std::string& wire) { return wire.substr(4); }

TEST(Packet, EncodesTheServicesOwnExample) {
  // The on-start request as esbuild sends it (id 0, keys sorted).
  Value v = Value::Map();
  v.Set("command", Value::String("on-start"));
  v.Set("key", Value::Int(7));
  std::string wire = Encode(0, true, v);
  // The length is given because the literal holds NUL bytes. The prefix 0x2d is 45: 4 for the
  // header, 5 for the map tag and count, 11 and 13 for the first key and its string, 7 and 5 for
  // the second key and its integer. With the prefix's own 4 bytes that makes 49.
  std::string want(
      "\x2d\x00\x00\x00"
      "\x00\x00\x00\x00"
      "\x06\x02\x00\x00\x00"
      "\x07\x00\x00\x00"
      "command"
      "\x03\x08\x00\x00\x00"
      "on-start"
      "\x03\x00\x00\x00"
      "key"
      "\x02\x07\x00\x00\x00",
      49);
  EXPECT_EQ(wire, want);
  auto p = Decode(body(wire));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->isRequest);
  EXPECT_EQ(p->id, 0u);
  EXPECT_EQ(p->value.GetString("command"), "on-start");
  EXPECT_EQ(p->value.GetInt("key"), 7);
}

TEST(Packet, RoundTripsEveryKind) {
  Value v = Value::Map();
  v.Set("null", Value::Null());
  v.Set("t", Value::Bool(true));
  v.Set("neg", Value::Int(-1));  // travels as 0xFFFFFFFF
  v.Set("s", Value::String(std::string("a\0b", 3)));
  v.Set("b", Value::Bytes(std::string("\xff\x00\x01", 3)));
  v.Set("arr", Value::Array({Value::Int(1), Value::Array(), Value::Map()}));
  auto p = Decode(body(Encode(12345, false, v)));
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_FALSE(p->isRequest);
  EXPECT_EQ(p->id, 12345u);
  const Value& d = p->value;
  EXPECT_TRUE(d.Get("null")->IsNull());
  EXPECT_TRUE(d.GetBool("t"));
  EXPECT_EQ(d.GetInt("neg"), -1);
  EXPECT_EQ(d.GetString("s"), std::string("a\0b", 3));
  // GetBytes accepts a String too, so only the kind shows that the tag survived.
  EXPECT_EQ(d.Get("b")->kind, Value::Kind::Bytes);
  EXPECT_EQ(d.GetBytes("b"), std::string("\xff\x00\x01", 3));
  ASSERT_NE(d.GetArray("arr"), nullptr);
  EXPECT_EQ(d.GetArray("arr")->size(), 3u);
  // Typed reads of missing or mistyped fields give the fallback.
  EXPECT_EQ(d.GetString("neg", "fb"), "fb");
  EXPECT_EQ(d.GetInt("missing", 9), 9);
  EXPECT_EQ(d.GetArray("s"), nullptr);
}

TEST(Packet, MalformedInputIsAnError) {
  Value v = Value::Map();
  v.Set("k", Value::Array({Value::String("abc"), Value::Bytes("xy"), Value::Bool(false)}));
  std::string good = body(Encode(3, true, v));
  // Every truncation of a valid packet fails cleanly.
  for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(Decode(good.substr(0, n))) << "prefix " << n;
  // Each hand-written body starts with a zero header word, so decoding gets as far as the value.
  // "ab" is a literal of its own because a hex escape would take both letters as further digits.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"trailing byte", good + "x"},
      {"unknown tag", std::string("\0\0\0\0\x07", 5)},
      {"string longer than the packet", std::string("\0\0\0\0\x03\xff\xff\xff\x7f"
                                                    "ab",
                                                    11)},
      {"array count beyond the input", std::string("\0\0\0\0\x05\xff\xff\xff\xff", 9)},
      {"map count beyond the input", std::string("\0\0\0\0\x06\x00\x00\x00\x10", 9)},
      {"bool without its byte", std::string("\0\0\0\0\x01", 5)},
  };
  for (const auto& c : cases) EXPECT_FALSE(Decode(c.bytes)) << c.name;
  // Nesting deep enough to exhaust a naive recursive decoder.
  std::string deep("\0\0\0\0", 4);
  // Each round opens an array of one element, five bytes a level. The Null after the loop
  // completes the innermost one, so the body is well formed and depth alone is left to refuse.
  for (int i = 0; i < 100000; ++i) deep += std::string("\x05\x01\x00\x00\x00", 5);
  deep += '\0';
  EXPECT_FALSE(Decode(deep));
}

// A seeded mutation loop over real packets: the decoder must only ever
// accept or refuse, and what it accepts must encode again. (Run it under
// VORN_SANITIZE to catch an out-of-bounds read.)
TEST(Packet, MutatedPacketsNeverMisbehave) {
  Value msg = Value::Map();
  msg.Set("errors", Value::Array({Value::Map().Set("text", Value::String("boom")).Set("detail", Value::Int(-1))}));
  msg.Set("outputFiles",
          Value::Array({Value::Map().Set("path", Value::String("/a.js")).Set("contents", Value::Bytes("x"))}));
  std::string seed = body(Encode(5, false, msg));
  // A fixed seed gives the same edits on every run, so a failing round can be reproduced.
  std::mt19937 rng(20261221);
  for (int round = 0; round < 20000; ++round) {
    std::string b = seed;
    int edits = 1 + static_cast<int>(rng() % 4);
    // Erasing can empty the string, and the modulo by its size below would then divide by zero.
    for (int e = 0; e < edits && !b.empty(); ++e) {
      size_t at = rng() % b.size();
      switch (rng() % 3) {
        case 0:
          b[at] = static_cast<char>(rng());
          break;
        case 1:
          // Takes out one to eight bytes; erase stops at the end of the string when fewer remain.
          b.erase(at, 1 + rng() % 8);
          break;
        case 2:
          b.insert(at, 1, static_cast<char>(rng()));
          break;
      }
    }
    auto p = Decode(b);
    if (p) {
      EXPECT_TRUE(Decode(body(Encode(p->id, p->isRequest, p->value))));
    }
  }
}

}  // namespace
}  // namespace vorn::platform::esbuild::packet
