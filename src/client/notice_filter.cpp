/*
 * Judges one scheduler notice by its type against the held releases and says whether anything is
 * left to file. Batch notices are trimmed in place, so the caller must read the notice after the
 * call.
 */
#include "client/notice_filter.hpp"

#include <type_traits>

namespace zelkor::client {

bool keep_notice(const UnappliedReleases::Held& releases, core::ClientMessage& notice) {
  namespace tc = core::to_client;
  return std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, tc::KeyInMemory> || std::is_same_v<M, tc::TaskErred> ||
                      std::is_same_v<M, tc::TaskResult>) {
          return !releases.pending(m.key);
        } else if constexpr (std::is_same_v<M, tc::KeysInMemory>) {
          releases.drop_pending(m.keys, [](const core::TaskKey& k) -> const core::TaskKey& { return k; });
          return !m.keys.empty();
        } else if constexpr (std::is_same_v<M, tc::TaskResults>) {
          releases.drop_pending(m.results, [](const tc::KeyedValue& r) -> const core::TaskKey& { return r.key; });
          return !m.results.empty();
        } else if constexpr (std::is_same_v<M, tc::ReleasesApplied>) {
          // Notices are judged in arrival order, so those after this one see the advanced count
          // while those before it did not.
          releases.applied(m.keys);
          return true;
        } else {
          return true;
        }
      },
      notice.as_variant());
}

}  // namespace zelkor::client
