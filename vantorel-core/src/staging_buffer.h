#pragma once
// One step's host-built inputs in one pinned buffer. Each tensor taken from
// it is a view at its own aligned offset, so everything taken goes up to the
// device in one copy, and each view has a device twin at the same offset.
#include "staging_views.h"

#include <ATen/core/Tensor.h>

#include <cstddef>
#include <cstdint>

namespace vantorel {

class staging_buffer {
public:
    // Room for `bytes`, a sum of footprint()s; at least one byte is pinned.
    explicit staging_buffer(std::size_t bytes);
    // The same in `spare` (pinned bytes from an earlier buffer, see memory())
    // when it is large enough and nothing else holds it, so that a step in
    // steady state pins nothing; else in new memory. With `views`, every
    // view of the buffer, host or device, comes from there, and the views
    // it keeps of a spare do not count as holding it.
    staging_buffer(std::size_t bytes, const at::Tensor& spare, staging_views* views = nullptr);

    // The buffer's pinned bytes, to hand to a later buffer once every view
    // and every copy of this one is done with.
    const at::Tensor& memory() const { return host_; }

    // What a tensor of `numel` elements of `dtype` takes of the room.
    static std::size_t footprint(std::int64_t numel, at::ScalarType dtype);

    // An uninitialised contiguous view of the next free bytes, in pinned
    // memory. Taking more than the room is a broken invariant.
    at::Tensor take(at::IntArrayRef sizes, at::ScalarType dtype);

    // Queues one host-to-device copy of everything taken so far, on the
    // current stream. The buffer must outlive the copy. Once only; views
    // taken afterwards have no device twin (they receive results). Into
    // `spare` (device bytes of an earlier buffer, see device_memory()) when
    // it is on `device`, large enough and nothing else holds it, else into
    // new device memory. `device_room` bytes (a sum of footprint()s) follow
    // the uploaded ones there, for results that stay on the device.
    void upload(const at::Device& device, const at::Tensor& spare = {}, std::size_t device_room = 0);
    // An uninitialised contiguous view of the next free bytes of the device
    // room, after upload(). Taking more than the room is a broken invariant.
    at::Tensor take_on_device(at::IntArrayRef sizes, at::ScalarType dtype);
    // The device bytes upload() copied into, to hand to a later buffer once
    // every view of this one and every kernel reading them is done with.
    const at::Tensor& device_memory() const { return device_memory_; }
    // The device twin of a view taken before upload(); an undefined tensor
    // stays undefined.
    at::Tensor on_device(const at::Tensor& taken) const;
    // Where upload() sent the buffer.
    at::Device device() const;

private:
    at::Tensor view(const at::Tensor& memory, std::size_t offset, at::IntArrayRef sizes, at::ScalarType dtype) const;
    // Whether `spare` has room for `bytes` and nothing else holds it.
    bool reusable(const at::Tensor& spare, std::size_t bytes) const;

    staging_views* views_ = nullptr;
    at::Tensor host_;    // pinned bytes
    at::Tensor device_;         // the uploaded bytes, once upload() ran
    at::Tensor device_memory_;  // what holds them, perhaps more
    std::size_t used_ = 0;
    std::size_t device_end_ = 0;  // where the device room's free bytes start
};

}  // namespace vantorel
