/*
 * Keeps up to capacity views of staging memory, keyed by storage, byte offset, dtype and sizes,
 * and returns a kept one when the same view is asked for again. only_holders and forget let
 * staging_buffer tell when a spare's storage is held only by its kept views, and release those
 * views.
 */
#include "staging_views.h"

#include "check.h"

#include <c10/core/TensorImpl.h>

#include <algorithm>

namespace vantorel {

// Made directly: going through the operators would cost more than filling
// the view.
at::Tensor staging_views::make(const at::Tensor& memory, std::size_t offset, at::IntArrayRef sizes,
                               at::ScalarType dtype) {
    // The storage offset counts elements: byte offset 64 of a float view is element 16. So offsets
    // must be whole elements, and memory must start its storage.
    const std::size_t element = c10::elementSize(dtype);
    VANTOREL_CHECK(memory.storage_offset() == 0 && offset % element == 0);
    auto impl = c10::make_intrusive<c10::TensorImpl>(c10::TensorImpl::VIEW, c10::Storage(memory.storage()),
                                                     memory.key_set(), c10::scalarTypeToTypeMeta(dtype));
    impl->set_storage_offset(static_cast<std::int64_t>(offset / element));
    impl->set_sizes_contiguous(sizes);
    return at::Tensor(std::move(impl));
}

at::Tensor staging_views::view(const at::Tensor& memory, std::size_t offset, at::IntArrayRef sizes,
                               at::ScalarType dtype) {
    const c10::StorageImpl* storage = memory.storage().unsafeGetStorageImpl();
    const auto asked = [&](const kept& k) {
        return k.storage == storage && k.offset == offset && k.dtype == dtype && at::IntArrayRef(k.sizes) == sizes;
    };
    // The slot after the last hit is tried first, since steps ask in the same order.
    std::size_t i = next_ < kept_.size() && asked(kept_[next_])
                        ? next_
                        : static_cast<std::size_t>(std::ranges::find_if(kept_, asked) - kept_.begin());
    // A holder may have changed the view's sizes or strides in place since
    // (one that moved it to other bytes keeps the memory from being reused).
    if (i < kept_.size() && kept_[i].view.sizes() == sizes && kept_[i].view.is_contiguous() &&
        static_cast<std::size_t>(kept_[i].view.storage_offset()) * c10::elementSize(dtype) == offset) {
        next_ = i + 1;
        return kept_[i].view;
    }
    at::Tensor made = make(memory, offset, sizes, dtype);
    // A miss appends while under capacity, else it overwrites the slot after the last hit, so
    // next_ of 128 wraps to slot 0. A matching but changed slot is overwritten in place.
    if (i == kept_.size()) {
        if (kept_.size() < capacity)
            kept_.emplace_back();
        else
            i = next_ % capacity;
    }
    kept_[i] = {storage, offset, dtype, sizes.vec(), made};
    next_ = i + 1;
    return made;
}

// Each kept view must be held only here, and the storage only by memory and those views: two kept
// views give a count of 3.
bool staging_views::only_holders(const at::Tensor& memory) const {
    const c10::StorageImpl* storage = memory.storage().unsafeGetStorageImpl();
    std::size_t views = 0;
    for (const kept& k : kept_) {
        if (k.storage != storage) continue;
        if (k.view.use_count() != 1) return false;
        ++views;
    }
    return memory.storage().use_count() == static_cast<std::size_t>(1 + views);
}

void staging_views::forget(const at::Tensor& memory) {
    if (!memory.defined()) return;
    const c10::StorageImpl* storage = memory.storage().unsafeGetStorageImpl();
    std::erase_if(kept_, [&](const kept& k) { return k.storage == storage; });
    // Erasing shifts the slots, so the hint restarts from the front.
    next_ = 0;
}

}  // namespace vantorel
