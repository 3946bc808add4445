// The wire format of esbuild's stdio service: length-prefixed packets that
// carry one tagged value each. Private to this folder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace vorn::platform::esbuild::packet {

// One protocol value. Strings and byte strings both keep raw bytes in str;
// the tag tells them apart on the wire (contents must go as Bytes). A byte
// string decoded from a packet is instead a view into the packet's buffer,
// which `owner` keeps alive: output contents run to megabytes and are not
// copied out of the buffer they were read into.
struct Value {
  enum class Kind : uint8_t { Null = 0, Bool = 1, Int = 2, String = 3, Bytes = 4, Array = 5, Map = 6 };
  Kind kind = Kind::Null;
  bool b = false;
  int32_t i = 0;
  std::string str;
  std::string_view view;
  std::shared_ptr<const std::string> owner;
  std::vector<Value> arr;
  std::vector<std::pair<std::string, Value>> map;

  static Value Null() { return {}; }
  static Value Bool(bool v);
  static Value Int(int32_t v);
  static Value String(std::string v);
  static Value Bytes(std::string v);
  static Value Array(std::vector<Value> v = {});
  static Value Map();

  // Map building and lookup; lookups on a non-map return null.
  Value& Set(std::string key, Value v);
  const Value* Get(std::string_view key) const;
  Value* GetMut(std::string_view key);

  bool IsNull() const { return kind == Kind::Null; }
  bool IsString() const { return kind == Kind::String; }
  // The bytes of a String or Bytes value, wherever they are kept.
  std::string_view Data() const { return owner ? view : std::string_view(str); }
  // Typed reads with a fallback when the field is missing or of another kind.
  std::string GetString(std::string_view key, std::string fallback = {}) const;
  std::string GetBytes(std::string_view key) const;  // String or Bytes
  int32_t GetInt(std::string_view key, int32_t fallback = 0) const;
  bool GetBool(std::string_view key, bool fallback = false) const;
  const std::vector<Value>* GetArray(std::string_view key) const;
};

struct Packet {
  uint32_t id = 0;
  bool isRequest = false;
  Value value;
};

// The whole packet as it goes on the wire, length prefix included.
std::string Encode(uint32_t id, bool isRequest, const Value& value);

// Decodes one packet body (the bytes after the length prefix). Byte strings
// become views into `body`, which they keep alive. Malformed input
// (truncation, unknown tag, trailing bytes, absurd counts, nesting too deep)
// is an error, never undefined behaviour.
Result<Packet> Decode(std::shared_ptr<const std::string> body);
// The same on a copy of `body`.
Result<Packet> Decode(std::string_view body);

// Little-endian u32 at p (p must hold four bytes).
uint32_t ReadU32(const char* p);

}  // namespace vorn::platform::esbuild::packet
