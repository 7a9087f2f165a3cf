// Handing a step's new pages to the store, and the copies between lines and
// host pages that the hand-over and bringing pages back share.
#include "kv_cache.h"

#include "check.h"
#include "cuda_check.h"
#include "dtype_name.h"
#include "kernels/page_copy.h"
#include "page_store.h"
#include "pinned_int64.h"

#include <vantorel/synchronize.h>

#include <ATen/ops/empty.h>
#include <c10/util/Exception.h>

#include <unordered_map>
#include <utility>

namespace vantorel {
namespace {

// A buffer of one line of the layer: a pool block while the pool has room,
// ordinary memory otherwise.
at::Tensor line_buffer(host_page_pool& pool, const page_shape& shape) {
    const auto numel = static_cast<std::int64_t>(line_bytes(shape) / c10::elementSize(shape.dtype));
    if (std::optional<at::Tensor> block = pool.allocate(numel, shape.dtype)) return *std::move(block);
    return at::empty({numel}, at::TensorOptions().dtype(shape.dtype).device(at::kCPU));
}

// Whether [p, p + bytes) lies inside the pool's pinned region.
bool in_pinned_region(const host_page_pool& pool, const void* p, std::uint64_t bytes) {
    const std::byte* base = pool.base();
    if (base == nullptr) return false;
    const auto* b = static_cast<const std::byte*>(p);
    return b >= base && static_cast<std::uint64_t>(b - base) <= pool.size() &&
           bytes <= pool.size() - static_cast<std::uint64_t>(b - base);
}

std::byte* data_of(const at::Tensor& t) { return static_cast<std::byte*>(t.data_ptr()); }

// Copies the segments between the device memory and the pinned region in one
// kernel, then waits for the stream: the GPU reads the segment table while the
// kernel runs, so the table is kept until the stream has passed the copy.
task<void> copy_segments_and_wait(at::Tensor memory, at::Tensor region, std::span<const std::int64_t> segments,
                                  bool to_host, device::stream stream) {
    at::Tensor table;
    if (!segments.empty()) {
        const device::stream_guard on_stream(stream);
        table = pinned_int64(segments);
        copy_segments_cuda(memory, region, table, to_host);
    }
    co_await vantorel::synchronize(stream);
}

}  // namespace

task<std::expected<void, page_error>> kv_cache::sync(std::span<const vantorel::digest> digests,
                                                     std::span<const std::uint64_t> owners,
                                                     std::span<const std::vector<std::uint32_t>> lines,
                                                     device::stream stream) {
    VANTOREL_CHECK(owners.size() == digests.size() && lines.size() == pools_.size());
    for (const auto& layer_lines : lines) VANTOREL_CHECK(layer_lines.size() == digests.size());

    // Each distinct page is handed over once per layer, however many
    // sequences filled it in the step.
    std::unordered_map<vantorel::digest, std::size_t> unique_index;
    std::vector<std::size_t> first;  // per unique page, its first occurrence
    std::vector<std::size_t> slot;   // per occurrence, its unique page
    slot.reserve(digests.size());
    for (std::size_t j = 0; j < digests.size(); ++j) {
        auto [it, inserted] = unique_index.try_emplace(digests[j], first.size());
        if (inserted) first.push_back(j);
        slot.push_back(it->second);
    }
    const std::size_t u = first.size();

    std::vector<layer_line> targets;
    targets.reserve(pools_.size() * u);
    for (std::uint64_t i = 0; i < pools_.size(); ++i)
        for (const std::size_t j : first) targets.push_back({i, lines[i][j]});
    if (targets.empty()) co_return std::expected<void, page_error>{};

    std::vector<page> host_pages;
    host_pages.reserve(targets.size());
    try {
        for (const layer_line& t : targets) {
            const page_shape& shape = pools_[t.layer].shape;
            host_pages.push_back(line_views(line_buffer(host_pool_, shape), shape, 1));
        }
    } catch (const c10::OutOfMemoryError&) {
        co_return std::unexpected(page_error::no_room);
    }

    // Hashed before the copy: a get that runs while the copy waits on the
    // stream already finds these pages on the device, whose content is final.
    std::vector<vantorel::digest> keys;
    keys.reserve(targets.size());
    for (std::uint64_t i = 0; i < pools_.size(); ++i) {
        for (const std::size_t j : first) {
            assign_hash(i, lines[i][j], digests[j]);
            keys.push_back(store_key(digests[j], i));
        }
    }

    std::vector<page_owner> page_owners;
    page_owners.reserve(pools_.size() * digests.size());
    for (std::uint64_t i = 0; i < pools_.size(); ++i)
        for (std::size_t j = 0; j < digests.size(); ++j) page_owners.push_back({owners[j], i * u + slot[j]});

    co_await copy_to_host(targets, host_pages, stream);

    VANTOREL_CHECK(store_ != nullptr);
    store_->put(std::move(keys), std::move(host_pages), std::move(page_owners));
    co_return std::expected<void, page_error>{};
}

task<void> kv_cache::copy_to_host(std::span<const layer_line> lines, std::span<const page> pages,
                                  device::stream stream) {
    VANTOREL_CHECK(lines.size() == pages.size());
    std::vector<std::int64_t> segments;
    std::byte* const memory = data_of(memory_);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const pool& p = pools_[lines[i].layer];
        const std::uint64_t lb = line_bytes(p.shape);
        const at::Tensor& k = pages[i].k;
        // The whole line lands from k's data on: the page must own that much.
        VANTOREL_CHECK(k.storage().nbytes() >= lb + k.storage_offset() * k.element_size());
        std::byte* dst = data_of(k);
        const std::uint64_t device_offset = std::uint64_t{lines[i].line} * tables_[p.table].line_bytes;
        if (in_pinned_region(host_pool_, dst, lb)) {
            segments.insert(segments.end(), {static_cast<std::int64_t>(device_offset),
                                             static_cast<std::int64_t>(dst - host_pool_.base()),
                                             static_cast<std::int64_t>(lb)});
        } else {
            VANTOREL_CUDA_CHECK(device::memcpy_async(dst, memory + device_offset, lb,
                                                     device::copy_kind::device_to_host, stream));
        }
    }
    co_await copy_segments_and_wait(memory_, host_pool_.region(), segments, true, stream);
}

