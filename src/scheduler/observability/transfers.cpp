/*
 * Reports the pending transfers between workers and the transfer totals per key prefix, each as a
 * struct and as JSON. compute_transfers_report first reads start times from the event log, then
 * folds the pending records into groups, and last turns the groups into rows that it sorts and
 * cuts. The log serves only for ages; which transfers are listed depends on the pending records
 * alone. The prefix report takes ready totals from the core and only orders them.
 */
#include "scheduler/observability/transfers.hpp"

#include <algorithm>
#include <variant>

#include "core/base/arith.hpp"
#include "core/scheduler/reports.hpp"
#include "scheduler/observability/json_record.hpp"

namespace zelkor::scheduler::observability {

namespace {

using core::scheduler::TransferId;
using core::scheduler::TransferMap;

// The transfers of one key from one source.
struct Group {
  // These pointers aim into the pending transfer records, so a Group is valid only while those
  // stay unchanged.
  const core::TaskKey* key;
  const core::WorkerAddress* source;
  const core::TaskKey* for_task;
  std::int64_t nbytes = 0;
  std::vector<std::string> destinations;
  // The number of requests over all destinations, used as the factor for total_bytes.
  std::uint64_t weight = 0;
  std::optional<std::uint64_t> oldest_start_us;
};

}  // namespace

TransfersReport compute_transfers_report(core::scheduler::SchedulerStateView state, std::uint64_t limit,
                                         std::uint64_t timestamp_ms, std::uint64_t now_us) {
  TransfersReport r;
  r.timestamp_ms = timestamp_ms;
  r.total = state.pending_transfers().size();

  // When each (key, destination) transfer last started, as far as the log tells.
  TransferMap<std::uint64_t> started;
  // A later start of the same transfer overwrites the earlier one. A transfer whose start is no
  // longer in the log gets no entry and adds nothing to its row's age.
  for (const core::scheduler::Event& e : state.events().events()) {
    if (const auto* start = std::get_if<core::scheduler::ev::TransferStart>(&e.kind))
      started[TransferId{start->key, start->to_worker}] = e.timestamp_us;
  }

  std::vector<Group> groups;
  TransferMap<std::size_t> group_of;  // (key, source) -> index in groups
  for (const auto& [id, transfer] : state.pending_transfers()) {
    // The second part of the id holds the source here, not the destination. The map stores an
    // index rather than a pointer because groups may move its elements as it grows.
    auto [it, added] = group_of.try_emplace(TransferId{id.key, transfer.holder}, groups.size());
    // The size, and the task the transfer is for, come from the first record met for the group;
    // later records add only destinations, weight and start time.
    if (added) groups.push_back(Group{&id.key, &transfer.holder, &transfer.for_task, transfer.nbytes, {}, 0, {}});
    Group& g = groups[it->second];
    g.destinations.emplace_back(id.dest.view());
    // A record with 0 copies still counts as one request. Two destinations with 0 and 3 copies
    // give weight 4, so a 100-byte key totals 400 bytes.
    g.weight += std::max<std::uint64_t>(transfer.copies, 1);
    if (auto s = started.find(id); s != started.end())
      g.oldest_start_us = g.oldest_start_us ? std::min(*g.oldest_start_us, s->second) : s->second;
  }

  r.transfers.reserve(groups.size());
  for (Group& g : groups) {
    TransferInfo t;
    t.data_key = std::string(g.key->view());
    t.from_worker = std::string(g.source->view());
    std::sort(g.destinations.begin(), g.destinations.end());
    t.to_workers = std::move(g.destinations);
    t.for_task = std::string(g.for_task->view());
    t.nbytes = g.nbytes;
    t.total_bytes = core::scheduler::sat_mul(g.nbytes, g.weight);
    // Microseconds become whole milliseconds, rounded down: a difference of 3,500,999 gives 3500.
    // Without a known start the age stays unset.
    if (g.oldest_start_us) t.oldest_age_ms = core::scheduler::sub_floor0(now_us, *g.oldest_start_us) / 1000;
    // Summed before the sort and the cut, so rows dropped by the limit still count.
    r.total_bytes = core::scheduler::sat_add(r.total_bytes, t.total_bytes);
    r.transfers.push_back(std::move(t));
  }
  std::stable_sort(r.transfers.begin(), r.transfers.end(),
                   [](const TransferInfo& a, const TransferInfo& b) { return a.total_bytes > b.total_bytes; });
  // The check lets resize only shrink the list; a limit above its size would otherwise append
  // empty rows.
  if (r.transfers.size() > limit) r.transfers.resize(static_cast<std::size_t>(limit));
  r.returned = r.transfers.size();
  return r;
}

ZELKOR_JSON_WRITER(TransferInfo, ZELKOR_TRANSFER_INFO_MEMBERS)
ZELKOR_JSON_WRITER(TransfersReport, ZELKOR_TRANSFERS_REPORT_MEMBERS)

std::string transfers_json(const TransfersReport& r) {
  std::string out;
  append_json(JsonTag{}, out, r);
  return out;
}

TransferPrefixesReport compute_transfer_prefixes_report(core::scheduler::SchedulerStateView state,
                                                        std::uint64_t timestamp_ms) {
  TransferPrefixesReport r;
  r.timestamp_ms = timestamp_ms;
  for (auto& [prefix, metrics] : core::scheduler::transfer_prefix_totals(state))
    r.prefixes.push_back(TransferPrefixRow{std::string(prefix.view()), metrics});
  // Most received bytes first, with sent bytes deciding between equals; rows equal in both keep
  // the order the totals came in.
  std::stable_sort(r.prefixes.begin(), r.prefixes.end(), [](const TransferPrefixRow& a, const TransferPrefixRow& b) {
    if (a.metrics.recv_logical_bytes != b.metrics.recv_logical_bytes)
      return a.metrics.recv_logical_bytes > b.metrics.recv_logical_bytes;
    return a.metrics.send_logical_bytes > b.metrics.send_logical_bytes;
  });
  return r;
}

// Two member lists, one from the record and one from its metrics, go into the same JsonObject, so
// the metrics appear as plain members and not as a nested object.
ZELKOR_JSON_WRITER_DECL(TransferPrefixRow) {
  JsonObject o(out);
  ZELKOR_JSON_MEMBERS_OF(ZELKOR_TRANSFER_PREFIX_ROW_MEMBERS, record)
  ZELKOR_JSON_MEMBERS_OF(ZELKOR_TRANSFER_PREFIX_METRICS_MEMBERS, record.metrics)
  o.close();
}

ZELKOR_JSON_WRITER(TransferPrefixesReport, ZELKOR_TRANSFER_PREFIXES_REPORT_MEMBERS)

std::string transfer_prefixes_json(const TransferPrefixesReport& r) {
  std::string out;
  append_json(JsonTag{}, out, r);
  return out;
}

}  // namespace zelkor::scheduler::observability
