/*
 * Encodes and decodes the binary packets exchanged with esbuild. Encode writes a length word, a
 * word holding the id and direction, and then a tree of tagged values; Decode expects the same
 * without the length word, which the caller must have removed. Integers are 32-bit little-endian.
 * Decoded Bytes values point into the packet body and share its ownership, while strings and map
 * keys are copied out.
 */
#include "internal/platform/esbuild/packet.h"

#include <cstring>
#include <utility>

namespace vorn::platform::esbuild::packet {
namespace {

// Far deeper than anything the service sends; bounds the decoder's stack.
constexpr int kMaxDepth = 64;

// Shifts make the byte order independent of the host: 258 goes out as 02 01 00 00.
void putU32(std::string& out, uint32_t v) {
  char b[4] = {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff), static_cast<char>((v >> 16) & 0xff),
               static_cast<char>((v >> 24) & 0xff)};
  out.append(b, 4);
}

void putBytes(std::string& out, std::string_view s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

void encodeValue(std::string& out, const Value& v) {
  // The enum's number is the wire tag, so the numbering of Kind must agree with the cases in
  // Reader::value.
  out.push_back(static_cast<char>(v.kind));
  switch (v.kind) {
    case Value::Kind::Null:
      break;
    case Value::Kind::Bool:
      out.push_back(v.b ? 1 : 0);
      break;
    case Value::Kind::Int:
      // Negative numbers travel as two's complement: -1 is ff ff ff ff, and the cast in
      // Reader::value restores it.
      putU32(out, static_cast<uint32_t>(v.i));
      break;
    case Value::Kind::String:
    case Value::Kind::Bytes:
      putBytes(out, v.Data());
      break;
    case Value::Kind::Array:
      putU32(out, static_cast<uint32_t>(v.arr.size()));
      for (const Value& e : v.arr) encodeValue(out, e);
      break;
    case Value::Kind::Map:
      putU32(out, static_cast<uint32_t>(v.map.size()));
      for (const auto& [k, e] : v.map) {
        putBytes(out, k);
        encodeValue(out, e);
      }
      break;
  }
}

// A bounds-checked cursor over one packet body. Methods return false on short or malformed input
// and may leave pos_ partway through the item, so a false ends the decoding. pos_ never exceeds
// the size, which keeps the subtraction in the checks from wrapping around.
class Reader {
 public:
  // Relies on in_ being declared before owner_: members are initialised in that order, so *owner
  // is read before the pointer is moved away. Swapping the two declarations would dereference an
  // empty pointer.
  explicit Reader(std::shared_ptr<const std::string> owner) : in_(*owner), owner_(std::move(owner)) {}

  bool u8(uint8_t& v) {
    if (in_.size() - pos_ < 1) return false;
    v = static_cast<uint8_t>(in_[pos_++]);
    return true;
  }
  bool u32(uint32_t& v) {
    if (in_.size() - pos_ < 4) return false;
    v = ReadU32(in_.data() + pos_);
    pos_ += 4;
    return true;
  }
  bool bytes(std::string& s) {
    std::string_view v;
    if (!span(v)) return false;
    s.assign(v);
    return true;
  }
  bool span(std::string_view& v) {
    uint32_t n;
    // Compares with what is left instead of adding n to pos_, a sum that could overflow where
    // size_t has 32 bits.
    if (!u32(n) || in_.size() - pos_ < n) return false;
    v = in_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  size_t left() const { return in_.size() - pos_; }

  bool value(Value& v, int depth) {
    if (depth > kMaxDepth) return false;
    uint8_t tag;
    if (!u8(tag)) return false;
    switch (tag) {
      case 0:
        v.kind = Value::Kind::Null;
        return true;
      case 1: {
        uint8_t b;
        if (!u8(b)) return false;
        v.kind = Value::Kind::Bool;
        v.b = b != 0;
        return true;
      }
      case 2: {
        uint32_t n;
        if (!u32(n)) return false;
        v.kind = Value::Kind::Int;
        v.i = static_cast<int32_t>(n);
        return true;
      }
      case 3:
        v.kind = Value::Kind::String;
        return bytes(v.str);
      case 4:
        v.kind = Value::Kind::Bytes;
        // No copy is made: the view stays valid because the value shares ownership of the body.
        // One small Bytes value therefore keeps the whole packet in memory.
        v.owner = owner_;
        return span(v.view);
      case 5: {
        uint32_t n;
        if (!u32(n)) return false;
        // Every element takes at least its tag byte: a count beyond the
        // remaining input is malformed, and checking first keeps a hostile
        // count from reserving gigabytes.
        if (n > left()) return false;
        v.kind = Value::Kind::Array;
        v.arr.resize(n);
        for (uint32_t k = 0; k < n; ++k)
          if (!value(v.arr[k], depth + 1)) return false;
        return true;
      }
      case 6: {
        uint32_t n;
        if (!u32(n)) return false;
        // An entry needs at least 4 + 1 bytes. With 12 bytes left, 12 / 5 allows two entries, and
        // a count of 3 is refused before the resize.
        if (n > left() / 5) return false;  // key length word plus a tag
        v.kind = Value::Kind::Map;
        v.map.resize(n);
        for (uint32_t k = 0; k < n; ++k)
          if (!bytes(v.map[k].first) || !value(v.map[k].second, depth + 1)) return false;
        return true;
      }
      default:
        return false;
    }
  }

 private:
  std::string_view in_;
  std::shared_ptr<const std::string> owner_;
  size_t pos_ = 0;
};

}  // namespace

// Goes through unsigned char because plain char may be signed, and a byte of 0x80 or more would
// then spread ones into the higher bits. The caller must provide four readable bytes.
uint32_t ReadU32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint32_t>(u[0]) | static_cast<uint32_t>(u[1]) << 8 | static_cast<uint32_t>(u[2]) << 16 |
         static_cast<uint32_t>(u[3]) << 24;
}

Value Value::Bool(bool v) {
  Value r;
  r.kind = Kind::Bool;
  r.b = v;
  return r;
}
Value Value::Int(int32_t v) {
  Value r;
  r.kind = Kind::Int;
  r.i = v;
  return r;
}
Value Value::String(std::string v) {
  Value r;
  r.kind = Kind::String;
  r.str = std::move(v);
  return r;
}
Value Value::Bytes(std::string v) {
  Value r;
  r.kind = Kind::Bytes;
  r.str = std::move(v);
  return r;
}
Value Value::Array(std::vector<Value> v) {
  Value r;
  r.kind = Kind::Array;
  r.arr = std::move(v);
  return r;
}
Value Value::Map() {
  Value r;
  r.kind = Kind::Map;
  return r;
}

// Makes the value a map whatever it was before. An existing key keeps its position and gets the
// new value; a new one goes to the end, and encoding follows that order. Returns *this for
// chaining.
Value& Value::Set(std::string key, Value v) {
  kind = Kind::Map;
  for (auto& [k, e] : map)
    if (k == key) {
      e = std::move(v);
      return *this;
    }
  map.emplace_back(std::move(key), std::move(v));
  return *this;
}

// Casting const away is allowed because this method is itself called on a non-const object.
Value* Value::GetMut(std::string_view key) { return const_cast<Value*>(std::as_const(*this).Get(key)); }

const Value* Value::Get(std::string_view key) const {
  if (kind != Kind::Map) return nullptr;
  for (const auto& [k, e] : map)
    if (k == key) return &e;
  return nullptr;
}

// A value of another kind is treated like a missing key: the fallback comes back, with no
// conversion. GetInt and GetBool do the same.
std::string Value::GetString(std::string_view key, std::string fallback) const {
  const Value* v = Get(key);
  return v && v->kind == Kind::String ? v->str : fallback;
}

std::string Value::GetBytes(std::string_view key) const {
  const Value* v = Get(key);
  return v && (v->kind == Kind::String || v->kind == Kind::Bytes) ? std::string(v->Data()) : std::string();
}

int32_t Value::GetInt(std::string_view key, int32_t fallback) const {
  const Value* v = Get(key);
  return v && v->kind == Kind::Int ? v->i : fallback;
}

bool Value::GetBool(std::string_view key, bool fallback) const {
  const Value* v = Get(key);
  return v && v->kind == Kind::Bool ? v->b : fallback;
}

// Null means missing or not an array, which differs from a pointer to an empty one. The array
// still belongs to this value.
const std::vector<Value>* Value::GetArray(std::string_view key) const {
  const Value* v = Get(key);
  return v && v->kind == Kind::Array ? &v->arr : nullptr;
}

std::string Encode(uint32_t id, bool isRequest, const Value& value) {
  std::string out;
  out.reserve(256);
  // Room for the length, filled in once the size is known.
  putU32(out, 0);
  // The low bit marks a response: id 5 gives 10 as a request and 11 as a response. The shift drops
  // the top bit, so ids must stay below 2^31 to come back unchanged.
  putU32(out, (id << 1) | (isRequest ? 0u : 1u));
  encodeValue(out, value);
  // The length does not count its own four bytes. A Null value makes 9 bytes in all, with a length
  // of 5.
  uint32_t n = static_cast<uint32_t>(out.size() - 4);
  std::string len;
  putU32(len, n);
  std::memcpy(out.data(), len.data(), 4);
  return out;
}

// Copies the body, so the result does not depend on the caller's buffer; the overload below avoids
// that copy.
Result<Packet> Decode(std::string_view body) { return Decode(std::make_shared<const std::string>(body)); }

// The pointer must not be null, since Reader dereferences it at once.
Result<Packet> Decode(std::shared_ptr<const std::string> body) {
  Reader r(std::move(body));
  Packet p;
  uint32_t word;
  if (!r.u32(word)) return Fail(Errorf("malformed packet from esbuild: too short"));
  p.isRequest = (word & 1) == 0;
  p.id = word >> 1;
  if (!r.value(p.value, 0)) return Fail(Errorf("malformed packet from esbuild"));
  // A body must hold exactly one value; leftover bytes fail the whole packet.
  if (r.left() != 0) return Fail(Errorf("malformed packet from esbuild: %zu trailing bytes", r.left()));
  return p;
}

}  // namespace vorn::platform::esbuild::packet
