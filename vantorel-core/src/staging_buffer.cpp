/*
 * Gathers one step's inputs in a pinned byte tensor, handing out views at aligned offsets in order
 * with take. upload then copies the used prefix to the device in one copy. After that,
 * take_on_device hands out device-only views past the uploaded bytes, and on_device maps a host
 * view to the device view at the same byte offset. Spares from earlier buffers are reused when
 * reusable allows.
 */
#include "staging_buffer.h"

#include "check.h"
#include "device/tensor.h"
#include "pinned.h"

#include <ATen/ops/empty.h>

#include <algorithm>

namespace vantorel {
namespace {

// Every view starts on a cache line of its own, which covers the widest
// vector load of any kernel that reads it.
constexpr std::size_t alignment = 64;

}  // namespace

// At least one byte is pinned, so even an empty buffer has memory behind it.
staging_buffer::staging_buffer(std::size_t bytes)
    : host_(pinned({static_cast<std::int64_t>(std::max<std::size_t>(bytes, 1))}, at::kByte)) {}

// views_ is set in the initialiser so that reusable can consult it; a spare that is not taken has
// its kept views forgotten.
staging_buffer::staging_buffer(std::size_t bytes, const at::Tensor& spare, staging_views* views) : views_(views) {
    if (reusable(spare, bytes)) {
        host_ = spare;
        return;
    }
    if (views_) views_->forget(spare);
    host_ = pinned({static_cast<std::int64_t>(std::max<std::size_t>(bytes, 1))}, at::kByte);
}

// Without views, only the spare tensor itself may hold the storage.
bool staging_buffer::reusable(const at::Tensor& spare, std::size_t bytes) const {
    if (!spare.defined() || static_cast<std::size_t>(spare.numel()) < bytes) return false;
    // A view or a copy still in flight would hold the storage too.
    return views_ ? views_->only_holders(spare) : spare.storage().use_count() == 1;
}

at::Tensor staging_buffer::view(const at::Tensor& memory, std::size_t offset, at::IntArrayRef sizes,
                                at::ScalarType dtype) const {
    return views_ ? views_->view(memory, offset, sizes, dtype) : staging_views::make(memory, offset, sizes, dtype);
}

// Rounds up to 64 bytes: 10 floats are 40 bytes and take 64, and zero elements take 0.
std::size_t staging_buffer::footprint(std::int64_t numel, at::ScalarType dtype) {
    VANTOREL_CHECK(numel >= 0);
    const std::size_t bytes = static_cast<std::size_t>(numel) * c10::elementSize(dtype);
    return (bytes + alignment - 1) / alignment * alignment;
}

at::Tensor staging_buffer::take(at::IntArrayRef sizes, at::ScalarType dtype) {
    const std::size_t bytes = footprint(c10::multiply_integers(sizes), dtype);
    VANTOREL_CHECK(used_ + bytes <= static_cast<std::size_t>(host_.numel()));
    at::Tensor taken = view(host_, used_, sizes, dtype);
    used_ += bytes;
    return taken;
}

// The device allocation holds used_ + device_room bytes, but only the used_ prefix is copied.
// device_end_ starts after that prefix, so device-only views follow the uploaded bytes.
void staging_buffer::upload(const at::Device& device, const at::Tensor& spare, std::size_t device_room) {
    VANTOREL_CHECK(!device_.defined());
    const auto used = static_cast<std::int64_t>(used_);
    const auto total = static_cast<std::int64_t>(used_ + device_room);
    const at::Tensor bytes = view(host_, 0, {used}, at::kByte);
    if (spare.defined() && spare.device() == device && reusable(spare, static_cast<std::size_t>(total))) {
        device_memory_ = spare;
    } else {
        if (views_) views_->forget(spare);
        device_memory_ = at::empty({total}, at::TensorOptions().dtype(at::kByte).device(device));
    }
    device_ = view(device_memory_, 0, {used}, at::kByte);
    device::copy_to_device(bytes, device_);
    device_end_ = used_;
}

// Bounded by the whole device allocation, which may exceed the asked room when a larger spare was
// reused.
at::Tensor staging_buffer::take_on_device(at::IntArrayRef sizes, at::ScalarType dtype) {
    VANTOREL_CHECK(device_.defined());
    const std::size_t bytes = footprint(c10::multiply_integers(sizes), dtype);
    VANTOREL_CHECK(device_end_ + bytes <= static_cast<std::size_t>(device_memory_.numel()));
    at::Tensor taken = view(device_memory_, device_end_, sizes, dtype);
    device_end_ += bytes;
    return taken;
}

// The view's data pointer minus host_'s start gives its byte offset, so a view at byte 128 maps to
// device byte 128. Views taken past the uploaded bytes fail the bound check.
at::Tensor staging_buffer::on_device(const at::Tensor& taken) const {
    if (!taken.defined()) return taken;
    VANTOREL_CHECK(device_.defined());
    // An empty view has no address to tell its offset by, and needs none.
    if (taken.numel() == 0) return view(device_memory_, 0, taken.sizes(), taken.scalar_type());
    const auto* base = static_cast<const std::byte*>(host_.const_data_ptr());
    const auto* start = static_cast<const std::byte*>(taken.const_data_ptr());
    VANTOREL_CHECK(start >= base && taken.is_contiguous());
    const auto offset = static_cast<std::size_t>(start - base);
    VANTOREL_CHECK(offset + taken.nbytes() <= static_cast<std::size_t>(device_.numel()));
    return view(device_memory_, offset, taken.sizes(), taken.scalar_type());
}

at::Device staging_buffer::device() const {
    VANTOREL_CHECK(device_.defined());
    return device_.device();
}

}  // namespace vantorel
