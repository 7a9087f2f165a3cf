// Sampling: the per-row limits, greedy ties, top-k and top-p filtering by
// sorted rank with the noise of each token by its id, the distributions
// drawn, and the draw words, on logits made by hand.
#include "draw_statistics.h"
#include "sanitized_build.h"
#include "kernels/gumbel_race.h"
#include "sampling.h"
#include "scheduler_values.h"

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <span>
#include <vector>

namespace vantorel {
namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
using testing::expect_follows;
using testing::nan;
using testing::values;

sampling_params params(double temperature, std::uint64_t top_k = 0, double top_p = 1.0) {
    sampling_params p;
    p.temperature = temperature;
    p.top_k = top_k;
    p.top_p = top_p;
    return p;
}

// Every row with the same seed, counters from `first` on.
std::vector<std::int64_t> draws_for(std::size_t rows, std::int64_t seed = 99, std::int64_t first = 0) {
    std::vector<std::int64_t> d(2 * rows, seed);
    for (std::size_t j = 0; j < rows; ++j) d[rows + j] = first + static_cast<std::int64_t>(j);
    return d;
}

// `rows` copies of one logits row, each sampled with `p`, counters 0, 1, ...
// With `filtered`, an extra last row with top_k 1 filters beside them; it is
// not returned.
std::vector<std::int64_t> draw_many(const at::Tensor& row, const sampling_params& p, std::size_t rows, bool filtered) {
    std::vector<sampling_params> ps(rows, p);
    if (filtered) ps.push_back(params(1.0, 1));
    const at::Tensor logits = row.unsqueeze(0).expand({static_cast<std::int64_t>(ps.size()), row.size(0)}).contiguous();
    std::vector<std::int64_t> out = values(sample_tokens(logits, ps, draws_for(ps.size())));
    out.resize(rows);
    return out;
}

TEST(SamplingRows, LimitsPerRow) {
    const std::int64_t V = 97;
    struct k_case {
        std::uint64_t top_k;
        std::int64_t limit;
    };
    // 2^63 and more must not turn into a negative limit that keeps nothing.
    for (const k_case& c : {k_case{0, V}, k_case{1, 1}, k_case{50, 50}, k_case{96, 96}, k_case{97, V}, k_case{98, V},
                            k_case{std::uint64_t{1} << 63, V}, k_case{u64_max, V}})
        EXPECT_EQ(top_k_limit(params(1.0, c.top_k), V), c.limit) << c.top_k;

    struct p_case {
        double top_p;
        float limit;
    };
    for (const p_case& c : {p_case{0.0, 2.0f}, p_case{1.0, 2.0f}, p_case{1.5, 2.0f}, p_case{-0.5, 2.0f},
                            p_case{nan, 2.0f}, p_case{0.9, 0.9f}, p_case{1e-3, 1e-3f}})
        EXPECT_EQ(top_p_limit(params(1.0, 0, c.top_p)), c.limit) << c.top_p;

    EXPECT_EQ(race_temperature(params(0.7)), 0.7f);
    EXPECT_EQ(race_temperature(params(0.0)), 0.0f);
    EXPECT_EQ(race_temperature(params(-1.0)), 0.0f);
    EXPECT_EQ(race_temperature(params(nan)), 0.0f);

    // Only a row with a temperature asks for filtering, and a top_k that
    // keeps the whole vocabulary is none.
    EXPECT_TRUE(filters(params(1.0, 50), V));
    EXPECT_TRUE(filters(params(1.0, 96), V));
    EXPECT_TRUE(filters(params(0.5, 0, 0.9), V));
    EXPECT_TRUE(filters(params(0.5, u64_max, 0.9), V));
    EXPECT_FALSE(filters(params(0.0, 50), V));
    EXPECT_FALSE(filters(params(1.0), V));
    EXPECT_FALSE(filters(params(1.0, 0, 0.0), V));
    EXPECT_FALSE(filters(params(1.0, 0, 1.5), V));
    for (const std::uint64_t k : {std::uint64_t{97}, std::uint64_t{98}, std::uint64_t{1} << 63, u64_max})
        EXPECT_FALSE(filters(params(1.0, k), V)) << k;
}

TEST(SampleTokens, GreedyTiesGoToTheLowestIdOnBothPaths) {
    const std::int64_t V = 200;
    at::Tensor tied = at::zeros({V});
    for (std::int64_t id : {150, 37, 91}) tied[id] = 3.0;
    const at::Tensor flat = at::zeros({V});
    const at::Tensor logits = at::stack({tied, flat, tied});
    const std::vector<std::int64_t> d = draws_for(3);

    // Direct: every row greedy.
    EXPECT_EQ(values(sample_tokens(logits, std::vector{params(0), params(0), params(0)}, d)),
              (std::vector<std::int64_t>{37, 0, 37}));
    // Beside a row that filters: the greedy rows keep their answer.
    const std::vector<std::int64_t> filtered =
        values(sample_tokens(logits, std::vector{params(0), params(0), params(1.0, 2)}, d));
    EXPECT_EQ(filtered[0], 37);
    EXPECT_EQ(filtered[1], 0);
    // top_k 2 of a row tied three ways keeps the two lowest ids.
    EXPECT_TRUE(filtered[2] == 37 || filtered[2] == 91) << filtered[2];
}

TEST(SampleTokens, TopKKeepsTheMostProbableTokens) {
    const std::int64_t V = 64;
    // Logit of id i: a scrambled order, with ids 5, 40 and 17 on top.
    at::Tensor row = at::arange(V, at::kFloat).mul(7).remainder(V).div(V);
    row[5] = 3.0;
    row[40] = 2.9;
    row[17] = 2.8;
    const std::vector<std::int64_t> tokens = draw_many(row, params(1.0, 3), 300, false);
    const std::set<std::int64_t> seen(tokens.begin(), tokens.end());
    EXPECT_EQ(seen, (std::set<std::int64_t>{5, 17, 40}));
}

TEST(SampleTokens, TopKOfTheVocabularyOrMoreFiltersNothing) {
    const std::int64_t V = 97;
    // A token that stands out moves to the front of the sorted order, so a
    // row raced by sorted rank would draw other tokens than by id.
    at::Tensor row = at::zeros({V});
    row[60] = 2.0;
    const std::vector<std::int64_t> direct = draw_many(row, params(1.0), 200, false);
    EXPECT_GT(std::set<std::int64_t>(direct.begin(), direct.end()).size(), 50u);
    for (const std::uint64_t k : {std::uint64_t{97}, std::uint64_t{1000}, std::uint64_t{1} << 63, u64_max}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(draw_many(row, params(1.0, k), 200, false), direct);
        // Beside a row that filters, too.
        EXPECT_EQ(draw_many(row, params(1.0, k), 200, true), direct);
    }
}

TEST(SampleTokens, TopPKeepsTheSmallestPrefixReachingTheMass) {
    // Probabilities 0.5, 0.3, 0.15, 0.05 at ids 3, 0, 2, 1.
    const at::Tensor row = at::log(at::tensor({0.3, 0.05, 0.15, 0.5}, at::kDouble)).to(at::kFloat);
    auto seen = [&](double top_p, bool filtered) {
        const std::vector<std::int64_t> t = draw_many(row, params(1.0, 0, top_p), 400, filtered);
        return std::set<std::int64_t>(t.begin(), t.end());
    };
    // Exclusive sums 0, 0.5, 0.8, 0.95: the first token is always kept.
    EXPECT_EQ(seen(0.7, false), (std::set<std::int64_t>{0, 3}));
    EXPECT_EQ(seen(0.9, false), (std::set<std::int64_t>{0, 2, 3}));
    EXPECT_EQ(seen(1e-6, false), (std::set<std::int64_t>{3}));
    // 0 and 1.5 filter nothing, beside a row that filters too.
    for (const double top_p : {0.0, 1.5, 1.0}) {
        SCOPED_TRACE(top_p);
        EXPECT_EQ(seen(top_p, true), (std::set<std::int64_t>{0, 1, 2, 3}));
    }
}

TEST(SampleTokens, TopPKeepsATokenWhoseExclusiveSumEqualsTheLimit) {
    // Four equal logits: exclusive sums 0, 0.25, 0.5 and 0.75, all exact, so
    // with top_p 0.5 the third token sits on the limit and stays.
    const std::vector<std::int64_t> t = draw_many(at::zeros({4}), params(1.0, 0, 0.5), 400, false);
    EXPECT_EQ(std::set<std::int64_t>(t.begin(), t.end()), (std::set<std::int64_t>{0, 1, 2}));
}

TEST(SampleTokens, TopKAndTopPEachFilterTheFullSoftmax) {
    // Probabilities 0.3, 0.25, 0.25, 0.2 at ids 2, 0, 3, 1. top_k 2 keeps
    // ids 2 and 0; top_p 0.5 over the full softmax keeps both (exclusive
    // sums 0 and 0.3). Applied after top-k renormalised the two (0.545 and
    // 0.455), top-p would drop id 0, whose exclusive sum became 0.545.
    const at::Tensor row = at::log(at::tensor({0.25, 0.2, 0.3, 0.25}, at::kDouble)).to(at::kFloat);
    const std::vector<std::int64_t> t = draw_many(row, params(1.0, 2, 0.5), 400, false);
    EXPECT_EQ(std::set<std::int64_t>(t.begin(), t.end()), (std::set<std::int64_t>{0, 2}));
}

TEST(SampleTokens, TemperatureSharpensTheDrawOnBothPaths) {
    // Tokens 0 and 1 with probabilities 0.2 and 0.8 at temperature 1 (and a
    // third that top_k 2 drops, so that the filtered path filters); at T
    // their odds become 4^(1/T) to 1. At 0.5 a temperature applied twice
    // (or not at all) would be plain to see.
    const at::Tensor row = at::log(at::tensor({0.2, 0.8, 1e-12}, at::kDouble)).to(at::kFloat);
    struct temperature_case {
        double temperature;
        double share_of_zero;
        double tolerance;
    };
    const temperature_case cases[] = {{1.0, 0.2, 0.04}, {0.5, 1.0 / 17.0, 0.02}, {0.25, 1.0 / 257.0, 0.01}};
    for (const std::uint64_t top_k : {0u, 2u}) {  // direct, then filtered
        for (const temperature_case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "top_k " << top_k << ", T " << c.temperature);
            const std::vector<std::int64_t> t = draw_many(row, params(c.temperature, top_k), 2000, false);
            EXPECT_EQ(std::ranges::count(t, 2), 0);
            EXPECT_NEAR(static_cast<double>(std::ranges::count(t, 0)) / 2000.0, c.share_of_zero, c.tolerance);
        }
    }
}

