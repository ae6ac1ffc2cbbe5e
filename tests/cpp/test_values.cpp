/*
 * Tests who owns the bytes of a serialized value and what goes on the wire. ForeignRef counts the
 * holders of an outside object and runs its release function when the last one goes; a
 * SerializedValue may hold such borrowed buffers or buffers of its own. The helpers adopt and
 * borrow create outside objects with a release counter, so tests can see when ownership ends.
 * Borrowed buffers must be materialized into owned ones before encoding, since the encoder leaves
 * them out.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/observe/log.hpp"
#include "core/wire/values.hpp"

using namespace zelkor::core;

namespace {

// A foreign object: bytes plus a count of how many times it was released.
struct Owned {
  Bytes bytes;
  // Points to a counter in the test, which must outlive the last reference; the tests declare it
  // before the value for that reason.
  int* releases;
};

ForeignRef adopt(Owned* o) {
  return ForeignRef::adopt(o, [](void* p) noexcept {
    auto* owned = static_cast<Owned*>(p);
    // Counted before the delete, because the pointer to the counter lives inside the object.
    ++*owned->releases;
    delete owned;
  });
}

ZeroCopyBuffer borrow(Bytes bytes, int* releases) {
  auto* o = new Owned{std::move(bytes), releases};
  // The bytes were moved into the heap object first, so the data pointer stays valid as long as
  // the owner reference does.
  return ZeroCopyBuffer{adopt(o), o->bytes.data(), o->bytes.size()};
}

struct Captured {
  LogLevel level;
  std::string target;
  std::string message;
};

// Captures this thread's log events while alive.
class ThreadLogCapture {
 public:
  ThreadLogCapture() {
    LogHook hook;
    hook.wants = [](LogLevel, std::string_view) { return true; };
    // Captures this, so the object must stay where it is while the hook is installed; the
    // destructor removes the hook before the events go away.
    hook.on_event = [this](LogLevel l, std::string_view t, std::string_view m) {
      events.push_back({l, std::string(t), std::string(m)});
    };
    set_thread_log_hook(std::move(hook));
  }
  ~ThreadLogCapture() { set_thread_log_hook({}); }
  std::vector<Captured> events;
};

}  // namespace

// References adopted on one thread and let go of on another, as a task's
// result is: each object is released exactly once, by its last copy, however
// the shared counts are reused between them.
TEST(ForeignRef, AdoptedOnOneThreadAndReleasedOnAnotherReleaseOnceEach) {
  constexpr int kObjects = 20000;
  // Static because the release function captures nothing and must still reach the counter. It is
  // reset below since a static is initialized only once, even if the test is repeated.
  static std::atomic<int> released{0};
  released = 0;
  std::mutex mu;
  std::vector<ForeignRef> handed;
  std::atomic<bool> done{false};
  std::thread dropper([&] {
    for (;;) {
      std::vector<ForeignRef> take;
      {
        std::lock_guard lock(mu);
        // Swapping keeps the lock short: the references are let go later, outside it.
        take.swap(handed);
      }
      if (take.empty() && done.load()) break;
      take.clear();
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < kObjects; ++i) {
    ForeignRef ref = ForeignRef::adopt(new int(i), [](void* p) noexcept {
      delete static_cast<int*>(p);
      released.fetch_add(1);
    });
    ForeignRef copy = ref;
    EXPECT_EQ(copy.use_count(), 2);
    std::lock_guard lock(mu);
    handed.push_back(std::move(ref));
    // For even i both references go to the other thread. For odd i the copy dies here at the end
    // of the iteration, so either thread may turn out to be the last holder.
    if (i % 2 == 0) handed.push_back(std::move(copy));
  }
  done = true;
  dropper.join();
  EXPECT_EQ(released.load(), kObjects);
  // Adopting null gives an empty reference, which tests false.
  EXPECT_FALSE(ForeignRef::adopt(nullptr, [](void*) noexcept {}));
}

TEST(SerializedValueWire, OnlyHeaderAndBuffersTravel) {
  int releases = 0;
  SerializedValue v;
  v.header = {1, 2};
  v.buffers = {{3}, {}};
  v.buffer_itemsizes = {8, 1};
  Bytes bytes = wire_encode(v);
  // Counts are 8 bytes, lowest byte first: header length 2 and its bytes, then 2 buffers, the
  // first with length 1 and byte 3, the second with length 0. That makes 10 + 8 + 9 + 8 = 35
  // bytes, with no item sizes.
  EXPECT_EQ(bytes, (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 1, 2,  //
                          2, 0, 0, 0, 0, 0, 0, 0,        //
                          1, 0, 0, 0, 0, 0, 0, 0, 3,     //
                          0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(bytes.size(), wire_size(v));

  auto back = wire_decode<SerializedValue>(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->header, v.header);
  EXPECT_EQ(back->buffers, v.buffers);
  EXPECT_TRUE(back->buffer_itemsizes.empty());

  // Borrowed buffers are never encoded (holders materialize them first).
  v.zero_copy_buffers.push_back(borrow({9, 9}, &releases));
  EXPECT_EQ(wire_encode(v), bytes);

  // Decoding into a value that had borrowed buffers drops them.
  Reader r(bytes);
  r(v);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(v.zero_copy_buffers.empty());
  EXPECT_TRUE(v.buffer_itemsizes.empty());
  EXPECT_EQ(releases, 1);
}

TEST(SerializedValueWire, ShortHeaderIsBareIoError) {
  // The header claims 10 bytes but only 4 follow. The expected message has no detail after the
  // colon.
  Bytes bytes = {10, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
  auto got = wire_decode<SerializedValue>(bytes);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "io error: ");
}

TEST(SerializedValue, MaterializeCopiesAndReleasesOwners) {
  int releases = 0;
  SerializedValue v;
  v.zero_copy_buffers.push_back(borrow({1, 2, 3}, &releases));
  v.zero_copy_buffers.push_back(borrow({4, 5, 6, 7}, &releases));
  v.buffer_itemsizes = {1, 4};
  {
    // A copy shares the owners; releasing happens once the last holder goes.
    SerializedValue copy = v;
    EXPECT_EQ(copy.zero_copy_buffers[0].owner.use_count(), 2);
  }

  ThreadLogCapture log;
  // The copy above is already gone, so v holds the last references and both owners are released
  // here. The item sizes stay, as they still describe the same buffers.
  v.materialize_buffers();
  EXPECT_EQ(v.buffers, (std::vector<Bytes>{{1, 2, 3}, {4, 5, 6, 7}}));
  EXPECT_TRUE(v.zero_copy_buffers.empty());
  EXPECT_EQ(v.buffer_itemsizes, (std::vector<std::uint8_t>{1, 4}));
  EXPECT_EQ(releases, 2);
  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.events[0].level, LogLevel::Debug);
  EXPECT_EQ(log.events[0].target, "zelkor_core::messages");
  EXPECT_EQ(log.events[0].message, "materialize_buffers: 2 buffers, 7 bytes total");
}

TEST(SerializedValue, MaterializeWithNothingBorrowedOrAlreadyOwnedDoesNothing) {
  int releases = 0;
  ThreadLogCapture log;

  SerializedValue plain;
  plain.buffers = {{1}};
  plain.materialize_buffers();
  EXPECT_EQ(plain.buffers, (std::vector<Bytes>{{1}}));

  // With an owned buffer present, materializing leaves the borrowed one in place and unreleased,
  // and logs nothing.
  SerializedValue both;
  both.buffers = {{1}};
  both.zero_copy_buffers.push_back(borrow({2}, &releases));
  both.materialize_buffers();
  EXPECT_EQ(both.buffers, (std::vector<Bytes>{{1}}));
  EXPECT_EQ(both.zero_copy_buffers.size(), 1u);
  EXPECT_EQ(releases, 0);
  EXPECT_TRUE(log.events.empty());
}

TEST(SerializedValue, DataBuffersPreferBorrowed) {
  int releases = 0;
  SerializedValue v;
  v.buffers = {{1}};
  EXPECT_EQ(v.data_buffers().size(), 1u);
  EXPECT_EQ(v.data_buffers()[0][0], 1);
  v.buffers.clear();
  v.zero_copy_buffers.push_back(borrow({7, 8}, &releases));
  ASSERT_EQ(v.data_buffers().size(), 1u);
  EXPECT_EQ(v.data_buffers()[0].size(), 2u);
  // A missing item size reads as 1, both with an empty list and for an index past its end.
  EXPECT_EQ(v.itemsize_of(0), 1);
  v.buffer_itemsizes = {8};
  EXPECT_EQ(v.itemsize_of(0), 8);
  EXPECT_EQ(v.itemsize_of(1), 1);
}

TEST(SerializedValue, TextForm) {
  int releases = 0;
  SerializedValue v;
  v.header = {128, 4};
  v.buffers = {{1, 2}, {}};
  v.zero_copy_buffers.push_back(borrow({1, 2, 3}, &releases));
  v.buffer_itemsizes = {8};
  // Owned buffers print their bytes, but a borrowed one prints only its length.
  EXPECT_EQ(to_text(v),
            "SerializedValue { header: [128, 4], buffers: [[1, 2], []], zero_copy_buffers: [ZeroCopyBuffer { len: 3 "
            "}], buffer_itemsizes: [8] }");
  EXPECT_EQ(to_text(SerializedValue{}),
            "SerializedValue { header: [], buffers: [], zero_copy_buffers: [], buffer_itemsizes: [] }");
}
