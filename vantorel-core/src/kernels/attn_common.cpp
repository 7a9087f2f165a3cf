/*
 * Raises the attention dispatch errors out of line through PyTorch's check macros, so the header's
 * dispatch templates stay free of ATen.
 */
#include "kernels/attn_common.h"

#include "cuda_check.h"

#include <c10/util/Exception.h>

namespace vantorel::attn {

void raise_unsupported_page_size(const char* name, long page_size) {
    TORCH_CHECK(false, name, ": unsupported page_size ", page_size, " (compiled for 16 and 32)");
}

void raise_unsupported_head_dim(const char* name, long head_dim) {
    TORCH_CHECK(false, name, ": unsupported head_dim ", head_dim,
                " (tensor-core path compiled for 64, 128, 256 and 512)");
}

void raise_cuda_error(device::error e) {
    // The unconditional check below keeps this function from returning even when this macro does
    // not throw.
    VANTOREL_CUDA_CHECK(e);
    // Only failures come here.
    TORCH_CHECK(false, "CUDA error: ", device::error_string(e));
}

}  // namespace vantorel::attn
