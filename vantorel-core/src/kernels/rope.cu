#include "device/kernel.cuh"

#include "device/launch.cuh"
#include "kernels/element_access.cuh"
#include "kernels/rope_launch.h"

namespace vantorel {
namespace {

// One block per row of the flattened [n_heads * seq] rows; thread i takes
// pairs i, i + blockDim.x, ...
template <class T>
__global__ void rope_kernel(const T* x, const std::int64_t* pos, const double* quadrants, T* out,
                            std::int64_t seq, std::int64_t head_dim) {
    const std::int64_t row = blockIdx.x;
    const std::int64_t half = head_dim / 2;
    const double p = static_cast<double>(pos[row % seq]);
    const T* in = x + row * head_dim;
    T* o = out + row * head_dim;
    for (std::int64_t i = threadIdx.x; i < half; i += blockDim.x) {
        // Whole quarter turns come off in double precision, so the float sine
        // only ever sees |a| <= pi/4, however large the position.
        const double q = __dmul_rn(quadrants[i], p);
        const double n = rint(q);
        const float a = __fmul_rn(static_cast<float>(q - n), 1.5707964f);
        const float c = cosf(a);
        const float s = sinf(a);
        float cos_t = c, sin_t = s;
        switch (static_cast<std::int64_t>(n) & 3) {
            case 1: cos_t = -s; sin_t = c; break;
            case 2: cos_t = -c; sin_t = -s; break;
            case 3: cos_t = s; sin_t = -c; break;
            default: break;
        }
        const float x1 = to_float(in[i]);
        const float x2 = to_float(in[i + half]);
        o[i] = from_float<T>(__fmul_rn(cos_t, x1) - __fmul_rn(sin_t, x2));
        o[i + half] = from_float<T>(__fmaf_rn(sin_t, x1, __fmul_rn(cos_t, x2)));
    }
}

}  // namespace

void launch_rope_kernel(element_type type, const launch_shape& shape, const void* x, const std::int64_t* pos,
                        const double* quadrants, void* out, std::int64_t seq, std::int64_t head_dim) {
    with_element_type(type, [&]<class T>(std::type_identity<T>) {
        static constexpr auto name = device::instance_name("rope_kernel", element_name<T>);
        device::launch(rope_kernel<T>,
                       {.name = name.text, .grid = shape.grid, .block = shape.block,
                        .shared_bytes = shape.shared_bytes, .on = device::current_stream()},
                       static_cast<const T*>(x), pos, quadrants, static_cast<T*>(out), seq, head_dim);
    });
}

}  // namespace vantorel
