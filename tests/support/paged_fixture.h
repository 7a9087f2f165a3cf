#pragma once
// Runs a model over the paged KV cache as the engine would, step by step, and
// measures it against a reference_model.
//
// The pools are laid out as the cache lays out its lines and start as NaN, so
// any read of a slot that nothing wrote poisons the logits and any write to a
// wrong place shows. Every sequence holds its lines in shuffled order, never
// line 0 (the page tables' padding), and one view page more than its tokens
// need, as the engine reserves pages for the cycle ahead. After each step the
// fixture compares the logits with the reference's at the same rows, every
// pool element with the reference's unrotated keys and values at the written
// slots (NaN everywhere else), when the sequences track mass, the group's
// page mass with reference_page_mass and, when asked, the model's captured
// queries and log-sum-exp values.
#include "model/model.h"
#include "reference_model.h"

#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace vantorel::testing {

struct paged_chunk {
    std::size_t sequence;
    std::int64_t tokens;
};

// One step: prefill chunks, then the sequences that forward one token.
struct paged_step {
    std::vector<paged_chunk> prefill;
    std::vector<std::size_t> decode;
};

// Three sequences: prefill chunks of 21, 1 and 16 tokens; a 5-token
// continuation of the first beside decodes of the other two; three decodes.
std::vector<paged_step> three_step_schedule();

struct paged_fixture_options {
    std::int64_t page_size = 16;
    c10::ScalarType dtype = c10::ScalarType::Float;
    std::int64_t vocab_size = 0;  // token ids are drawn from [0, vocab_size)
    // Per sequence, its attention-mass decay: the groups then carry page mass.
    // Empty: no group tracks mass.
    std::vector<float> decays{};
    // Logits of every prefill row, not only of each chunk's last one.
    bool every_prefill_row = false;
    // Decode groups ask for some of their rows, out of order: every row but
    // the first, last first (row 0 alone in a group of one).
    bool decode_row_subset = false;
    std::uint64_t seed = 1;
    // When set, the model's captures are checked after each step: present
    // exactly for these layers and the groups of the step, and equal to the
    // reference's queries and log-sum-exp at the group's rows.
    std::optional<std::set<std::int64_t>> captures{};
};

// What one step measured. Errors are the largest absolute difference relative
// to the largest absolute reference value (0 when there was nothing to compare).
struct step_check {
    bool groups_match = true;  // logits exactly for the groups present
    double logits_error = 0;
    double min_cosine = 1;               // of a logits row with its reference
    std::int64_t argmax_checked = 0;     // rows whose reference top-1 leads clearly
    std::int64_t argmax_differs = 0;     // of those, rows whose argmax is not the reference's
    double kv_error = 0;                 // over the written pool slots, every KV layer
    std::int64_t kv_misplaced = 0;       // pool elements NaN where something was written, or not NaN elsewhere
    double mass_error = 0;               // of page_mass, over both groups
    std::int64_t captures_wrong = 0;     // captures missing, unexpected, or of a wrong shape or dtype
    double q_capture_error = 0;          // of the captured queries, every layer and group
    double lse_capture_error = 0;        // of the captured log-sum-exp values
};

class paged_fixture {
public:
    paged_fixture(std::vector<kv_layer> layers, std::vector<paged_step> schedule, paged_fixture_options options);

    std::span<const kv> pools() const { return pools_; }
    const std::vector<std::int64_t>& tokens(std::size_t sequence) const { return sequences_[sequence].tokens; }

    // The inputs of `step` for sequences that have forwarded every earlier step.
    StepBatch batch(const paged_step& step) const;

    // Runs the whole schedule through `model`, checking each step against
    // `reference`, whose layers in `relevance` collect the page mass.
    // argmax_margin: rows whose reference top-1 leads top-2 by no more than
    // this share of the row's largest |logit| are left out of the argmax
    // comparison.
    std::vector<step_check> run(Model& model, const reference_model& reference,
                                const std::vector<std::int64_t>& relevance, double argmax_margin = 0);

    // Any reference: `pass` computes one sequence from its whole history and
    // `page_mass` the mass of a step that forwarded rows [first_row,
    // first_row + rows) of such a pass (see reference_page_mass).
    struct reference_fns {
        std::function<reference_pass(std::span<const std::int64_t> tokens)> pass;
        std::function<at::Tensor(const reference_pass& pass, std::int64_t first_row, std::int64_t rows, double decay,
                                 std::int64_t page_size, std::int64_t view_pages)>
            page_mass;
    };
    std::vector<step_check> run(Model& model, const reference_fns& reference, double argmax_margin = 0);

private:
    struct sequence {
        std::vector<std::int64_t> tokens;  // its whole history
        std::int64_t cached = 0;           // tokens in the pools so far
        std::int64_t view_pages = 0;       // pages it holds, one more than its tokens need
        std::vector<std::vector<std::int32_t>> lines;  // per KV layer, the line of each view page
    };

    std::vector<kv_layer> layers_;
    std::vector<paged_step> schedule_;
    paged_fixture_options options_;
    std::vector<sequence> sequences_;
    std::vector<at::Tensor> buffers_;  // per KV layer, all lines
    std::vector<kv> pools_;
};

}  // namespace vantorel::testing
