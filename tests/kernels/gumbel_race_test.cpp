// gumbel_race_cuda: Philox's known answers, greedy rows, sampling statistics
// against softmax(scores / temperature), and the checks.
#include "kernels/gumbel_race.h"

#include "draw_statistics.h"
#include "kernel_checks.h"
#include "philox_kernel.h"

#include "device/host_control.h"

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vantorel {
namespace {

using testing::expect_follows;
using testing::expect_message;
using testing::expect_no_launch;

constexpr float inf = std::numeric_limits<float>::infinity();

// Keys and counters from their own generator, reaching the top bits too.
at::Tensor random_draws(std::int64_t rows, std::uint64_t seed) {
    // The generator is seeded locally, so the draws depend only on `seed` and not on the global
    // seed that `at::manual_seed` sets in other tests.
    const at::Generator generator = at::make_generator<at::CPUGeneratorImpl>(seed);
    // The result is [2, rows] int64: row 0 holds the keys and row 1 the counters. Multiplying
    // values below 2^62 by 3 carries them past bit 62, so the top two bits of the 64-bit words
    // also get set.
    return at::randint(0, std::int64_t{1} << 62, {2, rows}, generator, at::kLong) * 3 + 1;
}

// Every call made through this wrapper also checks that the result is int64 and has one id per
// score row.
at::Tensor race(const at::Tensor& scores, const at::Tensor& temperatures, const at::Tensor& draws) {
    const at::Tensor ids = gumbel_race_cuda(scores, temperatures, draws);
    EXPECT_EQ(ids.scalar_type(), at::kLong);
    EXPECT_EQ(ids.sizes(), (at::IntArrayRef{scores.size(0)}));
    return ids;
}

// Temperature 0 makes each row greedy. The fixed draws, seeded 7, are given only because the call
// needs them, since greedy rows ignore the noise.
at::Tensor greedy(const at::Tensor& scores) {
    const std::int64_t rows = scores.size(0);
    return race(scores, at::zeros({rows}, at::kFloat), random_draws(rows, 7));
}

// There are three cases of six words each: four counter words, then two key words. Each case
// yields four output words, so `out` holds 12.
TEST(Philox, MatchesThePublishedKnownAnswers) {
    // Random123's known-answer vectors for philox4x32 with 10 rounds.
    const std::uint32_t in[] = {0, 0, 0, 0, 0, 0,
                                0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff,
                                0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344, 0xa4093822, 0x299f31d0};
    const std::uint32_t expected[] = {0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8,
                                      0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd,
                                      0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1};
    std::uint32_t out[12] = {};
    testing::run_philox(in, out, 3);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(out[i], expected[i]) << i;
}

// The noise is rebuilt on the host. With vocab 12 there are three groups of four ids, so three
// Philox cases give exactly one 32-bit word per id.
TEST(GumbelRace, NoiseComesFromPhiloxOfTheGroupAndTheDrawWords) {
    // Equal scores: the winner is the id with the largest uniform number, where
    // group g's four ids take Philox of counter (g, draws[1][r]) and key draws[0][r].
    const std::int64_t rows = 16, vocab = 12;
    const at::Tensor draws = random_draws(rows, 8);
    // With all scores equal at temperature 1, only the noise decides the winner.
    const at::Tensor ids = race(at::zeros({rows, vocab}), at::ones({rows}, at::kFloat), draws);
    for (std::int64_t r = 0; r < rows; ++r) {
        const auto key = static_cast<std::uint64_t>(draws[0][r].item<std::int64_t>());
        const auto counter = static_cast<std::uint64_t>(draws[1][r].item<std::int64_t>());
        std::uint32_t in[18], words[12];
        for (std::uint32_t g = 0; g < 3; ++g) {
            // The counter words are the group index, a zero, then the low and high halves of the
            // row's counter. The two key words are the low and high halves of the row's key.
            const std::uint32_t block[6] = {g, 0, static_cast<std::uint32_t>(counter),
                                            static_cast<std::uint32_t>(counter >> 32), static_cast<std::uint32_t>(key),
                                            static_cast<std::uint32_t>(key >> 32)};
            std::copy(block, block + 6, in + 6 * g);
        }
        testing::run_philox(in, words, 3);
        std::int64_t best = 0;
        // Only the top 23 bits of each word are compared. Words that match in those bits count as
        // a tie, and the strict `>` keeps the lower id.
        for (std::int64_t v = 1; v < vocab; ++v)
            if ((words[v] >> 9) > (words[best] >> 9)) best = v;
        EXPECT_EQ(ids[r].item<std::int64_t>(), best) << "row " << r;
    }
}

TEST(GumbelRace, GreedyRowsPickTheHighestScoreWithTiesToTheLowerId) {
    at::manual_seed(21);
    at::Tensor scores = at::randn({6, 37}, at::kFloat);
    // Row 1 has two equal maxima. Row 2 has one finite score among -inf values. Row 3 is constant.
    // Row 4 has two +inf scores, and argmax gives id 0 for that row.
    scores[1][30] = 10.0f;
    scores[1][7] = 10.0f;  // tie: 7 wins
    scores[2].fill_(-inf);
    scores[2][36] = -1e30f;  // the only finite score, at the last id
    scores[3].fill_(0.0f);   // all equal: id 0
    scores[4][0] = inf;
    scores[4][1] = inf;
    const at::Tensor expected = scores.argmax(1);  // the first of equal maxima
    // Zero, negative and NaN temperatures must all act as greedy, so each one must give exactly
    // the argmax.
    for (float t : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        const at::Tensor ids = race(scores, at::full({6}, t, at::kFloat), random_draws(6, 1));
        EXPECT_TRUE(at::equal(ids, expected)) << "temperature " << t << ": " << ids;
        // This pins the tie rule directly, without relying on how argmax breaks ties.
        EXPECT_EQ(ids[1].item<std::int64_t>(), 7);
        EXPECT_EQ(ids[3].item<std::int64_t>(), 0);
    }
}

TEST(GumbelRace, GreedyAcrossTheBlockBoundary) {
    // 49157 ids make four blocks of 16384 ids. The last block holds only 5 ids.
    const std::int64_t vocab = 3 * 16384 + 5;
    at::Tensor scores = at::full({4, vocab}, -5.0f, at::kFloat);
    scores[0][16383] = 1.0f;  // last id of block 0 ties with the first of block 1
    scores[0][16384] = 1.0f;
    scores[1][16384] = 1.0f;  // blocks 1 and 3
    scores[1][3 * 16384 + 4] = 1.0f;
    scores[2][vocab - 1] = 2.0f;  // alone in the last, short block
    scores[3][32767] = 3.0f;
    // In float32, 3 + 1e-6 is about 3.00000095, which is distinct from 3. So id 32768, the first
    // id of block 2, beats id 32767, the last id of block 1.
    scores[3][32768] = 3.0f + 1e-6f;
    const at::Tensor ids = greedy(scores);
    EXPECT_EQ(ids[0].item<std::int64_t>(), 16383);
    EXPECT_EQ(ids[1].item<std::int64_t>(), 16384);
    EXPECT_EQ(ids[2].item<std::int64_t>(), vocab - 1);
    EXPECT_EQ(ids[3].item<std::int64_t>(), 32768);
}

TEST(GumbelRace, EveryDtypeIsRacedAsFloat32) {
    at::manual_seed(22);
    at::Tensor scores = at::randn({5, 300}, at::kDouble);
    for (at::ScalarType type : {at::kDouble, at::kFloat, at::kHalf, at::kBFloat16}) {
        const at::Tensor typed = scores.to(type);
        // The expected value is the argmax of the scores after conversion to float32. Precision
        // lost in half or bfloat16 is therefore part of the expected answer.
        EXPECT_TRUE(at::equal(greedy(typed), typed.to(at::kFloat).argmax(1))) << type;
    }
    // float64 scores that differ only past float32 tie, and the lower id wins.
    at::Tensor close = at::zeros({1, 20}, at::kDouble);
    close[0][3] = 1.0;
    // 1 + 1e-12 rounds to 1.0f, which ties with id 3.
    close[0][10] = 1.0 + 1e-12;
    EXPECT_EQ(greedy(close)[0].item<std::int64_t>(), 3);
    // 1 + 1e-6 is more than one float32 step above 1, since that step is about 1.19e-7.
    close[0][10] = 1.0 + 1e-6;  // representable in float32
    EXPECT_EQ(greedy(close)[0].item<std::int64_t>(), 10);
}

TEST(GumbelRace, OnlyIdsBelowTheVocabularyAreRaced) {
    // vocab 5: ids 5 to 7 of the second group would read the next row.
    at::Tensor memory = at::full({16}, 100.0f, at::kFloat);
    memory.narrow(0, 0, 5).copy_(at::tensor({1.0f, 2.0f, 3.0f, 2.0f, 4.0f}));
    memory.narrow(0, 5, 5).copy_(at::tensor({1.0f, 5.0f, 3.0f, 2.0f, 0.0f}));
    // Vocab 5 gives two groups per row, ids 0–3 and 4–7. If ids 5–7 were raced, row 0 would read
    // row 1's 1, 5 and 3, and id 6 with score 5 would beat 4. Row 1 would read the 100s.
    const at::Tensor scores = memory.narrow(0, 0, 10).view({2, 5});
    const at::Tensor ids = greedy(scores);
    EXPECT_EQ(ids[0].item<std::int64_t>(), 4);
    EXPECT_EQ(ids[1].item<std::int64_t>(), 1);
    // Sampled rows stay inside too.
    const at::Tensor sampled = race(scores, at::full({2}, 50.0f, at::kFloat), random_draws(2, 3));
    EXPECT_TRUE((sampled < 5).all().item<bool>()) << sampled;
}

TEST(GumbelRace, ASingleFiniteScoreWinsAtAnyTemperature) {
    at::Tensor scores = at::full({4, 50}, -inf, at::kFloat);
    // The finite ids are 13r + 5, which gives 5, 18, 31 and 44. Every other id is -inf, so no
    // amount of noise or temperature can change the winner.
    for (int r = 0; r < 4; ++r) scores[r][13 * r + 5] = -3.0f;
    const at::Tensor temperatures = at::tensor({0.0f, 1.0f, 7.5f, 1e-3f});
    const at::Tensor ids = race(scores, temperatures, random_draws(4, 4));
    EXPECT_TRUE(at::equal(ids, at::tensor({5, 18, 31, 44}, at::kLong))) << ids;
}

TEST(GumbelRace, ARowDependsOnlyOnItsScoresTemperatureAndDraws) {
    at::manual_seed(23);
    const std::int64_t rows = 64;
    const at::Tensor scores = at::randn({rows, 16}, at::kFloat);
    // The temperatures lie in [0.5, 1.5), so every row is sampled rather than greedy.
    const at::Tensor temperatures = at::rand({rows}, at::kFloat) + 0.5;
    const at::Tensor draws = random_draws(rows, 5);
    const at::Tensor ids = race(scores, temperatures, draws);
    // The same inputs must give the same ids, because the noise comes only from the draws.
    EXPECT_TRUE(at::equal(race(scores, temperatures, draws), ids));
    for (std::int64_t r : {0, 17, 63}) {
        const at::Tensor alone = race(scores.narrow(0, r, 1), temperatures.narrow(0, r, 1),
                                      draws.narrow(1, r, 1).contiguous());
        EXPECT_EQ(alone[0].item<std::int64_t>(), ids[r].item<std::int64_t>()) << r;
    }
    // A new counter is a new draw: most rows change.
    at::Tensor recounted = draws.clone();
    // This adds one to every row's counter but leaves the keys alone.
    recounted[1] += 1;
    const double changed = (race(scores, temperatures, recounted) != ids).sum().item<double>() / rows;
    // More than half of the 64 rows must pick a different id.
    EXPECT_GT(changed, 0.5);
    at::Tensor rekeyed = draws.clone();
    rekeyed[0] += 1;
    EXPECT_GT((race(scores, temperatures, rekeyed) != ids).sum().item<double>() / rows, 0.5);
}

TEST(GumbelRace, SamplesFollowTheSoftmaxOfScoresOverTemperature) {
    at::manual_seed(24);
    const std::int64_t rows = 4096, vocab = 24;
    const at::Tensor row_scores = at::randn({vocab}, at::kFloat) * 1.5;
    // Every row has the same scores, so the 4096 ids are 4096 samples from one distribution.
    const at::Tensor scores = row_scores.expand({rows, vocab}).contiguous();
    for (float t : {1.0f, 2.0f}) {
        // Seeds 41 and 42 give each temperature its own draws.
        const at::Tensor ids = race(scores, at::full({rows}, t, at::kFloat), random_draws(rows, static_cast<std::uint64_t>(40 + t)));
        expect_follows(ids, at::softmax(row_scores.to(at::kDouble) / t, 0), "temperature " + std::to_string(t));
    }
}

TEST(GumbelRace, SamplesAcrossBlocks) {
    // 16392 ids make two blocks. Ids 5 and 16383 lie in block 0, and ids 16384 and 16391 lie in
    // block 1.
    const std::int64_t rows = 2048, vocab = 16384 + 8;
    at::Tensor scores = at::full({rows, vocab}, -inf, at::kFloat);
    const at::Tensor live = at::tensor({5, 16383, 16384, 16391}, at::kLong);
    const at::Tensor live_scores = at::tensor({0.0f, 0.5f, 1.0f, -0.5f});
    // The four scores are written into the four live columns of every row. Everything else stays
    // -inf.
    scores.index_copy_(1, live, live_scores.expand({rows, 4}).contiguous());
    const at::Tensor ids = race(scores, at::ones({rows}, at::kFloat), random_draws(rows, 9));
    // The test stops here if a -inf id ever won, before the statistics are compared.
    ASSERT_TRUE(at::isin(ids, live).all().item<bool>());
    at::Tensor p = at::zeros({vocab}, at::kDouble);
    // The expected distribution spans the whole vocabulary. It is zero everywhere except the four
    // live ids.
    p.index_copy_(0, live, at::softmax(live_scores.to(at::kDouble), 0));
    expect_follows(ids, p, "four live ids in two blocks");
}

TEST(GumbelRace, EmptyCallsLaunchNothing) {
    // No rows: an empty result, whatever the vocabulary (0xFFFFFFFE passes the check).
    for (std::int64_t vocab : {0ll, 5ll, 0xFFFFFFFEll}) {
        expect_no_launch([&] {
            const at::Tensor ids = gumbel_race_cuda(at::empty({0, vocab}), at::zeros({0}), at::zeros({2, 0}, at::kLong));
            EXPECT_EQ(ids.numel(), 0);
            EXPECT_EQ(ids.scalar_type(), at::kLong);
        });
    }
    // Rows without any id have no token to give: refused, nothing launched.
    expect_no_launch([] {
        expect_message([] { gumbel_race_cuda(at::empty({2, 0}), at::zeros({2}), at::zeros({2, 2}, at::kLong)); },
                       "gumbel_race: vocab must not be empty");
    });
}

TEST(GumbelRace, LaunchShape) {
    const auto launches = testing::launches_of(
        [] { greedy(at::zeros({3, 2 * 16384 + 1}, at::kFloat)); });
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].name, "gumbel_race_kernel");
    EXPECT_EQ(launches[0].grid, (device::extent{3, 3, 1}));
    EXPECT_EQ(launches[0].block, (device::extent{256}));
    // The kernel uses no dynamic shared memory.
    EXPECT_EQ(launches[0].shared_bytes, 0u);
}

