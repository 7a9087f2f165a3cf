#pragma once
// Choosing the next token of each sampling row of a step: top-k and top-p
// filtering over the sorted probabilities when some row asks for it, then the
// Gumbel race.
#include "check.h"
#include "sampling_params.h"
#include "staging_buffer.h"

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <limits>
#include <span>

namespace vantorel {

// The race's temperature: the request's in single precision when above 0,
// else 0 (the highest logit wins).
inline float race_temperature(const sampling_params& p) {
    // A NaN temperature is not above 0: greedy.
    return p.temperature > 0 ? static_cast<float>(p.temperature) : 0.0f;
}
// How many of the sorted tokens top-k keeps: all `vocab` when top_k is 0 or
// not below the vocabulary (2^63 and more too, which int64 cannot hold).
inline std::int64_t top_k_limit(const sampling_params& p, std::int64_t vocab) {
    VANTOREL_CHECK(vocab >= 0);
    if (p.top_k == 0 || p.top_k >= static_cast<std::uint64_t>(vocab)) return vocab;
    return static_cast<std::int64_t>(p.top_k);
}
// The exclusive cumulative probability up to which top-p keeps tokens; 2.0,
// which no sum reaches, unless 0 < top_p < 1.
inline float top_p_limit(const sampling_params& p) {
    return p.top_p > 0 && p.top_p < 1 ? static_cast<float>(p.top_p) : 2.0f;
}
// The row samples with a temperature and asks for top-k or top-p.
inline bool filters(const sampling_params& p) {
    return race_temperature(p) > 0 && (p.top_k != 0 || (p.top_p > 0 && p.top_p < 1));
}

// One token id per row of `logits` [n, vocab] (on the device, the model's
// dtype), row j drawn with params[j] and the Philox key and counter
// draws[j], draws[n + j]. Queued on the current stream; int64 [n] on the
// logits' device. Ties between equal scores go to the lower token id.
at::Tensor sample_tokens(const at::Tensor& logits, std::span<const sampling_params> params,
                         std::span<const std::int64_t> draws);

// The per-row inputs of sampling n rows, as the race and the filter read
// them: draws int64 [2, n], temperatures float32 [n] and, only when some row
// filters, the top-k and top-p limits as int64 and float32 [n, 1] columns;
// and int64 [n] zeros that the direct path races into, where the tokens come
// back.
struct sampling_rows {
    at::Tensor draws;
    at::Tensor temperatures;
    at::Tensor top_k;
    at::Tensor top_p;
    at::Tensor race;

    // What stage() takes of a staging buffer for n rows, at most.
    static std::size_t footprint(std::size_t n);
    // Filled in `staging`, before the logits exist: a top-k limit at or
    // above the vocabulary keeps every token, so no limit is staged as the
    // largest one.
    static sampling_rows stage(std::span<const sampling_params> params, std::span<const std::int64_t> draws,
                               staging_buffer& staging);
    // The device twins, once `staging` is uploaded.
    sampling_rows on_device(const staging_buffer& staging) const;
};

// Stages n sampling rows one at a time, straight into a staging buffer, as
// sampling_rows::stage does from arrays. Every row's limits are written; the
// rows come without them unless some row filters.
class sampling_rows_builder {
public:
    sampling_rows_builder(std::size_t n, staging_buffer& staging);
    // The next row: its parameters and its Philox key and counter.
    void add(const sampling_params& p, std::uint64_t seed, std::uint64_t counter) {
        VANTOREL_CHECK(next_ < n_);
        // The Philox words travel as int64; the race reads their bits.
        draws_[next_] = static_cast<std::int64_t>(seed);
        draws_[n_ + next_] = static_cast<std::int64_t>(counter);
        temperatures_[next_] = race_temperature(p);
        top_k_[next_] = top_k_limit(p, std::numeric_limits<std::int64_t>::max());
        top_p_[next_] = top_p_limit(p);
        filters_ |= filters(p);
        ++next_;
    }
    // Once all n rows are in.
    sampling_rows finish();

private:
    sampling_rows rows_;
    std::size_t n_;
    std::size_t next_ = 0;
    std::int64_t* draws_;
    float* temperatures_;
    std::int64_t* top_k_;
    float* top_p_;
    bool filters_ = false;
};

// sample_tokens over rows already on the logits' device.
at::Tensor sample_tokens(const at::Tensor& logits, const sampling_rows& rows);

// Queues the sampling of every row of `logits` by the staged `rows` (their
// device twins in `staging`, uploaded) and the copy of the outcome back into
// rows.race; once the stream has passed, take_tokens(rows) leaves the token
// ids there. The direct path races straight into the staged zeros and takes
// the ids out on the host.
void sample_tokens_to_host(const at::Tensor& logits, const sampling_rows& rows, const staging_buffer& staging);
void take_tokens(const sampling_rows& rows);

}  // namespace vantorel
