#include "sampling.h"

#include "check.h"
#include "device/tensor.h"
#include "kernels/gumbel_race.h"

#include <ATen/ops/arange.h>
#include <ATen/ops/cumsum.h>
#include <ATen/ops/gather.h>
#include <ATen/ops/log.h>
#include <ATen/ops/ones_like.h>
#include <ATen/ops/softmax.h>
#include <ATen/ops/sort.h>
#include <ATen/ops/where.h>

#include <algorithm>

namespace vantorel {

std::size_t sampling_rows::footprint(std::size_t n) {
    const auto rows = static_cast<std::int64_t>(n);
    return staging_buffer::footprint(2 * rows, at::kLong) + staging_buffer::footprint(rows, at::kFloat) +
           staging_buffer::footprint(rows, at::kLong) + staging_buffer::footprint(rows, at::kFloat) +
           staging_buffer::footprint(rows, at::kLong);
}

sampling_rows_builder::sampling_rows_builder(std::size_t n, staging_buffer& staging) : n_(n) {
    const auto rows = static_cast<std::int64_t>(n);
    rows_.draws = staging.take({2, rows}, at::kLong);
    rows_.temperatures = staging.take({rows}, at::kFloat);
    rows_.race = staging.take({rows}, at::kLong);
    rows_.top_k = staging.take({rows, 1}, at::kLong);
    rows_.top_p = staging.take({rows, 1}, at::kFloat);
    draws_ = rows_.draws.data_ptr<std::int64_t>();
    temperatures_ = rows_.temperatures.data_ptr<float>();
    top_k_ = rows_.top_k.data_ptr<std::int64_t>();
    top_p_ = rows_.top_p.data_ptr<float>();
    std::fill_n(rows_.race.data_ptr<std::int64_t>(), rows, 0);
}

sampling_rows sampling_rows_builder::finish() {
    VANTOREL_CHECK(next_ == n_);
    // Without a filtering row the race reads the logits directly.
    if (!filters_) {
        rows_.top_k = at::Tensor();
        rows_.top_p = at::Tensor();
    }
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
    return {staging.on_device(draws), staging.on_device(temperatures), staging.on_device(top_k),
            staging.on_device(top_p), staging.on_device(race)};
}

at::Tensor sample_tokens(const at::Tensor& logits, std::span<const sampling_params> params,
                         std::span<const std::int64_t> draws) {
    VANTOREL_CHECK(static_cast<std::size_t>(logits.size(0)) == params.size());
    staging_buffer staging(sampling_rows::footprint(params.size()));
    const sampling_rows rows = sampling_rows::stage(params, draws, staging);
    staging.upload(logits.device());
    // The staged rows go when this returns; on a GPU the caching allocator
    // hands their pinned block out again only after the copy has run.
    return sample_tokens(logits, rows.on_device(staging));
}

at::Tensor sample_tokens(const at::Tensor& logits, const sampling_rows& rows) {
    const std::int64_t n = logits.size(0);
    const std::int64_t vocab = logits.size(1);
    VANTOREL_CHECK(rows.temperatures.numel() == n);
    if (!rows.top_k.defined()) return gumbel_race_cuda(logits.contiguous(), rows.temperatures, rows.draws);

    // The temperature goes into the probabilities; the race then runs at 1
    // for those rows and greedily for the others.
    const at::Tensor& temperatures = rows.temperatures;
    const at::Tensor positive = temperatures.gt(0);
    const at::Tensor t = at::where(positive, temperatures, at::ones_like(temperatures)).view({n, 1});
    const at::Tensor probabilities = at::softmax(logits.to(at::kFloat).div(t), -1);
    // Stable, so that equal probabilities keep the lower id first and a tie
    // goes the same way as on the direct path.
    const auto [sorted, ids] = at::sort(probabilities, /*stable=*/true, /*dim=*/-1, /*descending=*/true);
    const at::Tensor rank = at::arange(vocab, at::TensorOptions().dtype(at::kLong).device(logits.device()));
    const at::Tensor before = at::cumsum(sorted, -1).sub(sorted);  // exclusive: columns 0 .. r - 1
    const at::Tensor keep = rank.lt(rows.top_k).logical_and(before.le(rows.top_p));
    const at::Tensor scores = at::log(sorted.mul(keep)).contiguous();  // a dropped column scores -inf
    const at::Tensor winner = gumbel_race_cuda(scores, positive.to(at::kFloat), rows.draws);
    return ids.gather(1, winner.view({n, 1})).view({n});
}

void sample_tokens_to_host(const at::Tensor& logits, const sampling_rows& rows, const staging_buffer& staging) {
    const sampling_rows on_device = rows.on_device(staging);
    if (rows.top_k.defined()) {
        device::copy_to_host(sample_tokens(logits, on_device), rows.race);
        return;
    }
    VANTOREL_CHECK(on_device.temperatures.numel() == logits.size(0));
    gumbel_race_values_cuda(logits.contiguous(), on_device.temperatures, on_device.draws, on_device.race);
    device::copy_to_host(on_device.race, rows.race);
}

void take_tokens(const sampling_rows& rows) {
    if (rows.top_k.defined()) return;  // the filtered path brought the ids back
    std::int64_t* value = rows.race.data_ptr<std::int64_t>();
    const std::int64_t n = rows.race.numel();
    for (std::int64_t j = 0; j < n; ++j) value[j] = race_winner(static_cast<std::uint64_t>(value[j]));
}

}  // namespace vantorel
