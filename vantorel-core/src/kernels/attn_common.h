#pragma once
// What the attention paths share on the host side: the shared-memory budget
// of the tensor-core kernel families and the dispatch that maps a runtime page
// size, head dimension and device onto one compiled instance. No ATen here, so
// kernel sources use it too; the dispatch errors are raised out of line.
#include "device/device.h"

#include <cstddef>
#include <type_traits>

namespace vantorel::attn {

// Raise PyTorch's check error: name + ": unsupported page_size " + value + " (compiled for 16 and 32)".
[[noreturn]] void raise_unsupported_page_size(const char* name, long page_size);
// name + ": unsupported head_dim " + value + " (tensor-core path compiled for 64, 128, 256 and 512)".
[[noreturn]] void raise_unsupported_head_dim(const char* name, long head_dim);
// A failed CUDA call, as PyTorch's CUDA check reports it.
[[noreturn]] void raise_cuda_error(device::error e);

template <int N>
using int_constant = std::integral_constant<int, N>;

// Calls f(int_constant<P>{}) for page size P = 16 or 32.
template <class F>
decltype(auto) dispatch_page_size(const char* name, long page_size, F&& f) {
    switch (page_size) {
        case 16: return f(int_constant<16>{});
        case 32: return f(int_constant<32>{});
        default: raise_unsupported_page_size(name, page_size);
    }
}

// Calls f(int_constant<P>{}, int_constant<D>{}) for the tensor-core instances:
// page sizes 16, 32 and head dimensions 64, 128, 256, 512.
template <class F>
decltype(auto) dispatch_page_head(const char* name, long page_size, long head_dim, F&& f) {
    return dispatch_page_size(name, page_size, [&]<int P>(int_constant<P> page) -> decltype(auto) {
        switch (head_dim) {
            case 64: return f(page, int_constant<64>{});
            case 128: return f(page, int_constant<128>{});
            case 256: return f(page, int_constant<256>{});
            case 512: return f(page, int_constant<512>{});
            default: raise_unsupported_head_dim(name, head_dim);
        }
    });
}

// The tuning row of the current device: 0 on compute capability 12.0, else 1.
// No launch depends on it today; the split decode keys a cache by it.
inline int attn_tuning_row() {
    const device::properties props = device::current_device_properties();
    return props.major * 10 + props.minor == 120 ? 0 : 1;
}

// Calls f(int_constant<row>{}) for a row in [First, Last].
template <int First, int Last, class F>
decltype(auto) dispatch_tuning_row(int row, F&& f) {
    if constexpr (First < Last) {
        if (row != First) return dispatch_tuning_row<First + 1, Last>(row, static_cast<F&&>(f));
    }
    return f(int_constant<First>{});
}

// Calls f with the current device's tuning row, for a kernel family with Rows
// rows; devices beyond the family's rows take its last one (the prefill
// family has a single row, the decode family two).
template <int Rows = 2, class F>
decltype(auto) dispatch_attn_tuning(F&& f) {
    static_assert(Rows >= 1);
    const int row = attn_tuning_row();
    return dispatch_tuning_row<0, Rows - 1>(row < Rows ? row : Rows - 1, static_cast<F&&>(f));
}

// Shared memory of the tensor-core kernels, in bytes, for 2-byte elements.
// Launches above the default limit must raise the kernel's attribute first.
inline constexpr std::size_t kDefaultDynamicSharedLimit = 48 * 1024;

// Prefill processes keys in blocks of P * pages_per_block keys.
template <int P, int D>
inline constexpr int prefill_pages_per_block = (D == 512 || (P == 32 && D == 256)) ? 1 : 2;

// Query tile of 16 rows, one key and one value block, the probability tile in
// T and the float score tile with rows padded by one entry.
template <int P, int D>
inline constexpr std::size_t prefill_dynamic_shared_bytes = [] {
    constexpr std::size_t bn = std::size_t{P} * prefill_pages_per_block<P, D>;
    return 2 * 16 * std::size_t{D} + 2 * 2 * bn * D + 2 * 16 * bn + 4 * 16 * (bn + 1);
}();

// Seven per-row float arrays of 16 entries.
inline constexpr std::size_t kPrefillStaticSharedBytes = 7 * 16 * 4;
// The decode family's kernels declare no static shared memory.
inline constexpr std::size_t kDecodeStaticSharedBytes = 0;

// Whether a launch must raise the kernel's dynamic shared-memory attribute
// first: the default limit covers a block's static and dynamic shared
// memory together.
constexpr bool needs_shared_opt_in(std::size_t dynamic_bytes, std::size_t static_bytes) {
    return dynamic_bytes + static_bytes > kDefaultDynamicSharedLimit;
}

// Query tile, one key page and one value page, probability and score tiles,
// four per-row float arrays.
template <int P, int D>
inline constexpr std::size_t decode_dynamic_shared_bytes =
    32 * std::size_t{D} + 4 * std::size_t{P} * D + 96 * std::size_t{P} + 256;

}  // namespace vantorel::attn
