/*
 * Decodes a binary records blob into pending tasks, each with its arguments, key, dependency keys,
 * function and group. decode_blob reads chunks strictly in sequence through one Reader, whose
 * position is shared by the helpers, so every field must be consumed in wire order even when its
 * value is checked later. Records are first collected as Kept entries, and a second pass attaches
 * functions once the table is complete. A Budget runs through both passes, and the first error
 * ends decoding with no partial result.
 */
#include "core/payload/records_proto.hpp"

#include <bit>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/base/utf8.hpp"

// Binds the value of a Result to `name`, or returns its error.
#define RECORDS_TRY(name, expr)                                                  \
  auto name##_result = (expr);                                                   \
  if (!name##_result) return std::unexpected(std::move(name##_result.error())); \
  auto name = std::move(*name##_result)

namespace zelkor::core::records_proto {

namespace {

using pickle_emit::PickleValue;

// Expects at most eight bytes. Each is widened before the shift, as a promoted int could not be
// shifted by 32 or more; bytes 2C 01 give 0x2C + 0x100 = 300.
std::uint64_t little_endian(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) v |= std::uint64_t{bytes[i]} << (8 * i);
  return v;
}

// What is left of the limit on the bytes the blob's tasks come to.
class Budget {
 public:
  explicit Budget(std::uint64_t limit) noexcept : limit_(limit), left_(limit) {}

  Result<void> spend(std::uint64_t n) {
    // Compared before subtracting, so the unsigned remainder cannot wrap. Spending exactly what is
    // left succeeds, and a refused amount leaves the remainder as it was.
    if (n > left_) {
      return fail(fmt::format("records blob decodes to more than {} bytes of keys and function pickles", limit_));
    }
    left_ -= n;
    return {};
  }

 private:
  std::uint64_t limit_;
  std::uint64_t left_;
};

// One kept record, its function resolved only once the whole table is known.
struct Kept {
  PickleValue arguments;
  std::string key;
  std::vector<std::string> dependencies;
  // Position in the table that spans all chunks, not the index within the record's own chunk.
  std::size_t function_entry = 0;
  // Points into the caller's group names or at the static empty group, so it may be used only
  // while decode_blob runs.
  const std::optional<std::string>* group = nullptr;
};

// Builds the tuple for an index expression, whose elements each carry a tag: 0 for a slice, 1 for
// a plain integer. A count of zero gives the empty tuple.
Result<PickleValue> decode_index_tuple(Reader& reader) {
  RECORDS_TRY(count, reader.u8());
  pickle_emit::Tuple tuple;
  for (unsigned i = 0; i < count; ++i) {
    RECORDS_TRY(tag, reader.u8());
    if (tag == 0) {
      pickle_emit::Slice slice;
      // Each part has its own presence byte, and an absent part has no value bytes to skip. A
      // slice with only a stop of 5 reads 0, then 1 and the eight bytes of 5, then 0.
      for (std::optional<std::int64_t>* part : {&slice.start, &slice.stop, &slice.step}) {
        RECORDS_TRY(present, reader.u8());
        if (present == 0) continue;
        RECORDS_TRY(value, reader.i64());
        *part = value;
      }
      tuple.items.push_back(PickleValue{std::move(slice)});
    } else if (tag == 1) {
      RECORDS_TRY(value, reader.i64());
      tuple.items.push_back(PickleValue{value});
    } else {
      return fail(fmt::format("unknown index-element tag {}", tag));
    }
  }
  return PickleValue{std::move(tuple)};
}

// Decodes one tagged argument slot, calling itself for list items. Dependency keys are appended to
// `dependencies` in the order they are met, at any nesting level, and repeats are kept. After an
// error the list may hold keys from the part already read.
Result<PickleValue> decode_slot_at(Reader& reader, std::span<const std::string> dependency_names,
                                   std::vector<std::string>& dependencies, Budget& budget, std::size_t depth) {
  RECORDS_TRY(tag, reader.u8());
  switch (tag) {
    case 0: {
      RECORDS_TRY(index, reader.u32());
      RECORDS_TRY(coords, reader.coord());
      // Both the index and the coordinates have been read by now; the check comes before the name
      // is looked up.
      if (index >= dependency_names.size()) return fail("dep name index out of range");
      std::string key = key_string(dependency_names[index], coords);
      // Kept twice: in the argument and in the dependency list.
      if (auto spent = budget.spend(2 * std::uint64_t{key.size()}); !spent) return std::unexpected(spent.error());
      // The list gets a copy, so this has to come before the key is moved into the argument.
      dependencies.push_back(key);
      return PickleValue{pickle_emit::FutureKey{std::move(key)}};
    }
    case 1:
      return decode_index_tuple(reader);
    // Untagged elements, all integers, so nothing but the count precedes the values.
    case 2: {
      RECORDS_TRY(count, reader.u8());
      pickle_emit::Tuple tuple;
      for (unsigned i = 0; i < count; ++i) {
        RECORDS_TRY(value, reader.i64());
        tuple.items.push_back(PickleValue{value});
      }
      return PickleValue{std::move(tuple)};
    }
    case 3: {
      RECORDS_TRY(count, reader.u32());
      // Bounds the recursion. Top-level slots have depth 0, so lists may nest kMaxListDepth
      // levels, and one level more is refused even when it is empty.
      if (depth >= kMaxListDepth) return fail(fmt::format("list slots nest deeper than {}", kMaxListDepth));
      // Every slot takes at least one byte, so the loop ends with the bytes.
      pickle_emit::List list;
      for (std::uint32_t i = 0; i < count; ++i) {
        RECORDS_TRY(item, decode_slot_at(reader, dependency_names, dependencies, budget, depth + 1));
        list.items.push_back(std::move(item));
      }
      return PickleValue{std::move(list)};
    }
    case 4: {
      RECORDS_TRY(kind, reader.u8());
      if (kind == 0) {
        RECORDS_TRY(value, reader.i64());
        return PickleValue{value};
      }
      if (kind == 1) {
        RECORDS_TRY(value, reader.f64());
        return PickleValue{value};
      }
      return fail(fmt::format("unknown scalar num tag {}", kind));
    }
    default:
      return fail(fmt::format("unsupported slot tag {} (literal/callkw?)", tag));
  }
}

Result<std::vector<std::string>> read_strings(Reader& reader) {
  RECORDS_TRY(count, reader.u32());
  // No room is reserved from the count, as it comes from the blob and may far exceed the bytes
  // that follow; the vector grows only with strings actually read.
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < count; ++i) {
    RECORDS_TRY(text, reader.string());
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace

// ---- Reader ----

Result<std::span<const std::uint8_t>> Reader::take(std::size_t n) {
  // The sum is tested for wrapping first, as a wrapped end would pass the bounds check below. On
  // either failure the position stays put. The returned span is a view of the blob's bytes, not a
  // copy.
  if (position_ + n < position_) return fail("length overflow");
  if (position_ + n > bytes_.size()) return fail("unexpected end of records blob");
  std::span<const std::uint8_t> out = bytes_.subspan(position_, n);
  position_ += n;
  return out;
}

Result<std::uint8_t> Reader::u8() {
  RECORDS_TRY(bytes, take(1));
  return bytes[0];
}

Result<std::uint32_t> Reader::u32() {
  RECORDS_TRY(bytes, take(4));
  return static_cast<std::uint32_t>(little_endian(bytes));
}

Result<std::int64_t> Reader::i64() {
  RECORDS_TRY(bytes, take(8));
  return static_cast<std::int64_t>(little_endian(bytes));
}

Result<double> Reader::f64() {
  RECORDS_TRY(bytes, take(8));
  // The blob stores doubles lowest byte first, and the bit pattern is kept as it is, NaN payloads
  // and negative zero included.
  return std::bit_cast<double>(little_endian(bytes));
}

Result<std::vector<std::uint32_t>> Reader::coord() {
  RECORDS_TRY(count, u8());
  std::vector<std::uint32_t> out;
  for (unsigned i = 0; i < count; ++i) {
    RECORDS_TRY(value, u32());
    out.push_back(value);
  }
  return out;
}

Result<std::span<const std::uint8_t>> Reader::varbytes() {
  RECORDS_TRY(length, u32());
  return take(length);
}

Result<std::string> Reader::string() {
  RECORDS_TRY(bytes, varbytes());
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // check_utf8 gives a true value when the text is malformed. The string is copied only after
  // passing, and no longer depends on the blob's memory.
  if (check_utf8(text)) return fail("non-utf8 string in records blob");
  return std::string(text);
}

// ---- keys and slots ----

std::string key_string(std::string_view name, std::span<const std::uint32_t> coords) {
  std::string out = "('";
  out += name;
  // Keys are spelled like Python tuples, where a lone element needs a trailing comma: name x gives
  // ('x',) without coordinates and ('x', 1, 2) with coordinates 1 and 2.
  if (coords.empty()) return out + "',)";
  out += "'";
  for (std::uint32_t c : coords) fmt::format_to(std::back_inserter(out), ", {}", c);
  out += ")";
  return out;
}

Result<PickleValue> decode_slot(Reader& reader, std::span<const std::string> dependency_names,
                                std::vector<std::string>& dependencies) {
  // A fresh budget for each call, so the limit applies to one slot with everything nested in it.
  Budget budget(kMaxDecodedBytes);
  return decode_slot_at(reader, dependency_names, dependencies, budget, 0);
}

// ---- the blob ----

Result<std::vector<Pending>> decode_blob(std::span<const std::uint8_t> blob,
                                         std::span<const std::optional<std::string>> group_names,
                                         const SharedBytes& identity_function, std::uint64_t max_decoded) {
  Reader reader(blob);
  Budget budget(max_decoded);
  RECORDS_TRY(version, reader.u8());
  if (version != 1) return fail(fmt::format("records protocol version {}, expected 1", version));
  RECORDS_TRY(chunk_count, reader.u32());

  // Chunks beyond the given group names have no group. The static gives them an object to point at
  // that outlives the loop.
  static const std::optional<std::string> kNoGroup;
  std::vector<SharedBytes> functions;
  std::optional<std::size_t> identity_entry;
  std::vector<Kept> kept;
  for (std::uint32_t c = 0; c < chunk_count; ++c) {
    const std::optional<std::string>* group = c < group_names.size() ? &group_names[c] : &kNoGroup;
    RECORDS_TRY(grammar, reader.u8());
    if (grammar != 1) return fail(fmt::format("records chunk grammar version {}, expected 1", grammar));
    RECORDS_TRY(names, read_strings(reader));
    RECORDS_TRY(dependency_names, read_strings(reader));
    // Taken before this chunk's functions are added, so that a record's index counts from the
    // chunk's first function. With two functions in chunk 0 and the identity function added after
    // them, chunk 1 starts at 3 and its index 0 means entry 3.
    const std::size_t base = functions.size();
    RECORDS_TRY(function_count, reader.u32());
    for (std::uint32_t f = 0; f < function_count; ++f) {
      RECORDS_TRY(pickle, reader.varbytes());
      functions.emplace_back(pickle);
    }

    RECORDS_TRY(record_count, reader.u32());
    for (std::uint32_t r = 0; r < record_count; ++r) {
      RECORDS_TRY(name_index, reader.u32());
      RECORDS_TRY(coords, reader.coord());
      if (name_index >= names.size()) return fail("task name index out of range");
      Kept record;
      record.key = key_string(names[name_index], coords);
      if (auto spent = budget.spend(record.key.size()); !spent) return std::unexpected(spent.error());
      record.group = group;
      RECORDS_TRY(compute, reader.u8());
      if (compute == 0) {
        RECORDS_TRY(index, reader.u32());
        record.function_entry = base + index;
      } else if (compute == 2) {
        // The identity function joins the table at its first use and is shared by later records of
        // every chunk. It is added after the current chunk's functions, so their positions do not
        // shift.
        if (!identity_entry) {
          identity_entry = functions.size();
          functions.push_back(identity_function);
        }
        record.function_entry = *identity_entry;
      } else {
        return fail(fmt::format("unknown compute tag {}", compute));
      }
      RECORDS_TRY(argument_count, reader.u8());
      pickle_emit::Tuple arguments;
      for (unsigned a = 0; a < argument_count; ++a) {
        // Top-level arguments share the record's dependency list and the blob's budget, so the
        // limit holds for all records together.
        RECORDS_TRY(value, decode_slot_at(reader, dependency_names, record.dependencies, budget, 0));
        arguments.items.push_back(std::move(value));
      }
      record.arguments = PickleValue{std::move(arguments)};
      kept.push_back(std::move(record));
    }
  }

  std::vector<Pending> out;
  out.reserve(kept.size());
  for (Kept& record : kept) {
    // An index may reach into a later chunk's functions, so it is checked
    // against the whole table.
    if (record.function_entry >= functions.size()) return fail("task function index out of range");
    // Shared here, but copied into the task's run_spec later.
    if (auto spent = budget.spend(functions[record.function_entry].size()); !spent) {
      return std::unexpected(spent.error());
    }
    out.push_back(Pending{std::move(record.arguments), std::move(record.key), std::move(record.dependencies),
                          functions[record.function_entry], *record.group});
  }
  return out;
}

}  // namespace zelkor::core::records_proto

#undef RECORDS_TRY