// The distribution a filtering row draws from, in float64 from the
// definition: the softmax at the temperature, its tokens ranked by
// probability (a tie to the lower id); top_k keeps the first top_k (all at
// 0), top_p each token whose higher-ranked tokens hold at most top_p, and
// what both keep is renormalised.
at::Tensor filtered_distribution(const at::Tensor& row, double temperature, std::int64_t top_k, double top_p) {
    const at::Tensor p = at::softmax(row.to(at::kDouble) / temperature, 0);
    const auto [sorted, ids] = at::sort(p, /*stable=*/true, /*dim=*/0, /*descending=*/true);
    at::Tensor kept = at::zeros_like(p);
    double before = 0;
    for (std::int64_t r = 0; r < p.numel(); ++r) {
        const double q = sorted[r].item<double>();
        if ((top_k == 0 || r < top_k) && before <= top_p) kept[ids[r].item<std::int64_t>()] = q;
        before += q;
    }
    return kept / kept.sum();
}

// Draws of filtering rows against their exact distribution, on the filtered
// path and beside plain rows on the mixed one. The top_p limits lie well
// away from every exclusive sum, so float32 sums keep the same tokens.
TEST(SampleTokens, FilteredDrawsFollowTheKeptProbabilities) {
    at::manual_seed(29);
    const std::int64_t V = 24, rows = 4096;
    const at::Tensor row = at::randn({V}, at::kFloat) * 1.5;
    struct filter_case {
        const char* what;
        double temperature;
        std::uint64_t top_k;
        double top_p;
    };
    const filter_case cases[] = {
        {"top_k 5", 1.0, 5, 1.0},
        {"top_p 0.8", 1.0, 0, 0.8},
        {"top_k 3 before top_p 0.9 at T 0.7", 0.7, 3, 0.9},
        {"top_p 0.5 before top_k 12 at T 1.5", 1.5, 12, 0.5},
    };
    // A sanitizer checks the memory and threads of one case as well as of all.
    for (const filter_case& c : std::span(cases).first(testing::sanitized_build ? 1 : std::size(cases))) {
        for (const bool mixed : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.what << (mixed ? ", mixed" : ", filtered"));
            const at::Tensor p = at::softmax(row.to(at::kDouble) / c.temperature, 0);
            const at::Tensor sorted = std::get<0>(at::sort(p, 0, /*descending=*/true));
            const at::Tensor before = at::cumsum(sorted, 0) - sorted;
            ASSERT_GT((before - c.top_p).abs().min().item<double>(), 1e-3);
            // Every other row plain on the mixed path; only the filtering ones count.
            std::vector<sampling_params> ps;
            for (std::int64_t j = 0; j < rows; ++j)
                ps.push_back(mixed && j % 2 == 1 ? params(c.temperature) : params(c.temperature, c.top_k, c.top_p));
            const at::Tensor logits = row.unsqueeze(0).expand({rows, V}).contiguous();
            at::Tensor ids = sample_tokens(logits, ps, draws_for(ps.size(), 31));
            if (mixed) ids = ids.view({rows / 2, 2}).select(1, 0).contiguous();
            const at::Tensor expected =
                filtered_distribution(row, c.temperature, static_cast<std::int64_t>(c.top_k), c.top_p);
            EXPECT_TRUE(at::isin(ids, at::nonzero(expected).view(-1)).all().item<bool>());
            expect_follows(ids, expected, c.what);
        }
    }
}

