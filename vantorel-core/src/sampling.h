#pragma once
// Choosing the next token of each sampling row of a step: the Gumbel race
// over the logits, and for the rows that ask for it top-k and top-p, which
// choose by sorted rank the tokens that stay in the race. Either way a
// token's noise follows its id, so a row's draw depends only on its scores,
// what it keeps of them and its draw words.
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
// The row samples with a temperature and asks for a top-k below the
// vocabulary or for top-p: it takes the filtered path.
inline bool filters(const sampling_params& p, std::int64_t vocab) {
    return race_temperature(p) > 0 && (top_k_limit(p, vocab) < vocab || top_p_limit(p) < 2.0f);
}

// One token id per row of `logits` [n, columns] (on the device, the model's
// dtype), row j drawn with params[j] and the Philox key and counter
// draws[j], draws[n + j]. Only ids below `vocab_size` are drawn: a head may
// have more rows than the vocabulary. Waits for the current stream; int64
// [n] on the logits' device. Ties between equal scores go to the lower id.
at::Tensor sample_tokens(const at::Tensor& logits, std::span<const sampling_params> params,
                         std::span<const std::int64_t> draws,
                         std::int64_t vocab_size = std::numeric_limits<std::int64_t>::max());

// The per-row inputs of sampling n rows, staged before the logits exist.
// Every row races on the direct path unless it filters; the rows that may
// filter (a temperature, with top_k or top_p) come once more, packed, for
// the filtered path. Whether a top_k filters is known only against the
// logits' width, so a packed row may still race directly.
struct sampling_rows {
    // The packed rows: c of them, in row order.
    struct filter_rows {
        at::Tensor rows;          // int64 [c]: where each sits among the n rows
        at::Tensor draws;         // int64 [2, c]
        at::Tensor temperatures;  // float32 [c, 1]
        at::Tensor ones;          // float32 [c]: the race's temperature, already in the probabilities
        at::Tensor top_k;         // int64 [c, 1]
        at::Tensor top_p;         // float32 [c, 1]
    };
    at::Tensor draws;         // int64 [2, n]
    at::Tensor temperatures;  // float32 [n]
    filter_rows filter;       // undefined tensors when no row may filter
    // int64 [n + c]: zeros that the races raise to their race values, the
    // direct race's for each of the n rows, then the filtered race's for each
    // packed row. Where the outcome comes back.
    at::Tensor race;
    // Its first n values: the token ids once take_tokens has run.
    at::Tensor tokens;

    enum class path { direct, filtered, mixed };
    // What sample_tokens_to_host chose, and the logits' width it saw.
    path taken = path::direct;
    std::int64_t vocab = 0;

    // What stage() takes of a staging buffer for n rows, at most.
    static std::size_t footprint(std::size_t n);
    // Filled in `staging`.
    static sampling_rows stage(std::span<const sampling_params> params, std::span<const std::int64_t> draws,
                               staging_buffer& staging);
    // The device twins, once `staging` is uploaded.
    sampling_rows on_device(const staging_buffer& staging) const;
    // The number of packed rows.
    std::int64_t packed() const { return filter.rows.defined() ? filter.rows.numel() : 0; }
    // Whether packed row i filters over `vocab` tokens (from the host values).
    bool filters_at(std::int64_t i, std::int64_t vocab) const;
};

// Stages n sampling rows one at a time, straight into a staging buffer, as
// sampling_rows::stage does from arrays.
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
        // Against the widest vocabulary: only the logits tell whether a
        // top_k keeps them all.
        if (filters(p, std::numeric_limits<std::int64_t>::max())) pack(p, seed, counter);
        ++next_;
    }
    // Once all n rows are in.
    sampling_rows finish();

private:
    void pack(const sampling_params& p, std::uint64_t seed, std::uint64_t counter);

    sampling_rows rows_;
    staging_buffer& staging_;
    std::size_t n_;
    std::size_t next_ = 0;
    std::int64_t* draws_;
    float* temperatures_;
    // The packed rows' arrays, taken at the first one with room for every
    // row from there on; their counters wait behind that room until finish().
    std::size_t room_ = 0;
    std::size_t packed_ = 0;
    at::Tensor filter_draws_;  // int64 [2 * room_]
    std::int64_t* filter_row_ = nullptr;
    std::int64_t* filter_draws_at_ = nullptr;
    float* filter_temperature_ = nullptr;
    float* filter_one_ = nullptr;
    std::int64_t* top_k_ = nullptr;
    float* top_p_ = nullptr;
};

// Queues the sampling of every row of `logits` by the staged `rows` (their
// device twins in `staging`, uploaded) and the copy of the outcome back into
// rows.race: the direct race over every row when some row does not filter,
// the filtered path over the packed rows when some row does, both over the
// first `vocab_size` columns only. Once the stream has passed,
// take_tokens(rows) leaves the token ids in rows.tokens.
void sample_tokens_to_host(const at::Tensor& logits, sampling_rows& rows, const staging_buffer& staging,
                           std::int64_t vocab_size);
void take_tokens(const sampling_rows& rows);

}  // namespace vantorel
