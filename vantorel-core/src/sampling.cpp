#include "sampling.h"

#include "check.h"
#include "cuda_check.h"
#include "device/device.h"
#include "device/tensor.h"
#include "kernels/gumbel_race.h"

#include <ATen/ops/arange.h>
#include <ATen/ops/cumsum.h>
#include <ATen/ops/empty_like.h>
#include <ATen/ops/index_select.h>
#include <ATen/ops/log.h>
#include <ATen/ops/softmax.h>
#include <ATen/ops/sort.h>

#include <algorithm>

namespace vantorel {

std::size_t sampling_rows::footprint(std::size_t n) {
    const auto rows = static_cast<std::int64_t>(n);
    using f = staging_buffer;
    const std::size_t every_row = f::footprint(2 * rows, at::kLong) + f::footprint(rows, at::kFloat) +
                                  f::footprint(2 * rows, at::kLong);  // draws, temperatures, race
    const std::size_t packed = f::footprint(rows, at::kLong) + f::footprint(2 * rows, at::kLong) +
                               2 * f::footprint(rows, at::kFloat) + f::footprint(rows, at::kLong) +
                               f::footprint(rows, at::kFloat);
    return every_row + packed;
}

sampling_rows_builder::sampling_rows_builder(std::size_t n, staging_buffer& staging) : staging_(staging), n_(n) {
    const auto rows = static_cast<std::int64_t>(n);
    rows_.draws = staging.take({2, rows}, at::kLong);
    rows_.temperatures = staging.take({rows}, at::kFloat);
    draws_ = rows_.draws.data_ptr<std::int64_t>();
    temperatures_ = rows_.temperatures.data_ptr<float>();
}

void sampling_rows_builder::pack(const sampling_params& p, std::uint64_t seed, std::uint64_t counter) {
    if (room_ == 0) {
        // Taken here, so that a step without such rows stages nothing more.
        room_ = n_ - next_;
        const auto room = static_cast<std::int64_t>(room_);
        sampling_rows::filter_rows& f = rows_.filter;
        f.rows = staging_.take({room}, at::kLong);
        filter_draws_ = staging_.take({2 * room}, at::kLong);
        f.temperatures = staging_.take({room}, at::kFloat);
        f.ones = staging_.take({room}, at::kFloat);
        f.top_k = staging_.take({room}, at::kLong);
        f.top_p = staging_.take({room}, at::kFloat);
        filter_row_ = f.rows.data_ptr<std::int64_t>();
        filter_draws_at_ = filter_draws_.data_ptr<std::int64_t>();
        filter_temperature_ = f.temperatures.data_ptr<float>();
        filter_one_ = f.ones.data_ptr<float>();
        top_k_ = f.top_k.data_ptr<std::int64_t>();
        top_p_ = f.top_p.data_ptr<float>();
    }
    const std::size_t i = packed_++;
    filter_row_[i] = static_cast<std::int64_t>(next_);
    filter_draws_at_[i] = static_cast<std::int64_t>(seed);
    filter_draws_at_[room_ + i] = static_cast<std::int64_t>(counter);
    filter_temperature_[i] = race_temperature(p);
    filter_one_[i] = 1.0f;
    top_k_[i] = top_k_limit(p, std::numeric_limits<std::int64_t>::max());
    top_p_[i] = top_p_limit(p);
}

sampling_rows sampling_rows_builder::finish() {
    VANTOREL_CHECK(next_ == n_);
    const auto n = static_cast<std::int64_t>(n_);
    const auto c = static_cast<std::int64_t>(packed_);
    if (c > 0) {
        // The counters move up behind the keys: draws [2, c].
        std::copy_n(filter_draws_at_ + room_, packed_, filter_draws_at_ + packed_);
        sampling_rows::filter_rows& f = rows_.filter;
        f.draws = filter_draws_.narrow(0, 0, 2 * c).view({2, c});
        if (packed_ < room_) {
            f.rows = f.rows.narrow(0, 0, c);
            f.ones = f.ones.narrow(0, 0, c);
            f.temperatures = f.temperatures.narrow(0, 0, c);
            f.top_k = f.top_k.narrow(0, 0, c);
            f.top_p = f.top_p.narrow(0, 0, c);
        }
        f.temperatures = f.temperatures.view({c, 1});
        f.top_k = f.top_k.view({c, 1});
        f.top_p = f.top_p.view({c, 1});
    }
    rows_.race = staging_.take({n + c}, at::kLong);
    std::fill_n(rows_.race.data_ptr<std::int64_t>(), n + c, 0);
    rows_.tokens = c > 0 ? rows_.race.narrow(0, 0, n) : rows_.race;
    return std::move(rows_);
}

sampling_rows sampling_rows::stage(std::span<const sampling_params> params, std::span<const std::int64_t> draws,
                                   staging_buffer& staging) {
    const std::size_t n = params.size();
    VANTOREL_CHECK(draws.size() == 2 * n);
    sampling_rows_builder rows(n, staging);
    for (std::size_t j = 0; j < n; ++j)
        rows.add(params[j], static_cast<std::uint64_t>(draws[j]), static_cast<std::uint64_t>(draws[n + j]));
    return rows.finish();
}

sampling_rows sampling_rows::on_device(const staging_buffer& staging) const {
    sampling_rows d;
    d.draws = staging.on_device(draws);
    d.temperatures = staging.on_device(temperatures);
    d.filter = {staging.on_device(filter.rows),         staging.on_device(filter.draws),
                staging.on_device(filter.temperatures), staging.on_device(filter.ones),
                staging.on_device(filter.top_k),        staging.on_device(filter.top_p)};
    d.race = staging.on_device(race);
    d.taken = taken;
    d.vocab = vocab;
    return d;
}

bool sampling_rows::filters_at(std::int64_t i, std::int64_t width) const {
    return filter.top_k.const_data_ptr<std::int64_t>()[i] < width || filter.top_p.const_data_ptr<float>()[i] < 2.0f;
}

namespace {

// The filtered path over rows that all sample: the temperature goes into the
// probabilities, top-k and top-p choose by sorted rank which tokens stay, and
// the race runs at temperature 1 over the kept log-probabilities put back in
// id order, so that each token's noise follows its id as on the direct path:
// tokens whose ranks swap on a rounding-level change of the logits keep
// their draws. Raises `values` (zeros) to each row's race value.
void filtered_race(const at::Tensor& logits, const sampling_rows::filter_rows& f, const at::Tensor& values) {
    const std::int64_t vocab = logits.size(1);
    const at::Tensor probabilities = at::softmax(logits.to(at::kFloat).div(f.temperatures), -1);
    // Stable, so that top-k keeps the lower ids of a tie that it cuts through.
    const auto [sorted, ids] = at::sort(probabilities, /*stable=*/true, /*dim=*/-1, /*descending=*/true);
    const at::Tensor rank = at::arange(vocab, at::TensorOptions().dtype(at::kLong).device(logits.device()));
    const at::Tensor before = at::cumsum(sorted, -1).sub(sorted);  // exclusive: columns 0 .. r - 1
    const at::Tensor keep = rank.lt(f.top_k).logical_and(before.le(f.top_p));
    const at::Tensor by_rank = at::log(sorted.mul(keep));  // a dropped token scores -inf
    const at::Tensor scores = at::empty_like(by_rank).scatter_(1, ids, by_rank);
    gumbel_race_values_cuda(scores, f.ones, f.draws, values);
}

}  // namespace

void sample_tokens_to_host(const at::Tensor& all_logits, sampling_rows& rows, const staging_buffer& staging,
                           std::int64_t vocab_size) {
    VANTOREL_CHECK(vocab_size >= 1);
    // The columns past the vocabulary (a head padded to a round size) are no
    // tokens: neither path may draw them.
    const at::Tensor logits =
        all_logits.size(1) > vocab_size ? all_logits.narrow(1, 0, vocab_size) : all_logits;
    const std::int64_t n = logits.size(0);
    const std::int64_t c = rows.packed();
    VANTOREL_CHECK(rows.temperatures.numel() == n && rows.tokens.numel() == n);
    rows.vocab = logits.size(1);
    std::int64_t filtering = 0;
    for (std::int64_t i = 0; i < c; ++i) filtering += rows.filters_at(i, rows.vocab);
    rows.taken = filtering == 0   ? sampling_rows::path::direct
                 : filtering == n ? sampling_rows::path::filtered
                                  : sampling_rows::path::mixed;

    const sampling_rows d = rows.on_device(staging);
    const at::Tensor values = c > 0 ? d.race.narrow(0, 0, n) : d.race;
    if (rows.taken != sampling_rows::path::filtered)
        gumbel_race_values_cuda(logits.contiguous(), d.temperatures, d.draws, values);
    if (rows.taken == sampling_rows::path::direct) {
        device::copy_to_host(values, rows.tokens);
        return;
    }
    if (rows.taken == sampling_rows::path::filtered) {
        // Every row filters, so every row is packed, in order.
        filtered_race(logits, d.filter, values);
        device::copy_to_host(values, rows.tokens);
        return;
    }
    // Mixed: the packed rows' race values follow the direct ones, and both
    // come back in one copy.
    const at::Tensor packed_logits = c == n ? logits : logits.index_select(0, d.filter.rows);
    filtered_race(packed_logits, d.filter, d.race.narrow(0, n, c));
    device::copy_to_host(d.race, rows.race);
}

void take_tokens(const sampling_rows& rows) {
    std::int64_t* value = rows.race.data_ptr<std::int64_t>();
    const std::int64_t n = rows.tokens.numel();
    if (rows.taken == sampling_rows::path::mixed) {
        // A packed row that filters takes the filtered race's value, every
        // other row its direct race.
        const std::int64_t c = rows.packed();
        const std::int64_t* packed_row = rows.filter.rows.const_data_ptr<std::int64_t>();
        for (std::int64_t i = 0; i < c; ++i)
            if (rows.filters_at(i, rows.vocab)) value[packed_row[i]] = value[n + i];
    }
    for (std::int64_t j = 0; j < n; ++j) value[j] = race_winner(static_cast<std::uint64_t>(value[j]));
}

at::Tensor sample_tokens(const at::Tensor& logits, std::span<const sampling_params> params,
                         std::span<const std::int64_t> draws, std::int64_t vocab_size) {
    VANTOREL_CHECK(static_cast<std::size_t>(logits.size(0)) == params.size());
    staging_buffer staging(sampling_rows::footprint(params.size()));
    sampling_rows rows = sampling_rows::stage(params, draws, staging);
    staging.upload(logits.device());
    sample_tokens_to_host(logits, rows, staging, vocab_size);
    VANTOREL_CUDA_CHECK(device::synchronize(device::current_stream()));
    take_tokens(rows);
    // From pageable memory: the staged bytes go when this returns.
    return device::copy_to_device(rows.tokens.clone(), logits.device());
}

}  // namespace vantorel
