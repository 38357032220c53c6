#ifndef ZUN_NN_MEM_PEAK_LOWER_BOUND_H
#define ZUN_NN_MEM_PEAK_LOWER_BOUND_H

#include <cstdint>
#include <vector>

#include "memory/zun_nn_mem_tensor.h"

// The largest number of bytes the memory tensors need at one layer: for each
// layer t, the sum over the tensors of the bytes that their rectangles alive
// at t (start time <= t < end time) cover, counting bytes that two rectangles
// of one tensor share once; the maximum over all layers. No packing of these
// tensors has a smaller peak, since at every layer the live rectangles of
// different tensors lie side by side below it. Alignment is not counted.
// Runs in O(B log B) for B rectangles.
uint64_t zun_nn_mem_peak_lower_bound(std::vector<zun_nn_mem_tensor> const& tensors);

#endif
