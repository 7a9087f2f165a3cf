#include "host_page_pool.h"

#include "check.h"
#include "device/device.h"
#include "pinned.h"

#include <ATen/ops/from_blob.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <bit>
#include <memory>

namespace vantorel {

namespace {

using state_ptr = std::shared_ptr<host_page_pool::shared_state>;

// The smallest order whose block holds `bytes`.
unsigned order_of(std::uint64_t bytes) {
    return static_cast<unsigned>(std::countr_zero(std::bit_ceil(std::max(bytes, host_page_pool::min_block)) /
                                                  host_page_pool::min_block));
}

// What a carved tensor's deleter keeps: the pool state, the block's offset
// and its order.
struct block_lease {
    state_ptr state;
    std::uint64_t offset;
    unsigned order;
};

void return_block(void* context) {
    std::unique_ptr<block_lease> lease(static_cast<block_lease*>(context));
    lease->state->give_back(lease->offset, lease->order);
}

void drop_state(void* context) { delete static_cast<state_ptr*>(context); }

}  // namespace

host_page_pool::shared_state::shared_state(unsigned top_order, std::uint64_t region_size)
    : size(region_size), free_blocks(top_order + 1) {}

host_page_pool::shared_state::~shared_state() {
    if (base != nullptr) free_pinned_memory(base, device, "the host page pool's pinned region");
}

void host_page_pool::shared_state::give_back(std::uint64_t offset, unsigned order) {
    const unsigned top = static_cast<unsigned>(free_blocks.size() - 1);
    std::lock_guard lock(mutex);
    while (order < top) {
        const std::uint64_t buddy = offset ^ (min_block << order);
        if (free_blocks[order].erase(buddy) == 0) break;
        offset = std::min(offset, buddy);
        ++order;
    }
    free_blocks[order].insert(offset);
}

host_page_pool::host_page_pool(std::uint64_t store_bytes, std::uint64_t line_bytes) {
    VANTOREL_CHECK(line_bytes <= (std::uint64_t{1} << 62));
    const std::uint64_t top = std::bit_ceil(std::max(line_bytes, min_block));
    const unsigned k = order_of(top);
    pool_state_ = std::make_shared<shared_state>(k, store_bytes - store_bytes % top);
    shared_state& s = *pool_state_;
    if (s.size == 0) return;

    // The device whose context alloc_pinned works in, asked first so that a
    // failure there leaves nothing pinned.
    s.device = device::current_device();
    void* p = nullptr;
    if (const device::error e = device::alloc_pinned(&p, s.size); e != device::error::success) {
        (void)device::get_last_error();
        TORCH_CHECK_WITH(OutOfMemoryError, false, "host_page_pool: cannot pin ", s.size,
                         " bytes: ", device::error_string(e));
    }
    s.base = static_cast<std::byte*>(p);
    for (std::uint64_t o = 0; o < s.size; o += top) s.free_blocks[k].insert(o);

    // The region's deleter frees nothing itself: it only keeps the state,
    // and with it the pinned memory, alive.
    region_ = at::for_blob(s.base, {static_cast<std::int64_t>(s.size)})
                  .context(new state_ptr(pool_state_), drop_state)
                  .options(at::TensorOptions().dtype(at::kByte).device(at::kCPU))
                  .make_tensor();
}

std::optional<at::Tensor> host_page_pool::allocate(std::int64_t numel, at::ScalarType dtype) {
    const auto element = static_cast<std::uint64_t>(c10::elementSize(dtype));
    const unsigned top = top_order();
    if (numel < 0 || static_cast<std::uint64_t>(numel) > top_block() / element) return std::nullopt;
    const unsigned order = order_of(static_cast<std::uint64_t>(numel) * element);

    // Everything that can fail is done before the block leaves its free
    // list, or undone: a throw must not lose a block.
    auto lease = std::make_unique<block_lease>(block_lease{pool_state_, 0, order});
    shared_state& s = *pool_state_;
    {
        std::lock_guard lock(s.mutex);
        unsigned k = order;
        while (k <= top && s.free_blocks[k].empty()) ++k;
        if (k > top) return std::nullopt;
        auto& from = s.free_blocks[k];
        const std::uint64_t offset = *from.begin();
        // Split down: the upper halves stay free.
        for (unsigned j = k; j > order; --j) {
            try {
                s.free_blocks[j - 1].insert(offset + (min_block << (j - 1)));
            } catch (...) {
                for (unsigned undo = j; undo < k; ++undo) s.free_blocks[undo].erase(offset + (min_block << undo));
                throw;
            }
        }
        from.erase(from.begin());
        lease->offset = offset;
    }
    // From here on the tensor maker owns the lease: if it throws, the lease
    // is given back through return_block.
    std::byte* const data = s.base + lease->offset;
    return at::for_blob(data, {numel})
        .context(lease.release(), return_block)
        .options(at::TensorOptions().dtype(dtype).device(at::kCPU))
        .make_tensor();
}

std::byte* host_page_pool::base() const noexcept { return pool_state_->base; }

std::uint64_t host_page_pool::size() const noexcept { return pool_state_->size; }

unsigned host_page_pool::top_order() const noexcept {
    return static_cast<unsigned>(pool_state_->free_blocks.size() - 1);
}

std::vector<std::vector<std::uint64_t>> host_page_pool::free_blocks() const {
    std::lock_guard lock(pool_state_->mutex);
    std::vector<std::vector<std::uint64_t>> out;
    for (const auto& set : pool_state_->free_blocks) {
        out.emplace_back(set.begin(), set.end());
        std::ranges::sort(out.back());
    }
    return out;
}

}  // namespace vantorel
