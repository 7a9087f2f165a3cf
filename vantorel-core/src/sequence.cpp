#include "sequence.h"

#include "check.h"
#include "device/tensor.h"
#include "kernels/page_tables.h"
#include "kv_cache.h"
#include "pinned.h"

#include <ATen/ops/empty.h>

#include <algorithm>
#include <bit>
#include <utility>

namespace vantorel {

void sequence::upload_table(std::uint64_t start, device::stream stream) {
    // Only the engine stream uses the table, so it is allocated there too: a
    // block of another stream's pool may still be in use by that stream's
    // earlier work, and would go back to that pool while the engine's
    // kernels still read it.
    const device::stream_guard guard(stream);
    const auto n_layers = static_cast<std::int64_t>(lines.size());
    const std::uint64_t width = lines.empty() ? 0 : lines[0].size();
    const auto capacity = static_cast<std::uint64_t>(table.size(1));
    if (capacity < width) {
        table = at::empty({n_layers, static_cast<std::int64_t>(std::max(2 * capacity, width))}, table.options());
        start = 0;
    }
    VANTOREL_CHECK(start <= width);
    if (start == width) return;

    const auto columns = static_cast<std::int64_t>(width - start);
    at::Tensor host = pinned({n_layers, columns}, at::kInt);
    std::int32_t* out = host.data_ptr<std::int32_t>();
    for (std::int64_t l = 0; l < n_layers; ++l) {
        VANTOREL_CHECK(lines[l].size() == width);
        for (std::int64_t j = 0; j < columns; ++j) {
            const std::uint32_t line = lines[l][start + j];
            out[l * columns + j] = line == kv_cache::no_line ? 0 : static_cast<std::int32_t>(line);
        }
    }
    // Queued on the engine stream; the steps that read the table follow it
    // there, so nothing waits here.
    device::copy_to_device(host, table.narrow(1, static_cast<std::int64_t>(start), columns));
}

void sequence::read_table(const c10::Device& device, std::int64_t n_layers) {
    check_page_table(table, device, n_layers);
    table_words_ = {.address = std::bit_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(table.const_data_ptr())),
                    .width = static_cast<std::int32_t>(table.sizes()[1])};  // two dimensions, checked
    table_seen_ = table;
}

vantorel::outcome final_outcome(sequence& s) {
    switch (s.outcome) {
    case sequence_outcome::ended: return std::move(s.state);
    case sequence_outcome::cancelled: return std::unexpected(request_error::CANCELLED);
    case sequence_outcome::no_room: return std::unexpected(request_error::OOM);
    }
    VANTOREL_CHECK(false);
    return std::unexpected(request_error::OOM);
}

}  // namespace vantorel
