/*
 * Builds device copies of a step's inputs. Single tensors go through the device layer's copy. A
 * GroupBatch is copied field by field by one shared template, either straight from host tensors or
 * as views of an uploaded staging buffer. Plain value spans are first written into a pinned host
 * tensor.
 */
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
    // The dtype must match T's element size because the values are written as T into the buffer's
    // storage, with no conversion.
    VANTOREL_CHECK(c10::elementSize(dtype) == sizeof(T));
    at::Tensor host = pinned({static_cast<std::int64_t>(values.size())}, dtype);
    std::copy(values.begin(), values.end(), static_cast<T*>(host.data_ptr()));
    // The pinned buffer goes when this returns; PyTorch's pinned allocator
    // hands it out again only after the copy has run.
    return device::copy_to_device(host, device);
}

}  // namespace

at::Tensor to_device(const at::Tensor& tensor, const at::Device& device) {
    // Returning the undefined tensor unchanged lets optional group fields stay undefined in the
    // copy.
    if (!tensor.defined()) return tensor;
    return device::copy_to_device(tensor, device);
}

namespace {

// The group's device copy, each of its host tensors through `copy`.
template <class Copy>
GroupBatch copied(const GroupBatch& group, const at::Device& device, Copy copy) {
    GroupBatch d;
    d.token_ids = copy(group.token_ids);
    d.positions = copy(group.positions);
    d.cu_seqlens_q = copy(group.cu_seqlens_q);
    d.prefill_seqlens_k = copy(group.prefill_seqlens_k);
    d.decode_seqlens_k = copy(group.decode_seqlens_k);
    d.rope_layout = copy(group.rope_layout);
    d.cu_view_pages = copy(group.cu_view_pages);
    d.attention_mass_decay = copy(group.attention_mass_decay);
    if (group.cu_view_pages.defined()) {
        const auto& cu = group.cu_view_pages;
        // The last prefix-sum entry is the group's total view pages, so [0,3,5] gives 5. It is
        // read on the host, so this must be the host int32 tensor.
        const std::int64_t total = cu.data_ptr<std::int32_t>()[cu.numel() - 1];
        d.page_mass = at::zeros({total}, at::TensorOptions().dtype(at::kFloat).device(device));
    }
    d.mass_base = group.mass_base;
    return d;
}

}  // namespace

GroupBatch to_device(const GroupBatch& group, const at::Device& device) {
    return copied(group, device, [&](const at::Tensor& t) { return to_device(t, device); });
}

GroupBatch to_device(const GroupBatch& group, const staging_buffer& staging) {
    // The staging buffer's own device is used, so page_mass is allocated beside the staged views.
    return copied(group, staging.device(), [&](const at::Tensor& t) { return staging.on_device(t); });
}

at::Tensor rows_on_device(std::span<const std::int64_t> values, at::ScalarType dtype, const at::Device& device) {
    return rows_through_pinned(values, dtype, device);
}

at::Tensor rows_on_device(std::span<const float> values, at::ScalarType dtype, const at::Device& device) {
    return rows_through_pinned(values, dtype, device);
}

}  // namespace vantorel
