#pragma once
// Between paged_common.cpp and attn_scalar.cu: queues attn_scalar_kernel of
// the instance for (type, page_size) on a stream.
#include "kernels/kernel_launch.h"

#include <vantorel/kernels/attn_params.h>

namespace vantorel::attn {

// One block per query row and head (blocks = total_q * n_q_heads). Raises the
// page-size dispatch error ("attn_scalar") for sizes other than 16 and 32,
// then launches nothing when there are no blocks.
void launch_attn_scalar_kernel(element_type type, long page_size, unsigned blocks, device::stream stream,
                               const PagedAttnParams<void>& params);

}  // namespace vantorel::attn
