// Every kernel of this area gives the same bits in every resume order of its
// threads: none of them uses float atomics, so any difference is a race.
#include "kernels/gumbel_race.h"
#include "kernels/page_tables.h"
#include "kernels/paged_attention.h"
#include "kernels/rmsnorm.h"
#include "kernels/rope.h"

#include "seeded_tensors.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace vantorel {
namespace {

struct kernel_call {
    const char* what;
    std::function<std::vector<at::Tensor>()> run;
};

TEST(ThreadOrder, EveryKernelGivesTheSameBits) {
    at::manual_seed(31);
    // rmsnorm's tree over 1024 threads, and over a block of 4 with a tail.
    const at::Tensor x = at::randn({3, 5000}, at::kFloat);
    const at::Tensor weight = at::rand({5000}, at::kFloat) + 0.5;
    const at::Tensor small = at::randn({4, 3}, at::kDouble).to(at::kBFloat16);
    const at::Tensor heads = at::randn({3, 9, 128}, at::kDouble).to(at::kHalf);
    const at::Tensor pos = at::tensor({0, 1, 7, 100, 4095, 65537, -3, 12, 99}, at::kLong);
    // KV rows of a prefill over three sequences into strided pools.
    const at::Tensor k_pool = at::randn({6, 16, 2, 64}, at::kDouble).to(at::kHalf);
    const at::Tensor v_pool = at::randn({6, 16, 2, 64}, at::kDouble).to(at::kHalf);
    const at::Tensor k_new = at::randn({7, 2, 64}, at::kDouble).to(at::kHalf);
    const at::Tensor v_new = at::randn({7, 2, 64}, at::kDouble).to(at::kHalf);
    const at::Tensor tables = at::tensor({4, 1, 0, 2, 3, 5}, at::kInt).view({3, 2});
    std::vector<at::Tensor> sequence_tables;
    for (std::int64_t s = 0; s < 5; ++s) sequence_tables.push_back(at::randint(0, 1 << 20, {3, 97 * s % 301}, at::kInt));
    // Sampling rows across two blocks, greedy and at temperatures.
    const at::Tensor scores = at::randn({6, 16384 + 40}, at::kFloat);
    const at::Tensor temperatures = at::tensor({0.0f, 1.0f, 0.5f, 2.0f, 0.0f, 1.0f});
    const at::Tensor draws = at::randint(0, std::int64_t{1} << 62, {2, 6}, at::kLong);

    const kernel_call calls[] = {
        {"rmsnorm, 1024 threads", [&] { return std::vector{rmsnorm_cuda(x, weight, 1e-6)}; }},
        {"rmsnorm, 4 threads", [&] { return std::vector{rmsnorm_cuda(small, at::ones({3}, at::kBFloat16), 1e-6)}; }},
        {"rope", [&] { return std::vector{rope_cuda(heads, pos, {.theta = 10000.0, .partial_rotary_factor = 0.5})}; }},
        {"write_kv",
         [&] {
             const at::Tensor k = k_pool.clone(), v = v_pool.clone();
             write_kv_cuda(k, v, k_new, v_new, tables, at::tensor({0, 3, 3, 7}, at::kInt), at::tensor({10, 2, 20}, at::kInt));
             return std::vector{k, v};
         }},
        {"gather_page_tables", [&] { return std::vector{gather_page_tables_cuda(sequence_tables, 3, 250)}; }},
        {"gumbel_race", [&] { return std::vector{gumbel_race_cuda(scores, temperatures, draws)}; }},
    };
    for (const kernel_call& c : calls) EXPECT_TRUE(testing::same_under_seeds(c.run)) << c.what;
}

}  // namespace
}  // namespace vantorel
