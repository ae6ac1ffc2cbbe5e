/*
 * Defines the JSON writers that the header declares, for the codec buckets and the two records
 * that embed them.
 */
#include "scheduler/observability/prefix_metrics_json.hpp"

namespace zelkor::scheduler::observability {

ZELKOR_JSON_WRITER(core::CodecBuckets, ZELKOR_CODEC_BUCKETS_MEMBERS)
ZELKOR_JSON_WRITER(core::TransferPrefixMetrics, ZELKOR_TRANSFER_PREFIX_METRICS_MEMBERS)
ZELKOR_JSON_WRITER(core::SpillPrefixMetrics, ZELKOR_SPILL_PREFIX_METRICS_MEMBERS)

}  // namespace zelkor::scheduler::observability