// Tokens whose probabilities differ at rounding level swap ranks when the
// logits move at that level, as they do with the prefill's chunking or with
// the rows around a request: their draws must not swap with them. Ids 11
// and 29 lead the row one ulp apart, in one order or the other, and every
// filter here keeps them both, so a draw that followed the rank would give
// the other of the two whenever one of them wins.
TEST(SampleTokens, TokensWhoseRanksSwapByRoundingKeepTheirDraws) {
    const std::int64_t V = 256;
    const std::size_t rows = 400;
    at::manual_seed(11);
    const at::Tensor row = at::randn({V});
    const float high = 6.0f;
    const float next = std::nextafter(high, 7.0f);
    at::Tensor first = row.clone(), second = row.clone();
    first[11] = high;
    first[29] = next;  // 29 ranks first
    second[11] = next;
    second[29] = high;  // 11 ranks first
    const sampling_params filters_[] = {params(1.0, 0, 0.9), params(1.0, 0, 0.999), params(1.0, 255),
                                        params(1.0, 2), params(0.9, 40, 0.95)};
    for (const sampling_params& p : std::span(filters_).first(testing::sanitized_build ? 2 : std::size(filters_))) {
        for (const bool beside_plain : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "T " << p.temperature << ", top_k " << p.top_k << ", top_p "
                                            << p.top_p << (beside_plain ? ", beside plain rows" : ""));
            // Beside plain rows the step takes the mixed path.
            auto draw = [&](const at::Tensor& logits_row) {
                std::vector<sampling_params> ps(rows, p);
                if (beside_plain) ps.push_back(params(1.0));
                const at::Tensor logits =
                    logits_row.unsqueeze(0).expand({static_cast<std::int64_t>(ps.size()), V}).contiguous();
                std::vector<std::int64_t> out = values(sample_tokens(logits, ps, draws_for(ps.size())));
                out.resize(rows);
                return out;
            };
            const std::vector<std::int64_t> a = draw(first);
            EXPECT_EQ(a, draw(second));
            // The pair decides most draws.
            EXPECT_GT(std::ranges::count(a, 11) + std::ranges::count(a, 29), static_cast<std::ptrdiff_t>(rows / 2));
        }
    }
}

