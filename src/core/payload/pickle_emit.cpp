/*
 * Writes a tree of plain values as pickle opcodes appended to a caller's byte buffer, ready for a
 * stack-based unpickler. emit_value hands the active alternative to an Emitter, and tuples and
 * lists come back through emit_items to emit_value, so nesting is followed by recursion. Operands
 * go out before the opcode that consumes them, and each finished value leaves exactly one object
 * on the unpickler's stack, which the enclosing container relies on. The buffer is the sole shared
 * state, and bytes already in it are left alone.
 */
#include "core/payload/pickle_emit.hpp"

#include <bit>
#include <cstring>
#include <limits>

namespace zelkor::core::pickle_emit {

namespace {

// Opcode bytes, by their standard names.
constexpr std::uint8_t NONE = 0x4E;
constexpr std::uint8_t NEWTRUE = 0x88;
constexpr std::uint8_t NEWFALSE = 0x89;
constexpr std::uint8_t BININT1 = 0x4B;
constexpr std::uint8_t BININT2 = 0x4D;
constexpr std::uint8_t BININT = 0x4A;
constexpr std::uint8_t LONG1 = 0x8A;
constexpr std::uint8_t BINFLOAT = 0x47;
constexpr std::uint8_t SHORT_BINUNICODE = 0x8C;
constexpr std::uint8_t BINUNICODE = 0x58;
constexpr std::uint8_t BINUNICODE8 = 0x8D;
// STACK_GLOBAL and the SHORT_BINUNICODE and BINUNICODE8 text forms exist only from protocol 4 on,
// so the reader has to support that protocol.
constexpr std::uint8_t STACK_GLOBAL = 0x93;
constexpr std::uint8_t EMPTY_TUPLE = 0x29;
constexpr std::uint8_t TUPLE1 = 0x85;
constexpr std::uint8_t TUPLE2 = 0x86;
constexpr std::uint8_t TUPLE3 = 0x87;
constexpr std::uint8_t TUPLE = 0x74;
constexpr std::uint8_t MARK = 0x28;
constexpr std::uint8_t EMPTY_LIST = 0x5D;
constexpr std::uint8_t APPEND = 0x61;
constexpr std::uint8_t APPENDS = 0x65;
constexpr std::uint8_t EMPTY_DICT = 0x7D;
constexpr std::uint8_t SETITEM = 0x73;
constexpr std::uint8_t REDUCE = 0x52;
constexpr std::uint8_t BUILD = 0x62;

// Little-endian, the low `n` bytes.
void put_le(Bytes& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A fixed text of the program, always shorter than 256 bytes.
void short_text(Bytes& out, std::string_view text) {
  out.push_back(SHORT_BINUNICODE);
  // One byte holds the length, so a text of 256 bytes would be written as length 0 and its bytes
  // read as opcodes.
  out.push_back(static_cast<std::uint8_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// STACK_GLOBAL pops the name first and the module below it, so the module has to be pushed first.
void global(Bytes& out, std::string_view module, std::string_view name) {
  short_text(out, module);
  short_text(out, name);
  out.push_back(STACK_GLOBAL);
}

void optional_int(Bytes& out, const std::optional<std::int64_t>& v) {
  if (v) {
    emit_int(out, *v);
  } else {
    out.push_back(NONE);
  }
}

void emit_items(Bytes& out, const std::vector<PickleValue>& items) {
  for (const PickleValue& item : items) emit_value(out, item);
}

struct Emitter {
  Bytes& out;
  void operator()(std::monostate) const { out.push_back(NONE); }
  // Matches bool exactly, so a flag stays True or False instead of becoming the integer 1 or 0.
  void operator()(bool b) const { out.push_back(b ? NEWTRUE : NEWFALSE); }
  void operator()(std::int64_t v) const { emit_int(out, v); }
  void operator()(double d) const {
    out.push_back(BINFLOAT);
    const auto bits = std::bit_cast<std::uint64_t>(d);
    // BINFLOAT takes its eight bytes highest first, unlike the integer and length operands; 1.0
    // goes out as 3F F0 and six zero bytes.
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  void operator()(const std::string& s) const { emit_str(out, s); }
  void operator()(const FutureKey& f) const {
    global(out, "types", "SimpleNamespace");
    // REDUCE calls the type with the empty tuple and leaves a bare namespace. SETITEM then fills
    // the dict above it, and BUILD merges that dict into the namespace's attributes. The dict has
    // to stay on top of the namespace until BUILD takes both.
    out.push_back(EMPTY_TUPLE);
    out.push_back(REDUCE);
    out.push_back(EMPTY_DICT);
    short_text(out, "__zelkor_future_key__");
    emit_str(out, f.key);
    out.push_back(SETITEM);
    out.push_back(BUILD);
  }
  void operator()(const Slice& s) const {
    global(out, "builtins", "slice");
    optional_int(out, s.start);
    optional_int(out, s.stop);
    optional_int(out, s.step);
    out.push_back(TUPLE3);
    out.push_back(REDUCE);
  }
  void operator()(const Tuple& t) const {
    // Up to three items have opcodes that imply their count and need no MARK. From four on, TUPLE
    // gathers everything above the MARK, so the MARK must precede the items.
    switch (t.items.size()) {
      case 0:
        out.push_back(EMPTY_TUPLE);
        return;
      case 1:
        emit_items(out, t.items);
        out.push_back(TUPLE1);
        return;
      case 2:
        emit_items(out, t.items);
        out.push_back(TUPLE2);
        return;
      case 3:
        emit_items(out, t.items);
        out.push_back(TUPLE3);
        return;
      default:
        out.push_back(MARK);
        emit_items(out, t.items);
        out.push_back(TUPLE);
    }
  }
  void operator()(const List& l) const {
    out.push_back(EMPTY_LIST);
    if (l.items.empty()) return;
    // A single item needs only APPEND, one byte less than MARK with APPENDS. The list itself is
    // pushed before the MARK, as APPENDS extends the object just below it.
    if (l.items.size() == 1) {
      emit_value(out, l.items.front());
      out.push_back(APPEND);
      return;
    }
    out.push_back(MARK);
    emit_items(out, l.items);
    out.push_back(APPENDS);
  }
};

}  // namespace

void emit_value(Bytes& out, const PickleValue& value) { std::visit(Emitter{out}, value.v); }

void emit_int(Bytes& out, std::int64_t v) {
  // The one- and two-byte forms are unsigned, so negative values skip them: 200 takes BININT1, 300
  // takes BININT2 with bytes 2C 01, and -1 takes the signed four-byte BININT.
  if (v >= 0 && v < 256) {
    out.push_back(BININT1);
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v >= 0 && v < 65536) {
    out.push_back(BININT2);
    put_le(out, static_cast<std::uint64_t>(v), 2);
  } else if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max()) {
    out.push_back(BININT);
    put_le(out, static_cast<std::uint64_t>(v), 4);
  } else {
    // The fewest low bytes of the two's complement form whose top byte still
    // carries the sign.
    const auto bits = static_cast<std::uint64_t>(v);
    int n = 8;
    while (n > 1) {
      const auto top = static_cast<std::uint8_t>(bits >> (8 * (n - 1)));
      const auto below = static_cast<std::uint8_t>(bits >> (8 * (n - 2)));
      // A top byte can go only if it is pure sign extension and the next byte has the same sign
      // bit. For 2147483648 the three highest zero bytes go, but the fifth stays because the byte
      // below it is 80, which alone on top would read as negative; n ends at 5.
      const bool droppable = v < 0 ? (top == 0xFF && (below & 0x80) != 0) : (top == 0x00 && (below & 0x80) == 0);
      if (!droppable) break;
      --n;
    }
    out.push_back(LONG1);
    out.push_back(static_cast<std::uint8_t>(n));
    put_le(out, bits, n);
  }
}

void emit_str(Bytes& out, std::string_view text) {
  const std::uint64_t n = text.size();
  if (n < 256) {
    out.push_back(SHORT_BINUNICODE);
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= std::numeric_limits<std::uint32_t>::max()) {
    out.push_back(BINUNICODE);
    put_le(out, n, 4);
  } else {
    // Beyond the 4-byte length: the 8-byte form protocol 4 reads.
    out.push_back(BINUNICODE8);
    put_le(out, n, 8);
  }
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace zelkor::core::pickle_emit