TEST(GumbelRace, AFailedLaunchRaisesNamingTheKernel) {
    // The injected failure makes the next launch report `launch_failure`.
    device::host::fail_next_launch(device::error::launch_failure);
    try {
        // Half-precision scores make the expected message name the `__half` instantiation of the
        // kernel.
        greedy(at::zeros({3, 8}, at::kHalf));
        ADD_FAILURE() << "the launch did not fail";
    } catch (const device::launch_error& e) {
        // A sticky error: the launch check only found it.
        EXPECT_STREQ(e.what(),
                     "unspecified launch failure, detected when launching gumbel_race_kernel<__half>: an earlier "
                     "kernel or copy on the device may have caused it; run with CUDA_LAUNCH_BLOCKING=1 to pin it down");
    }
    // The error must be cleared once it has been raised, so a later launch does not pick it up.
    EXPECT_EQ(device::get_last_error(), device::error::success);
}

TEST(GumbelRace, RowsBeyondTheGridsYLimitRaceInChunks) {
    // 65536 rows: one more than a grid's y extent holds.
    const std::int64_t rows = 65536, vocab = 5;
    const at::Generator generator = at::make_generator<at::CPUGeneratorImpl>(11);
    const at::Tensor scores = at::randn({rows, vocab}, generator, at::kFloat);
    // Every third row greedy, the others (the last one too) sampled at their
    // own temperature.
    const at::Tensor temperatures =
        at::where(at::arange(rows) % 3 == 1, at::zeros({rows}), at::rand({rows}, generator) + 0.5).to(at::kFloat);
    const at::Tensor draws = random_draws(rows, 12);
    // The trace also records the single-row calls. The big call's two chunks are entries 0 and 1.
    const auto launches = testing::launches_of([&] {
        const at::Tensor ids = race(scores, temperatures, draws);
        // A row's token depends on its own inputs only: raced alone, each
        // row gives the same token. Rows on both sides of the chunk edge.
        for (const std::int64_t r : {std::int64_t{0}, std::int64_t{1}, std::int64_t{65533}, std::int64_t{65534},
                                     std::int64_t{65535}}) {
            const at::Tensor alone = gumbel_race_cuda(scores.slice(0, r, r + 1), temperatures.slice(0, r, r + 1),
                                                      draws.slice(1, r, r + 1).contiguous());
            EXPECT_EQ(ids[r].item<std::int64_t>(), alone[0].item<std::int64_t>()) << r;
        }
        // The greedy rows give their largest score.
        const at::Tensor greedy_rows = at::arange(1, rows, 3);
        // Rows 1, 4, 7 and so on are the greedy rows.
        EXPECT_TRUE(at::equal(ids.index_select(0, greedy_rows), scores.index_select(0, greedy_rows).argmax(1)));
    });
    ASSERT_GE(launches.size(), 2u);
    EXPECT_EQ(launches[0].grid, (device::extent{1, 65535, 1}));
    EXPECT_EQ(launches[1].grid, (device::extent{1, 1, 1}));
}