// A filter that keeps every token with any probability draws what the
// direct path draws: the same noise per id, over log-probabilities that
// differ from the logits over the temperature by one shift per row and by
// rounding. Flat logits, so that the noise decides, and one token without
// probability, which top_k 255 and top_p 0.9999 drop. On the filtered path
// and, with every other row plain, on the mixed one.
TEST(SampleTokens, AFilterThatDropsNothingDrawsWhatTheDirectPathDraws) {
    const std::int64_t V = 256;
    at::manual_seed(17);
    at::Tensor row = at::randn({V}) * 0.5;
    row[200] = -std::numeric_limits<float>::infinity();
    const at::Tensor p = at::softmax(row.to(at::kDouble) / 0.8, 0);
    // The least likely token of some probability, and those before it, leave
    // top_p 0.9999 well behind: the filter keeps it.
    ASSERT_LT(1.0 - std::get<0>(at::sort(p))[1].item<double>(), 0.9999 - 1e-4);
    const std::vector<std::int64_t> direct = draw_many(row, params(0.8), 1000, false);
    EXPECT_GT(std::set<std::int64_t>(direct.begin(), direct.end()).size(), 150u);
    const at::Tensor logits = row.unsqueeze(0).expand({1000, V}).contiguous();
    const sampling_params keeping_all[] = {params(0.8, 255), params(0.8, 0, 0.9999), params(0.8, 255, 0.9999)};
    const std::size_t n_filters = testing::sanitized_build ? 1 : std::size(keeping_all);
    for (const sampling_params& f : std::span(keeping_all).first(n_filters)) {
        ASSERT_TRUE(filters(f, V));
        for (const bool mixed : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "top_k " << f.top_k << ", top_p " << f.top_p
                                              << (mixed ? ", mixed" : ", filtered"));
            std::vector<sampling_params> ps;
            for (std::size_t j = 0; j < 1000; ++j) ps.push_back(mixed && j % 2 == 1 ? params(0.8) : f);
            EXPECT_EQ(values(sample_tokens(logits, ps, draws_for(ps.size()))), direct);
        }
    }
}

