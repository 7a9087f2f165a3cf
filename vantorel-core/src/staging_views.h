#pragma once
// Views of staging memory kept from one step to the next. Steps of one shape
// take the same bytes as the same tensors, and a view handed out again costs
// a reference count where a new one costs two allocations.
#include <ATen/core/Tensor.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantorel {

class staging_views {
public:
    // A contiguous `dtype` view of the byte tensor `memory` (at storage
    // offset 0) from byte `offset` on: a kept one of the same memory, bytes
    // and sizes when there is one, else a new one, kept from now on.
    at::Tensor view(const at::Tensor& memory, std::size_t offset, at::IntArrayRef sizes, at::ScalarType dtype);

    // The same view, new and not kept.
    static at::Tensor make(const at::Tensor& memory, std::size_t offset, at::IntArrayRef sizes, at::ScalarType dtype);

    // Whether nothing holds `memory`'s bytes but `memory` itself and the
    // views kept here, each held by nothing else: then neither a view handed
    // out nor a copy still in flight reads them.
    bool only_holders(const at::Tensor& memory) const;
    // Lets go of the views of `memory`, so that its bytes can go.
    void forget(const at::Tensor& memory);

private:
    struct kept {
        const c10::StorageImpl* storage;
        std::size_t offset;
        at::ScalarType dtype;
        std::vector<std::int64_t> sizes;
        at::Tensor view;
    };
    // Enough for every view of the largest steps; past it, new views take
    // the place of old ones.
    static constexpr std::size_t capacity = 128;
    std::vector<kept> kept_;
    std::size_t next_ = 0;  // where the last hit or insertion left off: steps take in the same order
};

}  // namespace vantorel