TEST(GumbelRace, Checks) {
    const at::Tensor scores = at::zeros({3, 8});
    const at::Tensor temperatures = at::zeros({3});
    const at::Tensor draws = at::zeros({2, 3}, at::kLong);
    const std::string bad_scores = "gumbel_race: scores must be contiguous CUDA [rows, vocab]";
    // The cases are scores on another device, 1-D scores, and a transposed non-contiguous view.
    expect_message([&] { gumbel_race_cuda(scores.to(at::kMeta), temperatures, draws); }, bad_scores);
    expect_message([&] { gumbel_race_cuda(at::zeros({8}), temperatures, draws); }, bad_scores);
    expect_message([&] { gumbel_race_cuda(at::zeros({8, 3}).t(), temperatures, draws); }, bad_scores);
    // Even with no rows, the vocab width is checked before the empty result is returned.
    expect_message([&] { gumbel_race_cuda(at::empty({0, 0xFFFFFFFFll}), at::zeros({0}), at::zeros({2, 0}, at::kLong)); },
                   "gumbel_race: vocab must fit 32 bits");

    const std::string bad_temperatures = "gumbel_race: temperatures must be fp32 [rows]";
    // The cases are 2-D, float64, the wrong length, a strided slice, and another device.
    for (const at::Tensor& t : {at::zeros({3, 1}), at::zeros({3}, at::kDouble), at::zeros({4}),
                                at::zeros({6}).slice(0, 0, 6, 2), at::zeros({3}, at::device(at::kMeta))})
        expect_message([&] { gumbel_race_cuda(scores, t, draws); }, bad_temperatures);

    const std::string bad_draws = "gumbel_race: draws must be int64 [2, rows]";
    // The cases are the wrong shape, int32, 1-D, a transposed non-contiguous view, and another
    // device.
    for (const at::Tensor& d : {at::zeros({3, 2}, at::kLong), at::zeros({2, 3}, at::kInt), at::zeros({6}, at::kLong),
                                at::zeros({3, 2}, at::kLong).t(), at::zeros({2, 3}, at::TensorOptions(at::kLong).device(at::kMeta))})
        expect_message([&] { gumbel_race_cuda(scores, temperatures, d); }, bad_draws);

    // int64 scores pass every shape check and fail only at dtype dispatch.
    expect_message<c10::NotImplementedError>([&] { gumbel_race_cuda(scores.to(at::kLong), temperatures, draws); },
                                             "\"gumbel_race_cuda\" not implemented for torch.int64");
}

