#pragma once
// Per-thread zstd contexts: one-shot coding with a reused context avoids
// allocating the codec's tables for every chunk.

#include <zstd.h>

namespace zelkor::comm::compression {

ZSTD_CCtx* thread_zstd_cctx();
ZSTD_DCtx* thread_zstd_dctx();

}  // namespace zelkor::comm::compression
