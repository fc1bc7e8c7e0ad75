// fuzz/model_heap.h: the PPM model heaps of the fuzz targets (fuzz/model_heap.cpp).
#pragma once

namespace fuzz {

// Model heaps handed out and not given back yet. A codec call gives its model back before it
// returns, so between inputs this is 0.
int LiveModelHeaps();

}  // namespace fuzz
