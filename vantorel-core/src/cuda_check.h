#pragma once
// PyTorch's CUDA check over the device layer's error codes: a failure raises
// PyTorch's CUDA error (on host, a c10::Error with CUDA's text), naming the
// function that checked.
#include "device/device.h"

#include <c10/util/Exception.h>

#if defined(VANTOREL_BACKEND_CUDA)
#include <c10/cuda/CUDAException.h>

#define VANTOREL_CUDA_CHECK(expr) C10_CUDA_CHECK(static_cast<cudaError_t>(expr))
#else
// As PyTorch's check, a failure clears the thread's last error, so that the
// next launch check does not report it again.
#define VANTOREL_CUDA_CHECK(expr)                                                             \
    do {                                                                                      \
        const ::vantorel::device::error vantorel_cuda_error_ = (expr);                        \
        if (vantorel_cuda_error_ != ::vantorel::device::error::success) {                     \
            (void)::vantorel::device::get_last_error();                                       \
            TORCH_CHECK(false, "CUDA error: ", ::vantorel::device::error_string(vantorel_cuda_error_)); \
        }                                                                                     \
    } while (false)
#endif
