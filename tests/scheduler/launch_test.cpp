// The launch through whole steps: which sampling path a step takes, greedy
// ties, draw counters, steps that sample nothing, and the running attention
// mass with its decay.
#include "kernels/gumbel_race.h"
#include "step_rig.h"

#include "device/host_control.h"

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace vantorel {
namespace {

using testing::job;
using testing::make_job;
using testing::run_job;
using testing::run_jobs;
using testing::step_hooks;
using testing::step_rig;
using testing::step_setup;

// Every logit equal: every token ties with every other.
step_setup uniform_logits(at::ScalarType dtype = at::kFloat) {
    step_setup s;
    s.model.peak = 0.0;
    s.dtype = dtype;
    return s;
}

job sampling_job(std::uint64_t id, double temperature, std::uint64_t top_k = 0, double top_p = 1.0,
                 std::uint64_t max_tokens = 1) {
    job j = make_job(testing::iota_tokens(3, static_cast<std::int64_t>(10 * id)), id);
    j.req.sampling.temperature = temperature;
    j.req.sampling.top_k = top_k;
    j.req.sampling.top_p = top_p;
    j.req.max_tokens = max_tokens;
    return j;
}

std::vector<const void*> race_kernels() {
    std::vector<const void*> out;
    for (const auto& r : device::host::launch_trace())
        if (r.name == "gumbel_race_kernel") out.push_back(r.kernel);
    return out;
}

// The race instance that scores of this dtype launch.
const void* race_instance(at::ScalarType dtype) {
    device::host::reset_observations();
    (void)gumbel_race_cuda(at::zeros({1, 4}, dtype), at::zeros({1}, at::kFloat), at::zeros({2, 1}, at::kLong));
    const std::vector<const void*> k = race_kernels();
    EXPECT_EQ(k.size(), 1u);
    return k.empty() ? nullptr : k[0];
}

std::vector<std::int64_t> tokens_of(const job& j) { return j.log->tokens(); }

TEST(Launch, GreedyRequestsTakeTheLowestOfTiedTokens) {
    step_rig rig(uniform_logits());
    job j = sampling_job(1, 0.0, 0, 1.0, 3);
    run_job(*rig.sched, j);
    EXPECT_EQ(tokens_of(j), (std::vector<std::int64_t>{0, 0, 0}));
}

// A step races its plain rows directly and its filtering rows after the
// filter: one race for each path that some row takes, whatever the number
// of rows.
TEST(Launch, EachRowTakesItsOwnPathWithOneRacePerPath) {
    // Half logits: the direct path races them as they are, the filtered path
    // races float32 log-probabilities, so the launched instance tells the paths apart.
    const void* direct = race_instance(at::kHalf);
    const void* filtered = race_instance(at::kFloat);
    ASSERT_NE(direct, filtered);
    constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

    struct row {
        double temperature;
        std::uint64_t top_k = 0;
        double top_p = 1.0;
    };
    struct path_case {
        const char* what;
        std::vector<row> rows;
        std::vector<const void*> races;
    };
    const path_case cases[] = {
        {"plain rows beside one that filters",
         {{0.0}, {1.0, 50}, {1.0, 0, 0.0}, {1.0, 0, 1.5}},  // greedy, filters, top_p 0 and 1.5 filter nothing
         {direct, filtered}},
        {"no row filters",
         // Top-k without a temperature asks for nothing, nor does a top_k of
         // the whole vocabulary or more.
         {{0.0}, {1.0, 0, 0.0}, {1.0, 0, 1.5}, {0.0, 50}, {1.0, 97}, {1.0, u64_max}},
         {direct}},
        {"every row filters", {{1.0, 50}, {0.5, 0, 0.9}}, {filtered}},
        {"a top_k beyond the vocabulary beside one that filters", {{1.0, u64_max}, {1.0, 50}}, {direct, filtered}},
    };
    for (const path_case& c : cases) {
        SCOPED_TRACE(c.what);
        step_rig rig(uniform_logits(at::kHalf));
        std::vector<job> jobs;
        for (const row& r : c.rows)
            jobs.push_back(sampling_job(jobs.size() + 1, r.temperature, r.top_k, r.top_p));
        std::vector<std::vector<const void*>> races;
        const step_hooks hooks{.before_launch = [](batch&) { device::host::reset_observations(); },
                               .after_launch = [&](batch&) { races.push_back(race_kernels()); }};
        run_jobs(*rig.sched, jobs, hooks);
        ASSERT_EQ(races.size(), 1u);
        EXPECT_EQ(races[0], c.races);
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            ASSERT_EQ(tokens_of(jobs[i]).size(), 1u);
            // A greedy row keeps the lowest id; a top-k row stays in the
            // first 50 ids of the (stably) sorted tie.
            if (c.rows[i].temperature == 0) {
                EXPECT_EQ(tokens_of(jobs[i])[0], 0);
            } else if (c.rows[i].top_k == 50) {
                EXPECT_LT(tokens_of(jobs[i])[0], 50);
            }
        }
    }
}

// A seeded request reproduces its tokens whatever shares its steps: a plain
// one beside rows that filter (or ask for a top_k that keeps everything), a
// filtering one beside plain rows. The logits are flat enough for the draw
// to matter, and the predicted token, whose logit stands out, moves to the
// front of the sorted order: a draw that went by sorted rank instead of
// token id would land elsewhere.
TEST(Launch, ASeededRequestDrawsTheSameTokensWhateverSharesItsSteps) {
    step_setup setup;
    setup.model.peak = 1.0;
    constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
    constexpr std::uint64_t tokens = 8;

    struct row {
        double temperature;
        std::uint64_t top_k = 0;
        double top_p = 1.0;
    };
    // The request's tokens beside a neighbour (the same prompt length, so
    // that they share every step) in the step's first or second row, or alone.
    auto run = [&](const row& seeded, const std::optional<row>& neighbour, bool neighbour_first = false) {
        step_rig rig(setup);
        std::vector<job> jobs;
        if (neighbour)
            jobs.push_back(sampling_job(2, neighbour->temperature, neighbour->top_k, neighbour->top_p, tokens));
        jobs.insert(neighbour_first ? jobs.end() : jobs.begin(),
                    sampling_job(1, seeded.temperature, seeded.top_k, seeded.top_p, tokens));
        job& mine = jobs[neighbour_first ? 1 : 0];
        mine.req.sampling.seed = 42;
        std::vector<std::size_t> rows_per_step;
        const step_hooks hooks{.after_launch = [&](batch& b) { rows_per_step.push_back(b.tokens.numel()); }};
        run_jobs(*rig.sched, jobs, hooks);
        EXPECT_EQ(rows_per_step, std::vector<std::size_t>(tokens, neighbour ? 2 : 1));
        return tokens_of(mine);
    };
    struct seed_case {
        const char* what;
        row seeded;
        std::vector<row> neighbours;
    };
    const seed_case cases[] = {
        {"plain at T 0.8", {0.8}, {{1.0, 5}, {1.0, 0, 0.9}, {1.0, u64_max}, {0.7}, {0.0}}},
        {"plain at T 1.5", {1.5}, {{1.0, 5}, {1.0, 0, 0.9}, {1.0, u64_max}}},
        {"top_k 5 at T 0.8", {0.8, 5}, {{0.7}, {0.0}, {1.0, u64_max}, {1.0, 0, 0.9}}},
        {"top_p 0.9 at T 1.5", {1.5, 0, 0.9}, {{0.7}, {0.0}, {1.0, 5}}},
        {"top_k beyond the vocabulary at T 0.8", {0.8, u64_max}, {{1.0, 5}, {0.7}}},
    };
    for (const seed_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::int64_t> alone = run(c.seeded, std::nullopt);
        ASSERT_EQ(alone.size(), tokens);
        // Not the greedy continuation: the draw decides.
        EXPECT_NE(alone, testing::greedy_tokens(setup.model, testing::iota_tokens(3, 10), tokens));
        for (const row& n : c.neighbours) {
            SCOPED_TRACE(::testing::Message() << "beside T " << n.temperature << ", top_k " << n.top_k << ", top_p "
                                            << n.top_p);
            EXPECT_EQ(run(c.seeded, n), alone);
            EXPECT_EQ(run(c.seeded, n, true), alone) << "behind it";
        }
    }
}

TEST(Launch, TheSameSeedDrawsTheSameTokensWithCountersZeroOneTwo) {
    step_rig rig(uniform_logits());
    const std::int64_t V = rig.setup.model.vocab_size;
    std::vector<job> jobs;
    for (std::uint64_t id : {1, 2, 3}) {
        jobs.push_back(sampling_job(id, 1.0, 0, 1.0, 3));
        jobs.back().req.sampling.seed = id == 3 ? 78 : 77;
    }
    std::vector<std::uint64_t> counts;
    const step_hooks hooks{.after_write_back = [&](batch& b) {
        for (const batch::entry& e : b.entries) counts.push_back(e.seq->draw_count);
    }};
    run_jobs(*rig.sched, jobs, hooks);

    // The race of equal logits under seed 77 with counters 0, 1, 2.
    const at::Tensor draws = at::tensor({77, 77, 77, 0, 1, 2}, at::kLong).view({2, 3});
    const at::Tensor expected = gumbel_race_cuda(at::zeros({3, V}), at::ones({3}, at::kFloat), draws);
    const std::vector<std::int64_t> want(expected.data_ptr<std::int64_t>(), expected.data_ptr<std::int64_t>() + 3);
    EXPECT_EQ(tokens_of(jobs[0]), want);
    EXPECT_EQ(tokens_of(jobs[1]), want);
    EXPECT_NE(tokens_of(jobs[2]), want);
    EXPECT_EQ(counts, (std::vector<std::uint64_t>{1, 1, 1, 2, 2, 2, 3, 3, 3}));
}

// A prompt longer than the prefill budget goes in chunks that sample
// nothing: they take no draw, so a seeded request draws what it draws from
// one big chunk.
TEST(Launch, ChunksThatSampleNothingTakeNoDraw) {
    std::vector<std::vector<std::int64_t>> tokens;
    std::vector<std::size_t> steps;
    for (const std::uint64_t budget : {512u, 7u}) {
        SCOPED_TRACE(budget);
        step_setup setup = uniform_logits();
        setup.prefill_tokens_per_step = budget;
        step_rig rig(setup);
        job j = sampling_job(1, 1.0, 0, 1.0, 6);
        j.req.tokens = testing::iota_tokens(40, 5);
        j.req.sampling.seed = 77;
        steps.push_back(run_job(*rig.sched, j));
        tokens.push_back(tokens_of(j));
    }
    EXPECT_EQ(steps, (std::vector<std::size_t>{6, 11}));  // 40 tokens in 6 chunks of 7, then 5 decodes
    ASSERT_EQ(tokens[0].size(), 6u);
    EXPECT_EQ(tokens[1], tokens[0]);
}

TEST(Launch, AStepThatSamplesNothingLaunchesNoRace) {
    step_setup setup;
    setup.prefill_tokens_per_step = 16;
    step_rig rig(setup);
    job j = make_job(testing::iota_tokens(40));
    j.req.max_tokens = 1;
    std::vector<std::size_t> races;
    std::vector<bool> tokens;
    std::size_t launches = 0, off_stream = 0;
    const step_hooks hooks{.before_launch = [](batch&) { device::host::reset_observations(); },
                           .after_launch = [&](batch& b) {
                               races.push_back(race_kernels().size());
                               tokens.push_back(b.tokens.defined());
                               for (const auto& r : device::host::launch_trace()) {
                                   ++launches;
                                   off_stream += r.on != rig.sched->stream;
                               }
                           }};
    run_job(*rig.sched, j, hooks);
    EXPECT_EQ(races, (std::vector<std::size_t>{0, 0, 1}));
    // Every kernel of the steps (page-table gathering, the race) ran on the engine stream.
    EXPECT_GE(launches, 4u);
    EXPECT_EQ(off_stream, 0u);
    EXPECT_EQ(tokens, (std::vector<bool>{false, false, true}));
    // The greedy token of the whole prompt, whatever the chunks.
    EXPECT_EQ(tokens_of(j), testing::greedy_tokens(rig.setup.model, testing::iota_tokens(40), 1));
}

// A decode entry that samples nothing ahead of one that does: the step
// gathers the sampling row, not the group's first.
TEST(Launch, ADecodeGroupThatSamplesSomeRowsGathersThem) {
    step_rig rig{step_setup{}};
    std::vector<job> jobs;
    jobs.push_back(make_job({5}, 1));
    jobs.back().req.max_tokens = 0;
    jobs.push_back(make_job({9}, 2));
    jobs.back().req.max_tokens = 3;
    std::vector<std::vector<bool>> sampled;
    const step_hooks hooks{.after_launch = [&](batch& b) {
        std::vector<bool> s;
        for (const batch::entry& e : b.entries) s.push_back(e.sample);
        sampled.push_back(s);
        EXPECT_EQ(b.n_decode, b.entries.size());
    }};
    run_jobs(*rig.sched, jobs, hooks);
    ASSERT_FALSE(sampled.empty());
    EXPECT_EQ(sampled[0], (std::vector<bool>{false, true}));
    EXPECT_TRUE(tokens_of(jobs[0]).empty());
    EXPECT_EQ(tokens_of(jobs[1]), testing::greedy_tokens(rig.setup.model, {9}, 3));
}

// Page size 4, prefill chunks of 4 tokens, mass by the token in each page's
// first slot. A first request that tracks no mass shares the group.
struct mass_run {
    std::vector<std::vector<double>> running;  // the tracking sequence's mass after each launch
    std::vector<std::vector<double>> host;     // its host mass where one was made
    std::vector<bool> defined_after_write_back;
    std::vector<bool> other_has_mass;
};

// Pages of 4 tokens, layer 0 relevant, and each view page's mass the token
// in its first slot.
step_setup mass_setup(std::uint64_t prefill_tokens_per_step) {
    step_setup setup;
    setup.model.page_size = 4;
    setup.model.relevance_layers = {0};
    setup.model.mass = [](std::int64_t first_token, std::int64_t) { return static_cast<float>(first_token); };
    setup.prefill_tokens_per_step = prefill_tokens_per_step;
    return setup;
}

std::vector<double> doubles(const at::Tensor& t) {
    const at::Tensor c = t.to(at::kCPU).to(at::kDouble).contiguous();
    return {c.data_ptr<double>(), c.data_ptr<double>() + c.numel()};
}

mass_run run_mass(double decay) {
    step_rig rig(mass_setup(8));

    std::vector<job> jobs;
    jobs.push_back(make_job(testing::iota_tokens(12, 60), 1));
    jobs.push_back(make_job(testing::iota_tokens(12, 1), 2));
    jobs[0].req.max_tokens = 1;
    jobs[1].req.max_tokens = 2;  // one decode step after the cycle end
    // The first request's cycles hold its chunks to 4 tokens, the budget the second's.
    jobs[0].req.eviction.cycle_tokens = 4;
    jobs[1].req.eviction.cycle_tokens = 12;
    jobs[1].req.eviction.evict_tau = 0.5;
    jobs[1].req.eviction.attention_mass_decay = decay;

    mass_run out;
    const step_hooks hooks{
        .after_launch =
            [&](batch& b) {
                if (b.entries.size() == 2)
                    out.other_has_mass.push_back(b.entries[0].step_mass.defined() || b.entries[0].seq->mass.defined());
                const batch::entry& e = b.entries.back();
                out.running.push_back(doubles(e.seq->mass));
                if (e.host_mass.defined()) {
                    EXPECT_TRUE(device::is_pinned(e.host_mass));
                    out.host.push_back(doubles(e.host_mass));
                }
            },
        .after_write_back = [&](batch& b) { out.defined_after_write_back.push_back(b.entries.back().seq->mass.defined()); }};
    run_jobs(*rig.sched, jobs, hooks);
    return out;
}

TEST(Launch, RunningMassDecaysByTheTokensOfTheStep) {
    // Pages 0, 1, 2 of the tracking request start with tokens 1, 5 and 9
    // and are seen from the step that writes them on.
    const double page_mass[] = {1, 5, 9};
    for (const double decay : {0.5, 1.0, 0.25}) {
        SCOPED_TRACE(decay);
        const mass_run run = run_mass(decay);
        const double f = std::pow(1 - decay, 4);  // four tokens per step
        ASSERT_EQ(run.running.size(), 4u);
        std::vector<double> want(3, 0.0);
        for (std::size_t step = 0; step < 3; ++step) {
            for (std::size_t j = 0; j < 3; ++j) want[j] = want[j] * f + (j <= step ? page_mass[j] : 0.0);
            ASSERT_EQ(run.running[step].size(), 3u);
            for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(run.running[step][j], want[j], 1e-5) << step << " " << j;
        }
        if (decay == 0.5) {
            // The old mass is scaled by 0.5^4 = 0.0625.
            EXPECT_NEAR(run.running[1][0], 1 + 0.0625, 1e-6);
        }
        if (decay == 1.0) {
            // Each step's mass replaces the running one.
            EXPECT_EQ(run.running[2], (std::vector<double>{1, 5, 9}));
        }
        // Only the step that ends the cycle copies the mass to the host;
        // the next cycle starts from nothing.
        ASSERT_EQ(run.host.size(), 1u);
        EXPECT_EQ(run.host[0], run.running[2]);
        EXPECT_EQ(run.defined_after_write_back, (std::vector<bool>{true, true, false, true}));
        // The next cycle's mass is that step's alone, over the grown view.
        ASSERT_EQ(run.running[3].size(), 4u);
        EXPECT_EQ(std::vector<double>(run.running[3].begin(), run.running[3].begin() + 3), (std::vector<double>{1, 5, 9}));
        EXPECT_EQ(run.other_has_mass, (std::vector<bool>{false, false, false}));
    }
}

// However a step is made up (both groups, rows that do not sample, the
// filtered path, mass at a cycle end), every input the launch sends up
// shares one pinned buffer and goes in one copy; only a cycle end's mass
// takes pinned memory of its own.
TEST(Launch, AStepSendsItsInputsUpInOneCopyFromOneBuffer) {
    step_rig rig(mass_setup(16));
    std::vector<job> jobs;
    jobs.push_back(sampling_job(1, 0.0, 0, 1.0, 6));  // decodes while the others fill
    jobs.push_back(make_job(testing::iota_tokens(40, 3), 2));  // chunks that do not sample
    jobs.back().req.max_tokens = 2;
    jobs.back().req.eviction.cycle_tokens = 8;
    jobs.back().req.eviction.evict_tau = 0.5;
    jobs.push_back(sampling_job(3, 1.0, 5, 1.0, 4));  // filters

    constexpr int h2d = static_cast<int>(device::copy_kind::host_to_device);
    std::size_t both_groups = 0, not_sampling = 0, host_masses = 0;
    const step_hooks hooks{
        .before_launch =
            [&](batch& b) {
                std::vector<const at::Tensor*> inputs;
                for (const std::optional<GroupBatch>* g : {&b.decode, &b.prefill})
                    if (g->has_value())
                        for (const at::Tensor* t : {&(*g)->token_ids, &(*g)->positions, &(*g)->cu_seqlens_q,
                                                    &(*g)->prefill_seqlens_k, &(*g)->decode_seqlens_k,
                                                    &(*g)->rope_layout, &(*g)->cu_view_pages,
                                                    &(*g)->attention_mass_decay})
                            if (t->defined()) inputs.push_back(t);
                for (const at::Tensor* t : inputs) EXPECT_TRUE(t->storage().is_alias_of(inputs[0]->storage()));
                both_groups += b.decode.has_value() && b.prefill.has_value();
                not_sampling += std::ranges::any_of(b.entries, [](const batch::entry& e) { return !e.sample; });
                device::host::reset_observations();
            },
        .after_launch =
            [&](batch& b) {
                const device::host::counters n = device::host::read_counters();
                EXPECT_EQ(n.copies_by_kind[h2d], 1u);
                const auto masses = static_cast<std::uint64_t>(
                    std::ranges::count_if(b.entries, [](const batch::entry& e) { return e.host_mass.defined(); }));
                EXPECT_EQ(n.pinned_allocations, masses);
                host_masses += masses;
                // The tokens came back into the same buffer.
                if (b.tokens.defined() && b.decode) {
                    EXPECT_TRUE(b.tokens.storage().is_alias_of(b.decode->token_ids.storage()));
                }
            }};
    run_jobs(*rig.sched, jobs, hooks);
    EXPECT_EQ(tokens_of(jobs[0]).size(), 6u);
    EXPECT_EQ(tokens_of(jobs[1]).size(), 2u);
    EXPECT_EQ(tokens_of(jobs[2]).size(), 4u);
    // The steps were of the kinds meant.
    EXPECT_GT(both_groups, 0u);
    EXPECT_GT(not_sampling, 0u);
    EXPECT_GT(host_masses, 0u);
}

// Steps of the same size, one after the other, stage their inputs in the
// same pinned memory: after the first, building a step pins nothing.
TEST(Launch, DecodeStepsReuseTheirStagingMemory) {
    step_rig rig;
    std::vector<job> jobs;
    for (std::uint64_t id : {1, 2, 3}) jobs.push_back(sampling_job(id, 0.0, 0, 1.0, 8));
    std::vector<std::uint64_t> pinned_by_build;
    bool measured = false;
    // The device bytes of each step, held weakly: one that a step does not
    // reuse goes when the step after it replaces it.
    std::vector<c10::weak_intrusive_ptr<c10::StorageImpl>> device_bytes;
    std::vector<bool> reused;
    const step_hooks hooks{.before_launch =
                               [&](batch&) {
                                   if (measured) pinned_by_build.push_back(device::host::read_counters().pinned_allocations);
                               },
                           .after_launch =
                               [&](batch& b) {
                                   const c10::Storage& now = b.staging->device_memory().storage();
                                   if (!device_bytes.empty())
                                       reused.push_back(device_bytes.back().lock().get() == now.unsafeGetStorageImpl());
                                   device_bytes.push_back(now.getWeakStorageImpl());
                               },
                           .after_write_back =
                               [&](batch&) {
                                   device::host::reset_observations();
                                   measured = true;
                               }};
    run_jobs(*rig.sched, jobs, hooks);
    ASSERT_EQ(pinned_by_build.size(), 7u);  // a prefill step, then seven decode steps
    EXPECT_EQ(pinned_by_build, std::vector<std::uint64_t>(pinned_by_build.size(), 0));
    // The prefill step's device bytes are larger than a decode step needs.
    EXPECT_EQ(reused, std::vector<bool>(7, true));
    for (const job& j : jobs) EXPECT_EQ(tokens_of(j).size(), 8u);
}

}  // namespace
}  // namespace vantorel