// In a step of every kind of row, each row draws exactly the token it draws
// alone: a plain row races on the logits, a filtering row after its filter,
// whichever rows share the step and wherever it sits among them.
TEST(SampleTokens, EveryRowDrawsWhatItDrawsAlone) {
    const std::int64_t V = 50;
    const std::vector<sampling_params> kinds{params(0.7),         params(1.0, 5),     params(0.0),
                                             params(1.3, u64_max), params(0.9, 0, 0.8), params(1.0, 0, 1.5),
                                             params(0.0, 3),       params(0.6, 2, 0.5), params(1.0, 50)};
    at::manual_seed(3);
    for (const std::size_t rotate : {0u, 1u, 4u}) {
        SCOPED_TRACE(rotate);
        std::vector<sampling_params> ps(kinds);
        std::ranges::rotate(ps, ps.begin() + static_cast<std::ptrdiff_t>(rotate));
        const auto n = static_cast<std::int64_t>(ps.size());
        const at::Tensor logits = at::randn({n, V}).mul(2);
        std::vector<std::int64_t> d(2 * ps.size());
        for (std::int64_t j = 0; j < n; ++j) {
            d[j] = 1000 + j;
            d[n + j] = 7 * j;
        }
        const std::vector<std::int64_t> together = values(sample_tokens(logits, ps, d));
        for (std::int64_t j = 0; j < n; ++j) {
            const std::vector<std::int64_t> alone = values(sample_tokens(
                logits.narrow(0, j, 1).contiguous(), std::span(ps).subspan(j, 1), std::vector{d[j], d[n + j]}));
            EXPECT_EQ(together[j], alone[0]) << "row " << j;
        }
    }
}