task<void> kv_cache::copy_from_host(std::span<const layer_line> lines, std::span<const page> pages,
                                    device::stream stream) {
    VANTOREL_CHECK(lines.size() == pages.size());
    std::vector<std::int64_t> segments;
    std::vector<at::Tensor> staging;  // kept until the stream has passed the copies
    std::byte* const memory = data_of(memory_);
    // On the host backend the device is the CPU, and every page takes the
    // host's paths.
    const auto on_engine_device = [&](const page& p) {
        return !memory_.device().is_cpu() && p.k.device() == memory_.device() && p.v.device() == memory_.device();
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const pool& p = pools_[lines[i].layer];
        const page_shape& shape = p.shape;
        const page& from = pages[i];
        check_page(shape, from.v);
        check_page(shape, from.k);
        const std::uint64_t lb = line_bytes(shape);
        const std::uint64_t device_offset = std::uint64_t{lines[i].line} * tables_[p.table].line_bytes;
        const auto add_segment = [&](const std::byte* host) {
            segments.insert(segments.end(), {static_cast<std::int64_t>(device_offset),
                                             static_cast<std::int64_t>(host - host_pool_.base()),
                                             static_cast<std::int64_t>(lb)});
        };

        // A page already in a line's layout inside the pinned region (as the
        // hand-over made it) goes straight from its own memory.
        const std::vector<std::int64_t> strides = line_strides(shape);
        const std::int64_t v_after_k = shape.k_eq_v ? 0 : shape.page_size * shape.head_dim;
        const bool line_layout = from.k.strides() == strides && from.v.strides() == strides &&
                                 data_of(from.v) == data_of(from.k) + v_after_k * from.k.element_size();
        if (line_layout && in_pinned_region(host_pool_, data_of(from.k), lb)) {
            add_segment(data_of(from.k));
            continue;
        }

        // A page on the engine's device goes into its line by a device copy
        // on the engine stream, which allocates any temporary of its own
        // there too. The store's work on the page was complete when its
        // fetch resolved, so nothing else has to be waited for; the caller
        // keeps the page until the stream wait below.
        if (on_engine_device(from)) {
            const device::stream_guard on_stream(stream);
            const page line = line_views(memory_.narrow(0, static_cast<std::int64_t>(device_offset),
                                                        static_cast<std::int64_t>(lb))
                                             .view(shape.dtype),
                                         shape, 1);
            line.v.copy_(from.v, /*non_blocking=*/true);
            if (!shape.k_eq_v) line.k.copy_(from.k, /*non_blocking=*/true);
            continue;
        }

        // Otherwise through a staging line; PyTorch's copies from host
        // memory convert any layout and are complete when they return.
        at::Tensor buffer = line_buffer(host_pool_, shape);
        const page staged = line_views(buffer, shape, 1);
        staged.v.copy_(from.v);
        if (!shape.k_eq_v) staged.k.copy_(from.k);
        if (in_pinned_region(host_pool_, data_of(buffer), lb)) {
            add_segment(data_of(buffer));
        } else {
            VANTOREL_CUDA_CHECK(device::memcpy_async(memory + device_offset, data_of(buffer), lb,
                                                     device::copy_kind::host_to_device, stream));
        }
        staging.push_back(std::move(buffer));
    }
    co_await copy_segments_and_wait(memory_, host_pool_.region(), segments, false, stream);
}

void kv_cache::check_page(const page_shape& shape, const at::Tensor& tensor) {
    const std::vector<std::int64_t> sizes = page_sizes(shape);
    TORCH_CHECK(tensor.sizes() == c10::IntArrayRef(sizes), "kv_cache: page is ", tensor.sizes(), ", line is ",
                sizes[0], " ", sizes[1], " ", sizes[2], " ", sizes[3]);
    TORCH_CHECK(tensor.scalar_type() == shape.dtype, "kv_cache: page is ", dtype_name(tensor.scalar_type()),
                ", line is ", dtype_name(shape.dtype));
}

}  // namespace vantorel
