#pragma once
// Pickle opcodes written straight from a small tree of plain values, without
// the Python interpreter, so that argument tuples decoded from a records blob
// become argument pickles on a thread that does not hold the interpreter
// lock. Only standard opcodes of protocols up to 4 are written, no memo and
// no frames: the same tree always gives the same bytes. The caller frames
// the value (PROTO 4 ... STOP).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/shared_bytes.hpp"

namespace zelkor::core::pickle_emit {

struct PickleValue;

// A task key; unpickles to the dependency placeholder, a types.SimpleNamespace
// whose one attribute __zelkor_future_key__ holds the key.
struct FutureKey {
  std::string key;
  friend bool operator==(const FutureKey&, const FutureKey&) = default;
};

// Unpickles to builtins.slice(start, stop, step), an absent part as None.
struct Slice {
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> stop;
  std::optional<std::int64_t> step;
  friend bool operator==(const Slice&, const Slice&) = default;
};

struct Tuple {
  std::vector<PickleValue> items;
  friend bool operator==(const Tuple&, const Tuple&) = default;
};

struct List {
  std::vector<PickleValue> items;
  friend bool operator==(const List&, const List&) = default;
};

struct PickleValue {
  // The variants in their fixed order: None, Bool, Int, Float, Str,
  // FutureKey, Slice, Tuple, List.
  std::variant<std::monostate, bool, std::int64_t, double, std::string, FutureKey, Slice, Tuple, List> v;
  friend bool operator==(const PickleValue&, const PickleValue&) = default;
};

inline constexpr std::uint8_t kProto = 0x80;
inline constexpr std::uint8_t kStop = 0x2E;

// Appends the opcodes that rebuild the value (depth first).
void emit_value(Bytes& out, const PickleValue& value);
// Appends the opcodes of one integer, in the smallest form that holds it.
void emit_int(Bytes& out, std::int64_t v);
// Appends the opcodes of one text (length counted in UTF-8 bytes).
void emit_str(Bytes& out, std::string_view text);

}  // namespace zelkor::core::pickle_emit
