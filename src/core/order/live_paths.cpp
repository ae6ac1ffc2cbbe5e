#include "core/order/live_paths.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace zelkor::core::order {

namespace {

// Links that start a piece of their own though their path runs through
// them: one in this many ids.
constexpr NodeId kCutEvery = 64;
// Pieces followed side by side.
constexpr std::size_t kAtOnce = 32;
// Set in a link whose target starts a piece: following a link then reads
// one place, not two. Ids must leave the bit free and kNoNode apart.
constexpr NodeId kToCut = NodeId{1} << 31;

struct Piece {
  NodeId first;
  NodeId last = kNoNode;
  std::uint32_t size = 0;
  std::uint32_t next = kNoNode;  // the piece after it on its path
  std::uint32_t path = kNoNode;  // the piece that starts its path
  std::uint32_t offset = 0;      // of its first node within the path
  std::uint32_t base = kNoNode;  // place of the path in the order, once listed
  std::uint32_t path_size = 0;   // for the first piece of a path
};

// Follows the given pieces from their first nodes along `link` up to a link
// into another piece, kAtOnce at a time, one step each in turn:
// step(piece, node, place) for each node, then end(piece, last node, link
// out of it without kToCut, nodes followed).
template <class Step, class End>
void follow(std::span<const std::uint32_t> which, const std::vector<Piece>& pieces,
            std::span<const NodeId> link, Step&& step, End&& end) {
  // Each cursor reads the link out of its node a turn before it steps
  // along it, and fetches what that step reads, so that a turn of the others
  // hides the wait.
  struct Cursor {
    std::uint32_t piece;
    NodeId at;
    NodeId to;  // link[at]
    std::uint32_t place;
  };
  auto fetch = [&](NodeId to) {
    if (to < kToCut) __builtin_prefetch(&link[to]);
  };
  std::array<Cursor, kAtOnce> cursors;
  std::size_t active = 0;
  std::size_t next = 0;
  auto start = [&](Cursor& c) {
    const NodeId first = pieces[which[next]].first;
    c = Cursor{which[next], first, link[first], 0};
    fetch(c.to);
    step(c.piece, c.at, 0u);
    ++next;
  };
  while (active < kAtOnce && next < which.size()) start(cursors[active++]);
  while (active > 0) {
    for (std::size_t i = 0; i < active;) {
      Cursor& c = cursors[i];
      const NodeId to = c.to;
      if (to < kToCut) {
        c.at = to;
        c.to = link[to];
        fetch(c.to);
        step(c.piece, to, ++c.place);
        ++i;
        continue;
      }
      end(c.piece, c.at, to == kNoNode ? kNoNode : to & ~kToCut, c.place + 1);
      if (next < which.size()) {
        start(c);
        ++i;
      } else {
        c = cursors[--active];
      }
    }
  }
}

}  // namespace

