// The decode kernels of head dimension 512 (both element types, both page
// sizes), compiled on their own so the instances build in parallel.
#include "kernels/paged_decode.cuh"

VANTOREL_DECODE_INSTANCES(512)
