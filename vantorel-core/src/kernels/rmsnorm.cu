#include "device/kernel.cuh"

#include "device/launch.cuh"
#include "kernels/element_access.cuh"
#include "kernels/rmsnorm_launch.h"

namespace vantorel {
namespace {

// One block per row; blockDim.x is a power of two and `shared` holds one float
// per thread.
template <class T>
__global__ void rmsnorm_kernel(const T* x, const T* weight, T* out, std::int64_t dim, double eps) {
    float* shared = device::dynamic_shared<float>(0, blockDim.x);
    const std::int64_t start = static_cast<std::int64_t>(blockIdx.x) * dim;
    const unsigned t = threadIdx.x;

    float sum = 0.0f;
    for (std::int64_t j = t; j < dim; j += blockDim.x) {
        const float v = to_float(x[start + j]);
        sum = __fmaf_rn(v, v, sum);
    }
    shared[t] = sum;
    __syncthreads();
    for (unsigned s = blockDim.x / 2; s > 0; s /= 2) {
        if (t < s) shared[t] = shared[t + s] + shared[t];
        __syncthreads();
    }

    const float mean = shared[0] / static_cast<float>(dim);
    const float r = rsqrtf(mean + static_cast<float>(eps));
    for (std::int64_t j = t; j < dim; j += blockDim.x)
        out[start + j] = from_float<T>(__fmul_rn(__fmul_rn(r, to_float(x[start + j])), to_float(weight[j])));
}

}  // namespace

void launch_rmsnorm_kernel(element_type type, const launch_shape& shape, const void* x, const void* weight,
                           void* out, std::int64_t dim, double eps) {
    with_element_type(type, [&]<class T>(std::type_identity<T>) {
        static constexpr auto name = device::instance_name("rmsnorm_kernel", element_name<T>);
        device::launch(rmsnorm_kernel<T>,
                       {.name = name.text, .grid = shape.grid, .block = shape.block,
                        .shared_bytes = shape.shared_bytes, .on = device::current_stream()},
                       static_cast<const T*>(x), static_cast<const T*>(weight), static_cast<T*>(out), dim, eps);
    });
}

}  // namespace vantorel
