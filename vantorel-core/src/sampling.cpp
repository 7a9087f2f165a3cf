#include "sampling.h"

#include "check.h"
#include "kernels/gumbel_race.h"
#include "step_inputs.h"

#include <ATen/ops/arange.h>
#include <ATen/ops/cumsum.h>
#include <ATen/ops/gather.h>
#include <ATen/ops/log.h>
#include <ATen/ops/ones_like.h>
#include <ATen/ops/softmax.h>
#include <ATen/ops/sort.h>
#include <ATen/ops/where.h>

#include <algorithm>
#include <vector>

namespace vantorel {

float race_temperature(const sampling_params& p) {
    // A NaN temperature is not above 0: greedy.
    return p.temperature > 0 ? static_cast<float>(p.temperature) : 0.0f;
}

std::int64_t top_k_limit(const sampling_params& p, std::int64_t vocab) {
    VANTOREL_CHECK(vocab >= 0);
    if (p.top_k == 0 || p.top_k >= static_cast<std::uint64_t>(vocab)) return vocab;
    return static_cast<std::int64_t>(p.top_k);
}

float top_p_limit(const sampling_params& p) {
    return p.top_p > 0 && p.top_p < 1 ? static_cast<float>(p.top_p) : 2.0f;
}

bool filters(const sampling_params& p) {
    return race_temperature(p) > 0 && (p.top_k != 0 || (p.top_p > 0 && p.top_p < 1));
}

at::Tensor sample_tokens(const at::Tensor& logits, std::span<const sampling_params> params,
                         std::span<const std::int64_t> draws) {
    const std::int64_t n = logits.size(0);
    const std::int64_t vocab = logits.size(1);
    VANTOREL_CHECK(static_cast<std::size_t>(n) == params.size() && draws.size() == 2 * params.size());
    const at::Device device = logits.device();

    std::vector<float> temperature(params.size());
    std::ranges::transform(params, temperature.begin(), race_temperature);
    const at::Tensor words = rows_on_device(draws, at::kLong, device).view({2, n});
    const at::Tensor temperatures = rows_on_device(std::span<const float>(temperature), at::kFloat, device);

    if (!std::ranges::any_of(params, filters)) return gumbel_race_cuda(logits.contiguous(), temperatures, words);

    std::vector<std::int64_t> k_limit(params.size());
    std::vector<float> p_limit(params.size());
    for (std::size_t j = 0; j < params.size(); ++j) {
        k_limit[j] = top_k_limit(params[j], vocab);
        p_limit[j] = top_p_limit(params[j]);
    }
    const at::Tensor top_k = rows_on_device(std::span<const std::int64_t>(k_limit), at::kLong, device).view({n, 1});
    const at::Tensor top_p = rows_on_device(std::span<const float>(p_limit), at::kFloat, device).view({n, 1});

    // The temperature goes into the probabilities; the race then runs at 1
    // for those rows and greedily for the others.
    const at::Tensor positive = temperatures.gt(0);
    const at::Tensor t = at::where(positive, temperatures, at::ones_like(temperatures)).view({n, 1});
    const at::Tensor probabilities = at::softmax(logits.to(at::kFloat).div(t), -1);
    // Stable, so that equal probabilities keep the lower id first and a tie
    // goes the same way as on the direct path.
    const auto [sorted, ids] = at::sort(probabilities, /*stable=*/true, /*dim=*/-1, /*descending=*/true);
    const at::Tensor rank = at::arange(vocab, at::TensorOptions().dtype(at::kLong).device(device));
    const at::Tensor before = at::cumsum(sorted, -1).sub(sorted);  // exclusive: columns 0 .. r - 1
    const at::Tensor keep = rank.lt(top_k).logical_and(before.le(top_p));
    const at::Tensor scores = at::log(sorted.mul(keep)).contiguous();  // a dropped column scores -inf
    const at::Tensor winner = gumbel_race_cuda(scores, positive.to(at::kFloat), words);
    return ids.gather(1, winner.view({n, 1})).view({n});
}

}  // namespace vantorel