TEST(GumbelRace, OfTwoBrokenArgumentsTheEarlierSpeaks) {
    // Both of these are malformed even though they have zero rows: [0, 1] is not [rows], and [0,
    // 2] is not [2, rows].
    const at::Tensor no_temperatures = at::zeros({0, 1});
    const at::Tensor no_draws = at::zeros({0, 2}, at::kLong);
    // Scores before the vocabulary, the vocabulary before the temperatures,
    // the temperatures before the draws.
    expect_message([&] { gumbel_race_cuda(at::empty({0, 0xFFFFFFFFll}).to(at::kMeta), at::zeros({0}), no_draws); },
                   "gumbel_race: scores must be contiguous CUDA [rows, vocab]");
    expect_message([&] { gumbel_race_cuda(at::empty({0, 0xFFFFFFFFll}), no_temperatures, no_draws); },
                   "gumbel_race: vocab must fit 32 bits");
    // The draws here are [3, 2] and also malformed, yet the temperatures message wins.
    expect_message([&] { gumbel_race_cuda(at::zeros({3, 8}), at::zeros({3}, at::kDouble), at::zeros({3, 2}, at::kLong)); },
                   "gumbel_race: temperatures must be fp32 [rows]");
    // The draws before the element type; no rows return before the type is looked at.
    expect_message([&] { gumbel_race_cuda(at::zeros({3, 8}, at::kLong), at::zeros({3}), at::zeros({3, 2}, at::kLong)); },
                   "gumbel_race: draws must be int64 [2, rows]");
    expect_no_launch([] {
        // With no rows, int64 scores return empty before the dtype dispatch could refuse them.
        EXPECT_EQ(gumbel_race_cuda(at::zeros({0, 8}, at::kLong), at::zeros({0}), at::zeros({2, 0}, at::kLong)).numel(),
                  0);
    });
}

}  // namespace
}  // namespace vantorel