// A head padded past the vocabulary: its extra columns, however large their
// logits, are no tokens. At a temperature that makes every column about as
// likely, on the direct path, the filtered one and the two in one step.
TEST(SampleTokens, NoIdAtOrAboveTheVocabularyOnEitherPath) {
    const std::int64_t V = 100, columns = 128;
    at::Tensor row = at::zeros({columns});
    row.narrow(0, V, columns - V).fill_(4.0);
    row[7] = 1.0;
    struct path_case {
        const char* what;
        std::vector<sampling_params> kinds;  // repeated over the rows
    };
    const path_case cases[] = {
        {"direct", {params(50.0)}},
        {"filtered by top_p", {params(50.0, 0, 0.999)}},
        {"filtered by top_k", {params(50.0, 99)}},
        {"both in one step", {params(50.0), params(50.0, 99), params(50.0, 0, 0.999)}},
    };
    for (const path_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<sampling_params> ps;
        for (std::size_t j = 0; j < 320; ++j) ps.push_back(c.kinds[j % c.kinds.size()]);
        const at::Tensor logits = row.unsqueeze(0).expand({static_cast<std::int64_t>(ps.size()), columns}).contiguous();
        const std::vector<std::int64_t> tokens = values(sample_tokens(logits, ps, draws_for(ps.size()), V));
        EXPECT_EQ(std::ranges::count_if(tokens, [&](std::int64_t t) { return t < 0 || t >= V; }), 0);
        // Still a draw over the whole vocabulary.
        EXPECT_GT(std::set<std::int64_t>(tokens.begin(), tokens.end()).size(), 80u);
    }
    // Greedy rows take the best token of the vocabulary, on both paths.
    const at::Tensor two = row.unsqueeze(0).expand({2, columns}).contiguous();
    EXPECT_EQ(values(sample_tokens(two, std::vector{params(0.0), params(0.0)}, draws_for(2), V)),
              (std::vector<std::int64_t>{7, 7}));
    EXPECT_EQ(values(sample_tokens(two, std::vector{params(0.0), params(1.0, 1)}, draws_for(2), V)),
              (std::vector<std::int64_t>{7, 7}));
}

TEST(SampleTokens, TheDrawWordsDecide) {
    const at::Tensor logits = at::zeros({4, 1000});
    const std::vector<sampling_params> ps(4, params(1.0));
    // Same seed and counter: same token, whatever the row.
    const std::vector<std::int64_t> same = values(sample_tokens(logits, ps, std::vector<std::int64_t>{5, 5, 5, 5, 3, 3, 3, 3}));
    EXPECT_EQ(std::set<std::int64_t>(same.begin(), same.end()).size(), 1u);
    // Another counter or another seed: another draw.
    const std::vector<std::int64_t> other = values(sample_tokens(logits, ps, std::vector<std::int64_t>{5, 5, 6, 7, 3, 4, 3, 3}));
    EXPECT_EQ(other[0], same[0]);
    EXPECT_EQ(std::set<std::int64_t>(other.begin(), other.end()).size(), 4u);
}

}  // namespace
}  // namespace vantorel
