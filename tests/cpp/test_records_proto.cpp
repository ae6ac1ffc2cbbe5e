/*
 * Builds records blobs piece by piece and checks what decode_blob makes of them: pending tasks
 * with keys, arguments, dependencies, functions and groups, or one exact error text. Valid blobs
 * mostly go through decode() and malformed ones through error_of(), while one_slot() wraps a
 * single argument slot in a small valid chunk. Later tests cut a valid blob at every length, nest
 * lists up to the bound and set a limit on the decoded size. The last one drives Reader directly.
 * The builder calls append bytes, so their order is the order on the wire.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/payload/records_proto.hpp"
#include "records_blob.hpp"

using namespace zelkor::core;
using namespace zelkor::core::records_proto;
using pickle_emit::FutureKey;
using pickle_emit::PickleValue;
using pickle_emit::Slice;
using pickle_emit::Tuple;
using records_blob::Blob;
using records_blob::blob;

namespace {

// The function pickle that identity records are expected to carry; its text differs from the other
// function names, so a wrong table lookup shows.
const SharedBytes kIdentity(std::string_view("identity-pickle"));

// With the default empty `groups`, no chunk has a group. The size limit is left at decode_blob's
// default.
Result<std::vector<Pending>> decode(const Blob& b, std::vector<std::optional<std::string>> groups = {}) {
  return decode_blob(b.bytes, groups, kIdentity);
}

// If decoding succeeds, the empty string is returned instead of reading an error that isn't there;
// the caller's comparison then fails as well, since the expected texts are not empty.
std::string error_of(const Blob& b) {
  auto result = decode(b);
  EXPECT_FALSE(result.has_value());
  return result ? std::string() : result.error().message;
}

// Throws std::bad_variant_access unless the arguments are held as a PickleValue tuple. The
// reference points into `p`, so the task must outlive it.
const Tuple& arguments_of(const Pending& p) { return std::get<Tuple>(std::get<PickleValue>(p.arguments).v); }

// One chunk, names ["a"], dependency names ["b"], one function "f", one
// record of task ('a', 1) whose one argument is the slot `slot`.
Blob one_slot(const Blob& slot) {
  // The record declares exactly one argument, so `slot` must encode one whole slot; its bytes are
  // appended unchanged.
  Blob b = blob(1).chunk({"a"}, {"b"}, {"f"}).u32(1).record(0, {1}, 0, 1);
  b.bytes.insert(b.bytes.end(), slot.bytes.begin(), slot.bytes.end());
  return b;
}

// A name without coordinates keeps the comma of a one-element tuple. The largest u32 must print as
// 4294967295, not as -1.
TEST(RecordsKeys, ReprOfTheNameAndCoordinates) {
  EXPECT_EQ(key_string("x", {}), "('x',)");
  const std::vector<std::uint32_t> coords{0, 3};
  EXPECT_EQ(key_string("x", coords), "('x', 0, 3)");
  const std::vector<std::uint32_t> big{4294967295u};
  EXPECT_EQ(key_string("sum-abc", big), "('sum-abc', 4294967295)");
}

TEST(RecordsBlob, EmptyBlobsAndTrailingBytes) {
  EXPECT_TRUE(decode(blob(0))->empty());
  Blob trailing = blob(0);
  trailing.u8(0xAB).u8(0xCD);
  EXPECT_TRUE(decode(trailing)->empty());
  // A chunk without records adds nothing, but its functions count.
  EXPECT_TRUE(decode(blob(1).chunk({"a"}, {}, {"f"}).u32(0))->empty());
}

// Name index 0 in the dependency names is "b", so the slot with coordinate 2 gives ('b', 2). The
// key must appear both in the argument's place and in the dependency list.
TEST(RecordsBlob, DependencySlotBecomesFutureKeyAndDependency) {
  auto tasks = decode(one_slot(Blob().dep(0, {2})));
  ASSERT_TRUE(tasks) << tasks.error().message;
  ASSERT_EQ(tasks->size(), 1u);
  const Pending& t = tasks->front();
  EXPECT_EQ(t.key, "('a', 1)");
  EXPECT_EQ(arguments_of(t).items, (std::vector<PickleValue>{PickleValue{FutureKey{"('b', 2)"}}}));
  EXPECT_EQ(t.dependencies, (std::vector<std::string>{"('b', 2)"}));
  EXPECT_EQ(t.function.view(), "f");
  EXPECT_FALSE(t.group.has_value());
}

TEST(RecordsBlob, EverySlotKind) {
  Blob args;
  args.u8(1).u8(3);                             // index tuple of three elements:
  // An element starts with its tag, 0 for a slice. Start, stop and step follow, each as a flag
  // byte with an i64 after it if the flag is set.
  args.u8(0).u8(0).u8(1).i64(5).u8(7).i64(-1);  //   slice(None, 5, -1): any non-zero flag is present
  args.u8(1).i64(-9);                           //   -9
  args.u8(0).u8(1).i64(0).u8(0).u8(0);          //   slice(0, None, None)
  // Five arguments are declared, so exactly five slots must follow: index tuple, integer tuple,
  // list, float and empty list.
  Blob b = blob(1).chunk({"a"}, {"b"}, {"f"}).u32(1).record(0, {}, 0, 5);
  b.bytes.insert(b.bytes.end(), args.bytes.begin(), args.bytes.end());
  b.u8(2).u8(2).i64(3).i64(-4);  // integer tuple (3, -4)
  b.u8(3).u32(3).number(7).dep(0, {0}).u8(3).u32(1).dep(0, {0});  // [7, P, [P]]: the repeat is kept
  b.real(2.5);
  b.u8(3).u32(0);  // []
  auto tasks = decode(b);
  ASSERT_TRUE(tasks) << tasks.error().message;
  const PickleValue p{FutureKey{"('b', 0)"}};
  const std::vector<PickleValue> expected{
      PickleValue{Tuple{{PickleValue{Slice{std::nullopt, 5, -1}}, PickleValue{std::int64_t{-9}},
                         PickleValue{Slice{0, std::nullopt, std::nullopt}}}}},
      PickleValue{Tuple{{PickleValue{std::int64_t{3}}, PickleValue{std::int64_t{-4}}}}},
      PickleValue{pickle_emit::List{{PickleValue{std::int64_t{7}}, p, PickleValue{pickle_emit::List{{p}}}}}},
      PickleValue{2.5},
      PickleValue{pickle_emit::List{}},
  };
  EXPECT_EQ(arguments_of(tasks->front()).items, expected);
  EXPECT_EQ(tasks->front().key, "('a',)");
  // The dependency inside the inner list is collected too, and the same key is listed once for
  // each time it occurs.
  EXPECT_EQ(tasks->front().dependencies, (std::vector<std::string>{"('b', 0)", "('b', 0)"}));
}

// The table comes to f0, f1, identity-pickle, g0. Chunk 1's function 0 is therefore entry 3; a
// base of 2, which leaves out the identity entry, would pick identity-pickle for it.
TEST(RecordsBlob, FunctionTableBasesCountTheIdentityEntry) {
  // Chunk 0: two functions and an identity record; chunk 1's base is then 3.
  Blob b = blob(2);
  b.chunk({"a"}, {}, {"f0", "f1"}).u32(3);
  b.record(0, {0}, 1, 0).identity_record(0, {1}, 0).identity_record(0, {2}, 0);
  b.chunk({"c"}, {}, {"g0"}).u32(1).record(0, {0}, 0, 0);
  auto tasks = decode(b, {std::string("ga"), std::nullopt});
  ASSERT_TRUE(tasks) << tasks.error().message;
  ASSERT_EQ(tasks->size(), 4u);
  std::vector<std::string> functions;
  for (const Pending& t : *tasks) functions.push_back(std::string(t.function.view()));
  EXPECT_EQ(functions, (std::vector<std::string>{"f1", "identity-pickle", "identity-pickle", "g0"}));
  // The identity tasks share one entry.
  EXPECT_EQ((*tasks)[1].function.block(), (*tasks)[2].function.block());
  EXPECT_EQ((*tasks)[0].group, std::optional<std::string>("ga"));
  EXPECT_EQ((*tasks)[3].group, std::nullopt);
  EXPECT_EQ((*tasks)[3].key, "('c', 0)");
}

// Function indexes count from the chunk's base in the table of the whole blob, so they can be
// resolved only once the later chunks' functions are known. In `past`, the table has one entry and
// index 1 is the first one outside it.
TEST(RecordsBlob, FunctionIndexMayReachALaterChunkButNotPastTheTable) {
  Blob later = blob(2);
  later.chunk({"a"}, {}, {}).u32(1).record(0, {}, 0, 0);  // entry 0 is chunk 1's function
  later.chunk({"c"}, {}, {"g"}).u32(0);
  auto tasks = decode(later);
  ASSERT_TRUE(tasks) << tasks.error().message;
  EXPECT_EQ(tasks->front().function.view(), "g");

  Blob past = blob(1);
  past.chunk({"a"}, {}, {"f"}).u32(1).record(0, {}, 1, 0);
  EXPECT_EQ(error_of(past), "task function index out of range");
  Blob huge = blob(1);
  huge.chunk({"a"}, {}, {"f"}).u32(1).record(0, {}, 0xFFFFFFFFu, 0);
  EXPECT_EQ(error_of(huge), "task function index out of range");
}

TEST(RecordsBlob, GroupNamesFollowChunksByPosition) {
  Blob b = blob(3);
  for (const char* name : {"x", "y", "z"}) b.chunk({name}, {}, {"f"}).u32(1).record(0, {}, 0, 0);
  // Fewer entries than chunks leave the later chunks without a group.
  auto tasks = decode(b, {std::nullopt, std::string("gy")});
  ASSERT_TRUE(tasks) << tasks.error().message;
  EXPECT_EQ((*tasks)[0].group, std::nullopt);
  EXPECT_EQ((*tasks)[1].group, std::optional<std::string>("gy"));
  EXPECT_EQ((*tasks)[2].group, std::nullopt);
}

// One malformed input and the full error text it must give; `name` becomes the test's suffix and
// must be unique.
struct BadBlob {
  const char* name;
  Blob bytes;
  const char* error;
};

class MalformedBlob : public ::testing::TestWithParam<BadBlob> {};

TEST_P(MalformedBlob, GivesItsErrorText) { EXPECT_EQ(error_of(GetParam().bytes), GetParam().error); }

// Writes the given bytes alone, without the version and chunk count that blob() puts first.
Blob raw(std::initializer_list<std::uint8_t> bytes) {
  Blob b;
  for (std::uint8_t v : bytes) b.u8(v);
  return b;
}

const char* kEnd = "unexpected end of records blob";

// Several cases fix which check comes first. A lone version byte 2 reports the version, not the
// missing count, and version 0 is refused although bytes for a count follow. Indexes equal to
// their table's size are the smallest invalid ones. The cut numbers leave four of an i64's eight
// bytes and one of an f64's eight.
INSTANTIATE_TEST_SUITE_P(
    Errors, MalformedBlob,
    ::testing::Values(
        BadBlob{"empty", raw({}), kEnd}, BadBlob{"version_only", raw({1}), kEnd},
        BadBlob{"version_2", raw({2}), "records protocol version 2, expected 1"},
        BadBlob{"version_0", raw({0, 0, 0, 0, 0}), "records protocol version 0, expected 1"},
        BadBlob{"missing_chunk", blob(1), kEnd},
        BadBlob{"grammar_3", blob(1).u8(3), "records chunk grammar version 3, expected 1"},
        // Counts and lengths beyond the bytes are refused, never allocated.
        BadBlob{"name_count_past_end", blob(1).u8(1).u32(0xFFFFFFFFu), kEnd},
        BadBlob{"name_length_past_end", blob(1).u8(1).u32(1).u32(0xFFFFFFF0u).u8('a'), kEnd},
        BadBlob{"function_length_past_end", blob(1).u8(1).u32(0).u32(0).u32(1).u32(100).u8(0), kEnd},
        BadBlob{"record_count_past_end", blob(1).chunk({"a"}, {}, {"f"}).u32(0xFFFFFFFFu), kEnd},
        BadBlob{"list_count_past_end", one_slot(Blob().u8(3).u32(0xFFFFFFFFu)), kEnd},
        BadBlob{"coord_past_end", blob(1).chunk({"a"}, {}, {"f"}).u32(1).u32(0).u8(200).u32(1), kEnd},
        BadBlob{"non_utf8_name", blob(1).u8(1).u32(1).u32(2).u8(0xC3).u8(0x28),
                "non-utf8 string in records blob"},
        BadBlob{"non_utf8_dependency_name", blob(1).u8(1).u32(0).u32(1).u32(1).u8(0xFF),
                "non-utf8 string in records blob"},
        BadBlob{"name_index_equal_to_count", blob(1).chunk({"a"}, {}, {"f"}).u32(1).record(1, {}, 0, 0),
                "task name index out of range"},
        BadBlob{"compute_tag_1", blob(1).chunk({"a"}, {}, {"f"}).u32(1).u32(0).coord({}).u8(1),
                "unknown compute tag 1"},
        BadBlob{"dep_index_equal_to_count", one_slot(Blob().dep(1, {2})), "dep name index out of range"},
        // The coordinates are read before the index is checked.
        BadBlob{"dep_index_then_cut_coords", one_slot(Blob().u8(0).u32(1).u8(1)), kEnd},
        BadBlob{"slot_tag_5", one_slot(Blob().u8(5)), "unsupported slot tag 5 (literal/callkw?)"},
        BadBlob{"slot_tag_255", one_slot(Blob().u8(255)), "unsupported slot tag 255 (literal/callkw?)"},
        BadBlob{"number_kind_2", one_slot(Blob().u8(4).u8(2)), "unknown scalar num tag 2"},
        BadBlob{"index_element_tag_2", one_slot(Blob().u8(1).u8(1).u8(2)), "unknown index-element tag 2"},
        BadBlob{"error_inside_a_list", one_slot(Blob().u8(3).u32(2).number(1).u8(9)),
                "unsupported slot tag 9 (literal/callkw?)"},
        BadBlob{"cut_i64", one_slot(Blob().u8(4).u8(0).u32(7)), kEnd},
        BadBlob{"cut_f64", one_slot(Blob().u8(4).u8(1).u8(7)), kEnd},
        BadBlob{"argument_count_past_slots", blob(1).chunk({"a"}, {}, {"f"}).u32(1).record(0, {}, 0, 2).number(1),
                kEnd}),
    [](const auto& info) { return std::string(info.param.name); });

// The sample must end on the last byte it needs: trailing bytes are ignored, so a cut within them
// would still decode and fail the test. It mixes ordinary and identity records, several names, and
// dependency, number, index, integer tuple and list slots, so that cuts fall inside many kinds of
// field.
TEST(RecordsBlob, EveryTruncationIsAnEndOfBlobError) {
  Blob b = blob(2);
  b.chunk({"a", "bb"}, {"dep"}, {"f0"}).u32(2);
  b.record(1, {0, 1}, 0, 2).dep(0, {3}).number(-5);
  b.identity_record(0, {}, 1).u8(1).u8(1).u8(0).u8(1).i64(1).u8(0).u8(0);
  b.chunk({"c"}, {}, {"g"}).u32(1).record(0, {9}, 0, 1).u8(3).u32(2).real(0.5).u8(2).u8(1).i64(4);
  // Without this check, a mistake in the sample itself could pass for a truncation error.
  ASSERT_TRUE(decode(b)) << decode(b).error().message;
  for (std::size_t cut = 0; cut < b.bytes.size(); ++cut) {
    Blob shorter;
    shorter.bytes.assign(b.bytes.begin(), b.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(error_of(shorter), kEnd) << "cut at " << cut;
  }
}

TEST(RecordsBlob, ListNestingIsBounded) {
  auto nested = [](std::size_t depth) {
    Blob slot;
    // Each round opens a list of one element, so the number below ends up inside `depth` lists.
    for (std::size_t d = 0; d < depth; ++d) slot.u8(3).u32(1);
    slot.number(1);
    return one_slot(slot);
  };
  // The bound is inclusive: 100 lists decode and 101 do not.
  EXPECT_TRUE(decode(nested(kMaxListDepth)));
  EXPECT_EQ(error_of(nested(kMaxListDepth + 1)), "list slots nest deeper than 100");
  // Far deeper input is refused at the same depth, without recursing further.
  EXPECT_EQ(error_of(nested(100000)), "list slots nest deeper than 100");
}

// Records are a few bytes each, yet each makes a key from a name, and a
// task's run_spec copies its function pickle: what the tasks come to is
// bounded, not only what is read.
TEST(RecordsBlob, WhatTheTasksComeToIsBounded) {
  // The key of this name is 105 bytes long: 100 letters and the five characters of the tuple's
  // quotes, parentheses and comma.
  const std::string name(100, 'n');
    // `records` tasks of one chunk, each with `deps` dependency slots on ('n',).
  auto tasks_of = [&](std::uint32_t records, std::uint8_t deps, std::string_view function) {
    Blob b = blob(1).u8(1).strings({name}).strings({name}).strings({function}).u32(records);
    for (std::uint32_t r = 0; r < records; ++r) {
      b.record(0, {}, 0, deps);
      for (std::uint8_t d = 0; d < deps; ++d) b.dep(0, {});
    }
    return b;
  };
  // The text contains the limit, so it fits only cases whose limit is 1000.
  const std::string limit_text = "records blob decodes to more than 1000 bytes of keys and function pickles";
  struct Case {
    const char* what;
    Blob blob;
    std::uint64_t limit;
    bool fits;
  };
  // The totals not given below: ten tasks come to 1050 + 10 = 1060; four dependencies to 105 + 840
  // + 1 = 946, and five to 105 + 1050 + 1 = 1156. The last case is 105 + 895 = 1000, which still
  // fits because only a larger total is refused.
  const Case cases[] = {
      // Keys of 105 bytes. 9 tasks with a one-byte function each: 954.
      {"keys within the limit", tasks_of(9, 0, "f"), 1000, true},
      {"keys past the limit", tasks_of(10, 0, "f"), 1000, false},
      // One task: its key, two copies of each dependency key, its function.
      {"dependency keys counted twice", tasks_of(1, 4, "f"), 1000, true},
      {"dependency keys past the limit", tasks_of(1, 5, "f"), 1000, false},
      // Two tasks of 105 bytes of key and a 400-byte function each: 1010.
      {"function pickles counted per task", tasks_of(2, 0, std::string(400, 'f')), 1000, false},
      {"a limit exactly reached", tasks_of(1, 0, std::string(895, 'f')), 1000, true},
  };
  for (const Case& c : cases) {
    auto tasks = decode_blob(c.blob.bytes, {}, kIdentity, c.limit);
    EXPECT_EQ(tasks.has_value(), c.fits) << c.what;
    if (!tasks) {
      EXPECT_EQ(tasks.error().message, limit_text) << c.what;
    }
  }
  // With the default limit: a 1 MiB function pickle named by 1100 records
  // of 10 bytes each would be 1.1 GiB of run_specs.
  const std::string large_function(1 << 20, 'f');
  // The blob itself is little more than 1 MiB, but 1100 copies of the function pass the default
  // limit of 1024 MiB.
  Blob many = blob(1).u8(1).strings({"a"}).strings({}).strings({large_function}).u32(1100);
  for (std::uint32_t r = 0; r < 1100; ++r) many.record(0, {}, 0, 0);
  auto refused = decode(many);
  // Stops the test here if decoding succeeds, since there would be no error to read below.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "records blob decodes to more than 1073741824 bytes of keys and function pickles");
}

// Integers are little-endian, so 01 02 03 04 reads as 0x04030201. One byte is then left: the
// second u32 must fail without using it up, and the u8 after that still gets 05.
TEST(RecordsReader, ReadsCheckBoundsAndOverflow) {
  const std::vector<std::uint8_t> bytes{0x01, 0x02, 0x03, 0x04, 0x05};
  records_proto::Reader r(bytes);
  EXPECT_EQ(*r.u32(), 0x04030201u);
  EXPECT_EQ(r.position(), 4u);
  EXPECT_EQ(r.u32().error().message, "unexpected end of records blob");
  EXPECT_EQ(r.position(), 4u);  // a failed read does not move
  EXPECT_EQ(*r.u8(), 0x05);
  // A string whose declared length is the largest u32 past a 4-byte head.
  const std::vector<std::uint8_t> huge{0xFF, 0xFF, 0xFF, 0xFF};
  // Adding the four-byte head to this length in 32 bits would wrap round to 3 and look as if it
  // fitted.
  records_proto::Reader s(huge);
  EXPECT_EQ(s.string().error().message, "unexpected end of records blob");
  const std::vector<std::uint8_t> empty_text{0, 0, 0, 0};
  // A zero length needs no bytes after the head, so reading up to the very end is not an error.
  records_proto::Reader e(empty_text);
  EXPECT_EQ(*e.string(), "");
}

}  // namespace
