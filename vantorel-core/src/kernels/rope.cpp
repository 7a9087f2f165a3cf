/*
 * Checks the query rotation's inputs and makes them contiguous, then fetches the process-wide
 * quadrants table for this head_dim and device and queues the kernel with one block per (head,
 * position) row. x's element type selects the kernel instance, and pos, the table and the output
 * are passed as raw device pointers.
 */
#include "kernels/rope.h"

#include "device/tensor.h"
#include "kernels/element_dispatch.h"
#include "kernels/rope_launch.h"

#include <ATen/ops/empty.h>
#include <c10/util/Exception.h>

namespace vantorel {

at::Tensor rope_cuda(const at::Tensor& x, const at::Tensor& pos, const rope_parameters& rope) {
    TORCH_CHECK(device::is_device_tensor(x) && device::is_device_tensor(pos), "rope: inputs must be CUDA tensors");
    TORCH_CHECK(x.dim() == 3, "rope: x must be 3-D [n_heads, seq, head_dim]");
    TORCH_CHECK(pos.dim() == 1, "rope: pos must be 1-D [seq]");
    TORCH_CHECK(pos.scalar_type() == at::kLong, "rope: pos must be int64");
    const std::int64_t n_heads = x.size(0);
    const std::int64_t seq = x.size(1);
    const std::int64_t head_dim = x.size(2);
    TORCH_CHECK(head_dim % 2 == 0, "rope: head_dim must be even");
    TORCH_CHECK(pos.size(0) == seq, "rope: pos length must match x seq dim");

    const at::Tensor xc = x.contiguous();
    const at::Tensor pc = pos.contiguous();
    at::Tensor out = at::empty(xc.sizes(), xc.options());
    // A reference into the process-wide cache, valid past this call. It is fetched before the
    // empty check, so even an empty x builds the table.
    const at::Tensor& quadrants = rope_quadrants_per_position(rope, head_dim, xc.device());
    const element_type type = floating_element_type(xc.scalar_type(), "rope_cuda");

    // Nothing to rotate: an empty grid or empty blocks would leave a launch
    // error behind for some later check to report.
    const std::int64_t rows = n_heads * seq;
    // A head_dim of 0 gets past the even check above (0 % 2 == 0), so it is caught here.
    if (rows == 0 || head_dim == 0) return out;

    // One thread per pair up to 255 pairs: head_dim 128 gives 64 threads. From head_dim 512 on,
    // the block is capped at 256 threads.
    const auto threads = static_cast<unsigned>(head_dim < 512 ? head_dim / 2 : 256);
    launch_rope_kernel(type, {.grid = {static_cast<unsigned>(rows)}, .block = {threads}}, xc.data_ptr(),
                       pc.data_ptr<std::int64_t>(), quadrants.data_ptr<double>(), out.data_ptr(), seq, head_dim);
    return out;
}

}  // namespace vantorel
