#include "step_inputs.h"

#include "check.h"
#include "device/tensor.h"
#include "pinned.h"

#include <ATen/ops/zeros.h>

#include <algorithm>

namespace vantorel {
namespace {

template <class T>
at::Tensor rows_through_pinned(std::span<const T> values, at::ScalarType dtype, const at::Device& device) {
    VANTOREL_CHECK(c10::elementSize(dtype) == sizeof(T));
    at::Tensor host = pinned({static_cast<std::int64_t>(values.size())}, dtype);
    std::copy(values.begin(), values.end(), static_cast<T*>(host.data_ptr()));
    // The pinned buffer goes when this returns; PyTorch's pinned allocator
    // hands it out again only after the copy has run.
    return device::copy_to_device(host, device);
}

}  // namespace

at::Tensor to_device(const at::Tensor& tensor, const at::Device& device) {
    if (!tensor.defined()) return tensor;
    return device::copy_to_device(tensor, device);
}

GroupBatch to_device(const GroupBatch& group, const at::Device& device) {
    GroupBatch d;
    d.token_ids = to_device(group.token_ids, device);
    d.positions = to_device(group.positions, device);
    d.cu_seqlens_q = to_device(group.cu_seqlens_q, device);
    d.prefill_seqlens_k = to_device(group.prefill_seqlens_k, device);
    d.decode_seqlens_k = to_device(group.decode_seqlens_k, device);
    d.rope_layout = to_device(group.rope_layout, device);
    d.cu_view_pages = to_device(group.cu_view_pages, device);
    d.attention_mass_decay = to_device(group.attention_mass_decay, device);
    if (group.cu_view_pages.defined()) {
        const auto& cu = group.cu_view_pages;
        const std::int64_t total = cu.data_ptr<std::int32_t>()[cu.numel() - 1];
        d.page_mass = at::zeros({total}, at::TensorOptions().dtype(at::kFloat).device(device));
    }
    d.mass_base = group.mass_base;
    return d;
}

at::Tensor rows_on_device(std::span<const std::int64_t> values, at::ScalarType dtype, const at::Device& device) {
    return rows_through_pinned(values, dtype, device);
}

at::Tensor rows_on_device(std::span<const float> values, at::ScalarType dtype, const at::Device& device) {
    return rows_through_pinned(values, dtype, device);
}

}  // namespace vantorel