std::optional<bool> order_live_paths(Graph& g) {
  const std::uint32_t N = g.size;
  if (N >= kToCut) return std::nullopt;
  std::vector<NodeId> link(N, kNoNode);
  std::vector<std::uint8_t> cut(N, 0);  // starts a piece
  std::uint32_t links = 0;
  // The dependency count of a node's only dependent lies anywhere: fetched
  // for the nodes a stretch ahead, once the nodes outgrow the caches.
  const NodeId ahead = N >= kFetchAheadFrom ? 16 : 0;
  for (NodeId v = 0; v < N; ++v) {
    if (ahead != 0 && v + ahead < N && g.dependents.row_size(v + ahead) == 1) {
      __builtin_prefetch(&g.deps.ends[g.dependents.row(v + ahead)[0]]);
    }
    if (!g.has(v, flag::live)) continue;
    const auto dependents = g.dependents.row(v);
    if (dependents.size() == 1 && g.deps.row_size(dependents[0]) == 1) {
      link[v] = dependents[0];
      ++links;
    }
  }
  // Elsewhere the countdown over single nodes overlaps its fetches itself.
  if (links < g.live_count / 2) return std::nullopt;

  // Heads (live nodes no link leads to) and sampled links start pieces.
  std::vector<std::uint8_t> linked(N, 0);
  for (NodeId v = 0; v < N; ++v) {
    if (link[v] != kNoNode) linked[link[v]] = 1;
  }
  std::vector<Piece> pieces;
  std::vector<std::uint32_t> heads;  // pieces that start a path
  for (NodeId v = 0; v < N; ++v) {
    if (!g.has(v, flag::live) || (linked[v] && v % kCutEvery != 0)) continue;
    cut[v] = 1;
    if (!linked[v]) heads.push_back(static_cast<std::uint32_t>(pieces.size()));
    pieces.push_back(Piece{v});
  }
  std::vector<std::uint8_t>().swap(linked);
  for (NodeId v = 0; v < N; ++v) {
    if (ahead != 0 && v + ahead < N && link[v + ahead] != kNoNode) __builtin_prefetch(&cut[link[v + ahead]]);
    if (link[v] != kNoNode && cut[link[v]]) link[v] |= kToCut;
  }
  std::vector<std::uint8_t>().swap(cut);
  // Pieces are listed by ascending first node.
  auto piece_of = [&](NodeId v) {
    return static_cast<std::uint32_t>(
        std::lower_bound(pieces.begin(), pieces.end(), v,
                         [](const Piece& p, NodeId id) { return p.first < id; }) -
        pieces.begin());
  };

  std::vector<std::uint32_t> all(pieces.size());
  for (std::uint32_t p = 0; p < all.size(); ++p) all[p] = p;
  follow(all, pieces, link, [](std::uint32_t, NodeId, std::uint32_t) {},
         [&](std::uint32_t p, NodeId last, NodeId to, std::uint32_t size) {
           pieces[p].last = last;
           pieces[p].size = size;
           if (to != kNoNode) pieces[p].next = piece_of(to);
         });

  // Join the pieces of each path. Pieces on a ring of links have no head
  // and stay out.
  for (std::uint32_t h : heads) {
    std::uint32_t offset = 0;
    for (std::uint32_t p = h; p != kNoNode; p = pieces[p].next) {
      pieces[p].path = h;
      pieces[p].offset = offset;
      offset += pieces[p].size;
    }
    pieces[h].path_size = offset;
  }

  // Count down whole paths: a head whose dependencies are all listed lists
  // its path, and the path's last node counts down its dependents, which
  // are heads themselves.
  std::vector<std::uint32_t> missing(N);
  for (NodeId v = 0; v < N; ++v) missing[v] = g.deps.row_size(v);
  std::vector<std::uint32_t> ready;  // heads, in listing order
  for (std::uint32_t h : heads) {
    if (missing[pieces[h].first] == 0) ready.push_back(h);
  }
  std::uint32_t listed = 0;
  for (std::size_t next = 0; next < ready.size(); ++next) {
    Piece& h = pieces[ready[next]];
    h.base = listed;
    listed += h.path_size;
    std::uint32_t tail = ready[next];
    while (pieces[tail].next != kNoNode) tail = pieces[tail].next;
    for (NodeId c : g.dependents.row(pieces[tail].last)) {
      if (--missing[c] == 0) ready.push_back(piece_of(c));
    }
  }
  std::vector<std::uint32_t>().swap(missing);

  // Every piece of a listed path writes its nodes to their places.
  std::vector<std::uint32_t> placed;
  for (std::uint32_t p = 0; p < pieces.size(); ++p) {
    if (pieces[p].path != kNoNode && pieces[pieces[p].path].base != kNoNode) placed.push_back(p);
  }
  auto& order = g.order;
  order.assign(listed, kNoNode);
  follow(placed, pieces, link,
         [&](std::uint32_t p, NodeId v, std::uint32_t place) {
           order[pieces[pieces[p].path].base + pieces[p].offset + place] = v;
         },
         [](std::uint32_t, NodeId, NodeId, std::uint32_t) {});
  return order.size() == g.live_count;
}

}  // namespace zelkor::core::order
