#pragma once
// One step's chunks: which sequences forward how many tokens, whether each
// samples and whether the step ends its cycle, with the host-side inputs of
// the decode and prefill groups in pinned memory.
#include "device/device.h"
#include "model/model.h"
#include "sampling.h"
#include "staging_buffer.h"

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vantorel {

struct sequence;

struct batch {
    struct entry {
        sequence* seq = nullptr;
        std::uint64_t n_tokens = 0;  // the first pending tokens forwarded
        bool sample = false;         // a token is sampled from the entry's last row
        bool ends_cycle = false;
        at::Tensor step_mass{};  // the entry's rows of its group's page_mass, on the device
        at::Tensor host_mass{};  // pinned copy of the running mass at a cycle end
    };

    std::vector<entry> entries;  // decode entries, then prefill chunks, each in active order
    std::uint64_t n_decode = 0;
    std::optional<GroupBatch> prefill;  // host tensors; present with a prefill entry
    std::optional<GroupBatch> decode;   // host tensors; present with a decode entry
    // Pinned int64, one per sampling entry, from enqueue on: the sampled
    // token ids once the launch has waited for the stream.
    at::Tensor tokens;
    std::optional<sampling_rows> sampling;  // the staged rows of the sampling entries, with `tokens`
    // Every host-built input of the step, and then the sampled tokens, in one
    // pinned buffer: the groups' tensors are views of it. Sized for the whole
    // step by build_batch.
    std::optional<staging_buffer> staging;

    // What sizes a group's inputs: its token rows and whether any of its
    // sequences tracks mass.
    struct group_shape {
        std::int64_t tokens = 0;
        bool tracks_mass = false;
        void add(const entry& e);
    };
    static group_shape shape_of(std::span<const entry> entries);

    // The group's inputs in pinned host memory (page tables, page mass and
    // logit rows are left to the launch), in a staging buffer of their own.
    static GroupBatch make_group(std::span<const entry> entries, std::uint64_t page_size, bool prefill);
    // The same, taken from `staging`, for entries of the given shape.
    static GroupBatch make_group(std::span<const entry> entries, group_shape shape, std::uint64_t page_size,
                                 bool prefill, staging_buffer& staging);
    // What make_group takes of a staging buffer for `entries` entries.
    static std::size_t group_footprint(std::size_t entries, group_shape shape, bool prefill);
    struct sample_counts {
        std::size_t decode = 0;
        std::size_t prefill = 0;
    };
    // The sampling entries of each group.
    sample_counts count_samples() const;
    // What enqueue takes of the staging buffer: what the page-table gathering
    // and sampling read, and the tokens.
    std::size_t launch_footprint() const;

    // Queues the step on `stream`: device copies of the groups with their
    // gathered page tables, the model, the entries' step masses and the
    // sampling of every sampling entry into `tokens`, among the ids below
    // `vocab_size`. The inputs go up into `device_spare` when staging may
    // reuse it.
    void enqueue(Model& model, std::span<const kv> kvs, device::stream stream, std::int64_t vocab_size,
                 const at::Tensor& device_spare = {});
    // Each mass-tracking entry's rows of the device group's page_mass.
    static void set_step_mass(std::span<entry> entries, const GroupBatch& group);
};

}  // namespace vantorel
