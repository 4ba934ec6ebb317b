// MD5 of several independent streams on the calling thread. The block
// function is a chain of dependent steps that leaves most of a core idle;
// running two streams' steps side by side fills that room, so digests that
// cover the same bytes cost little more than one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dkmgt.h"

namespace dkmgt {

// Runs the block transform over nblocks 64-byte blocks of two streams at once:
// p0 into s0 and p1 into s1 (the two may point at the same bytes).
void md5_blocks_x2(uint32_t s0[4], const uint8_t *p0, uint32_t s1[4], const uint8_t *p1,
                   size_t nblocks);

// Feeds the same len bytes to each of the n contexts (initialised with
// md5_init, finished with md5_final), as md5_update would, two at a time. len
// may be 4 GiB or more: the bit count is kept modulo 2^64.
void md5_update_lanes(md5_ctx *const *ctxs, size_t n, const uint8_t *data, size_t len);

}  // namespace dkmgt
