#include "staging_buffer.h"

#include "check.h"
#include "device/tensor.h"
#include "pinned.h"

#include <ATen/ops/empty.h>
#include <c10/core/TensorImpl.h>

#include <algorithm>

namespace vantorel {
namespace {

// Every view starts on a cache line of its own, which covers the widest
// vector load of any kernel that reads it.
constexpr std::size_t alignment = 64;

// A contiguous `dtype` view of the byte tensor `bytes` from `offset` on,
// made directly: a step takes a dozen of them, and going through the
// operators would cost more than filling them.
at::Tensor typed_view(const at::Tensor& bytes, std::size_t offset, at::IntArrayRef sizes, at::ScalarType dtype) {
    const std::size_t element = c10::elementSize(dtype);
    VANTOREL_CHECK(bytes.storage_offset() == 0 && offset % element == 0);
    auto impl = c10::make_intrusive<c10::TensorImpl>(c10::TensorImpl::VIEW, c10::Storage(bytes.storage()),
                                                     bytes.key_set(), c10::scalarTypeToTypeMeta(dtype));
    impl->set_storage_offset(static_cast<std::int64_t>(offset / element));
    impl->set_sizes_contiguous(sizes);
    return at::Tensor(std::move(impl));
}

}  // namespace

staging_buffer::staging_buffer(std::size_t bytes)
    : host_(pinned({static_cast<std::int64_t>(std::max<std::size_t>(bytes, 1))}, at::kByte)) {}

staging_buffer::staging_buffer(std::size_t bytes, const at::Tensor& spare) {
    // A view or a copy still in flight would hold the storage too.
    if (spare.defined() && static_cast<std::size_t>(spare.numel()) >= bytes && spare.storage().use_count() == 1)
        host_ = spare;
    else
        host_ = pinned({static_cast<std::int64_t>(std::max<std::size_t>(bytes, 1))}, at::kByte);
}

std::size_t staging_buffer::footprint(std::int64_t numel, at::ScalarType dtype) {
    VANTOREL_CHECK(numel >= 0);
    const std::size_t bytes = static_cast<std::size_t>(numel) * c10::elementSize(dtype);
    return (bytes + alignment - 1) / alignment * alignment;
}

at::Tensor staging_buffer::take(at::IntArrayRef sizes, at::ScalarType dtype) {
    const std::size_t bytes = footprint(c10::multiply_integers(sizes), dtype);
    VANTOREL_CHECK(used_ + bytes <= static_cast<std::size_t>(host_.numel()));
    at::Tensor view = typed_view(host_, used_, sizes, dtype);
    used_ += bytes;
    return view;
}

void staging_buffer::upload(const at::Device& device, const at::Tensor& spare, std::size_t device_room) {
    VANTOREL_CHECK(!device_.defined());
    const auto used = static_cast<std::int64_t>(used_);
    const auto total = static_cast<std::int64_t>(used_ + device_room);
    const at::Tensor bytes = typed_view(host_, 0, {used}, at::kByte);
    // A view or a kernel still reading it would hold the storage too.
    if (spare.defined() && spare.device() == device && spare.numel() >= total && spare.storage().use_count() == 1)
        device_memory_ = spare;
    else
        device_memory_ = at::empty({total}, at::TensorOptions().dtype(at::kByte).device(device));
    device_ = typed_view(device_memory_, 0, {used}, at::kByte);
    device::copy_to_device(bytes, device_);
    device_end_ = used_;
}

at::Tensor staging_buffer::take_on_device(at::IntArrayRef sizes, at::ScalarType dtype) {
    VANTOREL_CHECK(device_.defined());
    const std::size_t bytes = footprint(c10::multiply_integers(sizes), dtype);
    VANTOREL_CHECK(device_end_ + bytes <= static_cast<std::size_t>(device_memory_.numel()));
    at::Tensor view = typed_view(device_memory_, device_end_, sizes, dtype);
    device_end_ += bytes;
    return view;
}

at::Tensor staging_buffer::on_device(const at::Tensor& view) const {
    if (!view.defined()) return view;
    VANTOREL_CHECK(device_.defined());
    // An empty view has no address to tell its offset by, and needs none.
    if (view.numel() == 0) return typed_view(device_, 0, view.sizes(), view.scalar_type());
    const auto* base = static_cast<const std::byte*>(host_.const_data_ptr());
    const auto* start = static_cast<const std::byte*>(view.const_data_ptr());
    VANTOREL_CHECK(start >= base && view.is_contiguous());
    const auto offset = static_cast<std::size_t>(start - base);
    VANTOREL_CHECK(offset + view.nbytes() <= static_cast<std::size_t>(device_.numel()));
    return typed_view(device_, offset, view.sizes(), view.scalar_type());
}

at::Device staging_buffer::device() const {
    VANTOREL_CHECK(device_.defined());
    return device_.device();
}

}  // namespace vantorel
