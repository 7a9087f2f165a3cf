// Bringing pages back by digest: resident lines held, loads in flight
// awaited, missing pages fetched in one store call, every result verified.
#include "page_moves.h"

#include "format.h"

#include <gtest/gtest.h>

#include <c10/util/Exception.h>

#include <latch>
#include <memory>
#include <string>

namespace vantorel {
namespace {

using namespace testing;
using lines_t = kv_cache::lines_per_layer;
using digests_t = std::vector<std::vector<digest>>;
using get_result = std::expected<lines_t, page_error>;

// Fills one line per layer with page `d` and hands it over, then gives the
// lines up: the page stays cached on the device.
lines_t cache_page(cache_fixture& f, const digest& d, bool release = true) {
    // Takes one line in each layer (lines[i][0] is layer i's) and fills it with seed 100 plus the
    // layer index, so the two layers hold different bytes.
    lines_t lines = *f.cache.allocate(1);
    for (std::uint64_t i = 0; i < lines.size(); ++i) f.fill_line(i, lines[i][0], 100 + static_cast<int>(i));
    const std::vector<digest> digests = {d};
    const std::vector<std::uint64_t> owners = {7};
    // Hands the filled lines over under digest d with owner 7 and runs the sync to completion;
    // EXPECT rather than ASSERT because the helper must still return its lines.
    EXPECT_TRUE(run_on_loop(f.cache.sync(digests, owners, lines, f.stream)).has_value());
    // With release false the caller keeps its hold, so the page is resident but its lines stay off
    // the free lists.
    if (release)
        for (std::uint64_t i = 0; i < lines.size(); ++i) f.cache.release(i, lines[i]);
    return lines;
}

TEST(KvCacheGet, ResidentPagesAreHeldWithoutAFetch) {
    cache_fixture f(16384, 1 << 20);
    // Order matters: b is cached first and kept held, so the only free line in each layer is the
    // one a's release puts back.
    const lines_t held = cache_page(f, b, false);  // still held by its sequence
    const lines_t cached = cache_page(f, a);       // cached on the free lists
    // One free line per layer, which is a's cached line; b's held lines are not on the lists.
    ASSERT_EQ(f.cache.free_counts(), (std::vector<std::uint64_t>{1, 1}));
    device::host::reset_observations();

    // Results come back in list order per layer, so layer 1's list {b, a} yields b's line first.
    const get_result got = f.get({{a, b}, {b, a}});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (lines_t{{cached[0][0], held[0][0]}, {held[1][0], cached[1][0]}}));
    for (std::uint64_t i = 0; i < 2; ++i) {
        // The cached line goes from no hold to one; the held line gains a second hold on top of
        // its sequence's.
        EXPECT_EQ(f.cache.record(i, cached[i][0]).holds, 1);
        EXPECT_EQ(f.cache.record(i, held[i][0]).holds, 2);
    }
    // Holding a's cached line takes it off the free list in both layers.
    EXPECT_EQ(f.cache.free_counts(), (std::vector<std::uint64_t>{0, 0}));
    // A fully resident request touches neither the store nor the device: no fetch, no launch, no
    // copy.
    EXPECT_TRUE(f.store.fetches.empty());
    EXPECT_TRUE(device::host::launch_trace().empty());
    EXPECT_EQ(device::host::read_counters().copies, 0u);
}

TEST(KvCacheGet, EmptyListsNeedNothing) {
    cache_fixture f(16384, 1 << 20);
    const lines_t cached = cache_page(f, a);
    // Empty lists still give one empty result per layer, and a list for layer 1 alone is served
    // from the cached line.
    EXPECT_EQ(f.get({{}, {}}), get_result(lines_t{{}, {}}));
    EXPECT_EQ(f.get({{}, {a}}), get_result(lines_t{{}, {cached[1][0]}}));
    EXPECT_TRUE(f.store.fetches.empty());
}

TEST(KvCacheGet, MissingPagesComeInOneFetchAndLandInTheirLines) {
    // Runs once with a 1 MiB pinned host pool and once with none, since the copy path differs
    // between them.
    for (const std::uint64_t store_bytes : {std::uint64_t{1} << 20, std::uint64_t{0}}) {
        SCOPED_TRACE(store_bytes);
        cache_fixture f(16384, store_bytes);
        // a is wanted in both layers; the store keeps each layer's page under its own key, so they
        // are distinct pages.
        const digests_t wanted = {{a, b}, {c, a}};
        int seed = 0;
        // Seeds 1 to 4 make the four stored pages differ, so a line holding the wrong page would
        // show.
        for (std::uint64_t i = 0; i < 2; ++i)
            for (const digest& d : wanted[i]) f.put_page(d, i, random_page(f.shapes[i], ++seed));

        const get_result got = f.get(wanted);
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(f.store.fetches.size(), 1u);
        // All four missing pages go in one fetch, keyed in layer order and then list order.
        EXPECT_EQ(f.store.fetches[0],
                  (std::vector<digest>{store_key(a, 0), store_key(b, 0), store_key(c, 1), store_key(a, 1)}));
        for (std::uint64_t i = 0; i < 2; ++i) {
            for (std::size_t j = 0; j < 2; ++j) {
                const std::uint32_t line = (*got)[i][j];
                const digest& d = wanted[i][j];
                EXPECT_EQ(f.line(i, line), page_bytes(f.store.pages.at(store_key(d, i)), f.lb(i)));
                EXPECT_EQ(f.cache.record(i, line).holds, 1);
                EXPECT_TRUE(f.cache.record(i, line).hashed);
                EXPECT_EQ(f.cache.record(i, line).digest, d);
                // resident maps each digest to the line now holding it, and loading is cleared
                // once the pages have arrived.
                EXPECT_EQ(f.cache.pool_of(i).resident.at(d), line);
            }
            EXPECT_TRUE(f.cache.pool_of(i).loading.empty());
        }
        // Staged through pool blocks in one segment copy, or one copy per page.
        const auto counters = device::host::read_counters();
        // With a pool every page is staged into pool blocks and moved in one launch with no host
        // copy; without a pool each of the 4 pages is its own host-to-device copy.
        EXPECT_EQ(device::host::launch_trace().size(), store_bytes > 0 ? 1u : 0u);
        EXPECT_EQ(counters.copies_by_kind[static_cast<int>(device::copy_kind::host_to_device)], store_bytes > 0 ? 0u : 4u);
    }
}

TEST(KvCacheGet, APlanOneLineShortChangesNothing) {
    struct row {
        const char* what;
        std::uint64_t kv_bytes;
        bool cache_a;  // a is cached: holding it uses up its free line
        digests_t wanted;
    };
    const row rows[] = {
        // Layer 0 gets two lines, layer 1 one, of the two each needs.
        {"new memory", 767, false, {{a, b}, {a, b}}},
        {"cached line", 384, true, {{a, c}, {a}}},
        // Listed twice, a cached line still leaves the free list only once.
        {"cached line listed twice", 384, true, {{a, a, c}, {}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row starts a fresh fixture; in "cached line" rows a is cached first and released,
        // so its line sits on the free list.
        cache_fixture f(r.kv_bytes, 1 << 20);
        if (r.cache_a) cache_page(f, a);
        // Every page is in the store, so running out of lines is the only way the get can fail.
        for (std::uint64_t i = 0; i < 2; ++i)
            for (const digest& d : {a, b, c}) f.put_page(d, i, random_page(f.shapes[i], 1));
        const cache_snapshot before = snapshot(f.cache);
        // The plan fails before anything is fetched or held: the cache snapshot is unchanged and
        // the store saw no call.
        EXPECT_EQ(f.get(r.wanted), get_result(std::unexpected(page_error::no_room)));
        EXPECT_EQ(snapshot(f.cache), before);
        EXPECT_TRUE(f.store.fetches.empty());
    }
}

TEST(KvCacheGet, ConcurrentGetsOfOnePageShareOneFetchAndTheLine) {
    // The store answers from its own thread once both calls have run up to
    // their first wait, so the first call is still waiting for a when the
    // second one runs: the second must wait for that load, not look at the
    // line before it has arrived.
    for (const bool stored : {true, false}) {
        for (const bool second_fetches : {false, true}) {
            SCOPED_TRACE(std::string(stored ? "stored" : "not stored") + (second_fetches ? ", b too" : ", a only"));
            cache_fixture f(16384, 1 << 20);
            // The store answers on its own thread and waits on a latch of count 1, which only the
            // third root releases.
            f.store.mode = memory_page_store::answer::from_thread;
            f.store.answer_gate = std::make_shared<std::latch>(1);
            if (stored) f.put_page(a, 0, random_page(f.shapes[0], 1));
            f.put_page(b, 0, random_page(f.shapes[0], 2));
            const digests_t first = {{a}, {}};
            // The second call either asks for a alone, or for b, which nobody is loading, ahead of
            // a.
            const digests_t second = second_fetches ? digests_t{{b, a}, {}} : digests_t{{a}, {}};
            std::optional<get_result> got1, got2;
            std::vector<task<void>> roots;
            // Each call's result is written to its own optional so both outcomes can be checked
            // after run_all.
            const auto run = [](cache_fixture& f, const digests_t& d, std::optional<get_result>& out) -> task<void> {
                out.emplace(co_await f.get_task(d));
            };
            roots.push_back(run(f, first, got1));
            roots.push_back(run(f, second, got2));
            // This root runs after the two calls have reached their first wait and then lets the
            // store answer.
            roots.push_back([](std::latch& gate) -> task<void> {
                gate.count_down();  // the two calls before it in this pass have run
                co_return;
            }(*f.store.answer_gate));
            run_all(std::move(roots));

            // The second call asks the store only for what nobody is loading.
            std::vector<std::vector<digest>> fetches{{store_key(a, 0)}};
            // When b is asked for too, the second call fetches only b and waits on the first
            // call's load of a.
            if (second_fetches) fetches.push_back({store_key(b, 0)});
            EXPECT_EQ(f.store.fetches, fetches);
            ASSERT_TRUE(got1 && got2);
            // Where a sits in the second call's result: index 1 after b, or 0 when a is asked for
            // alone.
            const std::size_t at = second_fetches ? 1 : 0;
            if (stored) {
                ASSERT_TRUE(got1->has_value() && got2->has_value());
                const std::uint32_t line = (**got1)[0][0];
                EXPECT_EQ((**got2)[0][at], line);
                // Both calls share the one line a arrived in, so it carries two holds.
                EXPECT_EQ(f.cache.record(0, line).holds, 2);
                EXPECT_EQ(f.line(0, line), page_bytes(f.store.pages.at(store_key(a, 0)), lb0));
            } else {
                // What the loading call could not get is missing for its waiter too.
                EXPECT_EQ(*got1, get_result(std::unexpected(page_error::missing)));
                EXPECT_EQ(*got2, get_result(std::unexpected(page_error::missing)));
                // Neither call keeps a hold; a never became resident, while b, if fetched, stays
                // resident with no hold.
                EXPECT_EQ(total_holds(f.cache), 0);
                EXPECT_EQ(f.cache.pool_of(0).resident.count(a), 0u);
                EXPECT_EQ(f.cache.pool_of(0).resident.count(b), second_fetches ? 1u : 0u);  // arrived, kept
            }
            // The loading entry for a is removed whether its load succeeded or not.
            EXPECT_TRUE(f.cache.pool_of(0).loading.empty());
        }
    }
}

TEST(KvCacheGet, AMissAmongSeveralReleasesEveryHoldAndKeepsWhatArrived) {
    cache_fixture f(16384, 1 << 20);
    // c is cached on the device; a is stored for both layers and b for neither, so b is the only
    // miss.
    const lines_t cached = cache_page(f, c);
    for (const digest& d : {a, c}) f.put_page(d, 0, random_page(f.shapes[0], 3));
    f.put_page(a, 1, random_page(f.shapes[1], 4));
    const digests_t wanted = {{a, b, c}, {a}};
    // One missing page fails the whole get.
    EXPECT_EQ(f.get(wanted), get_result(std::unexpected(page_error::missing)));

    // Every hold taken for the failed call is released, including the one on c's cached line.
    EXPECT_EQ(total_holds(f.cache), 0);
    // a's pages in both layers arrived and stay resident; b has no line, and c keeps its cached
    // line.
    EXPECT_TRUE(f.cache.pool_of(0).resident.contains(a));
    EXPECT_FALSE(f.cache.pool_of(0).resident.contains(b));
    EXPECT_EQ(f.cache.pool_of(0).resident.at(c), cached[0][0]);
    EXPECT_TRUE(f.cache.pool_of(1).resident.contains(a));
    for (std::uint64_t i = 0; i < 2; ++i) EXPECT_TRUE(f.cache.pool_of(i).loading.empty());

    // Once the store has it, a retry fetches only the page that was missing.
    f.put_page(b, 0, random_page(f.shapes[0], 5));
    const get_result retry = f.get(wanted);
    ASSERT_TRUE(retry.has_value());
    // a and c are now resident, so the retry's only fetch is for b.
    EXPECT_EQ(f.store.fetches.back(), std::vector<digest>{store_key(b, 0)});
    EXPECT_EQ(f.line(0, (*retry)[0][1]), page_bytes(f.store.pages.at(store_key(b, 0)), lb0));
}

TEST(KvCacheGet, ADigestListedTwiceIsFetchedOnceAndHeldPerListing) {
    cache_fixture f(16384, 1 << 20);
    const lines_t cached = cache_page(f, c);
    f.put_page(a, 0, random_page(f.shapes[0], 1));
    const std::uint64_t free_before = f.cache.free_counts()[0];
    // Layer 0 lists a and c twice each, layer 1 lists c twice; only a is not already resident.
    const get_result got = f.get({{a, c, a, c}, {c, c}});
    ASSERT_TRUE(got.has_value());
    // a is fetched once although it is listed twice.
    EXPECT_EQ(f.store.fetches, (std::vector<std::vector<digest>>{{store_key(a, 0)}}));
    const std::uint32_t line_a = (*got)[0][0];
    EXPECT_EQ(*got, (lines_t{{line_a, cached[0][0], line_a, cached[0][0]}, {cached[1][0], cached[1][0]}}));
    // Each listing adds one hold, so both a's new line and c's cached lines carry two.
    EXPECT_EQ(f.cache.record(0, line_a).holds, 2);
    EXPECT_EQ(f.cache.record(0, cached[0][0]).holds, 2);
    EXPECT_EQ(f.cache.record(1, cached[1][0]).holds, 2);
    EXPECT_EQ(f.cache.free_counts()[0], free_before - 1);  // only c's cached line left the list
    EXPECT_TRUE(f.cache.pool_of(0).loading.empty());

    // Each listing gives its hold back; then both pages are cached again.
    for (std::uint64_t i = 0; i < 2; ++i) f.cache.release(i, (*got)[i]);
    EXPECT_EQ(total_holds(f.cache), 0);
    EXPECT_EQ(f.cache.pool_of(0).resident.at(a), line_a);
    // Holds reach zero at the third and fourth listings of layer 0, so line_a joins the free list
    // before c's line.
    EXPECT_EQ(f.cache.free_lines(0), (std::vector<std::uint32_t>{line_a, cached[0][0]}));
}

TEST(KvCacheGet, AStoreAnswerOfTheWrongLengthMakesEveryAskedPageMissing) {
    // The store answers with 0, 1 or 3 pages where 2 were asked; any such length counts as a miss
    // for every asked page.
    for (const std::size_t length : {0u, 1u, 3u}) {
        SCOPED_TRACE(length);
        cache_fixture f(16384, 1 << 20);
        for (const digest& d : {a, b}) f.put_page(d, 0, random_page(f.shapes[0], 1));
        f.store.answer_length = length;
        EXPECT_EQ(f.get({{a, b}, {}}), get_result(std::unexpected(page_error::missing)));
        EXPECT_EQ(total_holds(f.cache), 0);
        // Nothing from a mis-sized answer is kept: no line becomes resident and no load stays
        // pending.
        EXPECT_TRUE(f.cache.pool_of(0).resident.empty());
        EXPECT_TRUE(f.cache.pool_of(0).loading.empty());
    }
}

TEST(KvCacheGet, AFetchedPageThatDoesNotFitItsLineIsMissingAndReported) {
    const page_shape shape = two_layer_shapes()[0];
    const page good = random_page(shape, 1);
    const at::Tensor narrow = good.k.narrow(3, 0, 4);
    const at::Tensor as_float = at::empty({1, 4, 2, 8}, at::TensorOptions().dtype(at::kFloat));
    const at::Tensor narrow_float = at::empty({1, 4, 2, 4}, at::TensorOptions().dtype(at::kFloat));
    // Right sizes and dtype but on the meta device, so only the device check can refuse it.
    const at::Tensor on_meta = at::empty({1, 4, 2, 8}, at::TensorOptions().dtype(at::kBFloat16).device(at::kMeta));
    const at::Tensor sparse = good.k.contiguous().to_sparse();
    const at::Tensor nested = at::_nested_tensor_from_tensor_list({good.k[0]});
    struct row {
        std::uint64_t layer;
        page p;
        std::string why;
    };
    const row rows[] = {
        {0, {narrow, narrow}, "its keys are [1, 4, 2, 4], the line's are [1, 4, 2, 8]"},
        {0, {as_float, as_float}, "its keys are torch.float32, the line's are torch.bfloat16"},
        {0, {good.k, as_float}, "its values are torch.float32, the line's are torch.bfloat16"},
        // A layer whose values are its keys copies only v, but checks k too.
        {1, {narrow, good.v.contiguous()}, "its keys are [1, 4, 2, 4], the line's are [1, 4, 2, 8]"},
        // Keys before values, sizes before dtype.
        {0, {narrow, as_float}, "its keys are [1, 4, 2, 4], the line's are [1, 4, 2, 8]"},
        {0, {good.k, narrow_float}, "its values are [1, 4, 2, 4], the line's are [1, 4, 2, 8]"},
        {0, {good.k, on_meta}, "its values are on meta, not on the CPU"},
        {0, {sparse, good.v}, "its keys are a Sparse tensor, not a strided one"},
        {0, {good.k, nested}, "its values are a nested tensor, not a strided one"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        cache_fixture f(16384, 1 << 20);
        f.put_page(a, r.layer, r.p);
        // Only the row's layer asks for a; the other layer's list is empty.
        digests_t wanted(2);
        wanted[r.layer] = {a};
        EXPECT_EQ(f.get(wanted), get_result(std::unexpected(page_error::missing)));
        // The store gets one refusal message naming the page's index in the fetch, its layer and
        // the first mismatch found.
        EXPECT_EQ(f.store.refusals, (std::vector<std::string>{
                                        format("fetched page 0 of 1 (KV layer {}) cannot go into its line: {}",
                                               r.layer, r.why)}));
        // A refused page leaves no hold, no resident entry and no pending load in its layer.
        EXPECT_EQ(total_holds(f.cache), 0);
        EXPECT_TRUE(f.cache.pool_of(r.layer).resident.empty());
        EXPECT_TRUE(f.cache.pool_of(r.layer).loading.empty());
    }
}

TEST(KvCacheGet, PagesThatFitArriveBesideOnesThatDoNot) {
    cache_fixture f(16384, 1 << 20);
    const page fits = random_page(f.shapes[0], 1);
    // Last dimension 16 against the line's 8; c's layer 1 page below is cut to 2 along dimension 1
    // instead of 4.
    const at::Tensor wide = at::empty({1, 4, 2, 16}, at::TensorOptions().dtype(at::kBFloat16));
    f.put_page(a, 0, {wide, wide});
    f.put_page(b, 0, fits);
    f.put_page(c, 1, {fits.k.narrow(1, 0, 2), fits.k.narrow(1, 0, 2)});
    // b fits but a and c do not, so the get as a whole reports missing.
    EXPECT_EQ(f.get({{a, b}, {c}}), get_result(std::unexpected(page_error::missing)));
    // One report for the fetch, naming the first page refused.
    EXPECT_EQ(f.store.refusals,
              (std::vector<std::string>{"fetched page 0 of 3 (KV layer 0) cannot go into its line: its keys are "
                                        "[1, 4, 2, 16], the line's are [1, 4, 2, 8]; 2 pages of this fetch were "
                                        "refused"}));
    // The holds taken for the fetch are all released, including b's.
    EXPECT_EQ(total_holds(f.cache), 0);
    // The page that fitted is cached: asking for it again needs no fetch.
    const get_result again = f.get({{b}, {}});
    ASSERT_TRUE(again.has_value());
    // Still the one earlier fetch: b was served from its resident line.
    EXPECT_EQ(f.store.fetches.size(), 1u);
    EXPECT_TRUE(same_bits(f.k_of(0, (*again)[0][0]), fits.k));
}

TEST(KvCacheGet, CheckPageRaisesForAPageOfTheWrongSizesOrDtype) {
    const page_shape shape = two_layer_shapes()[0];
    const page good = random_page(shape, 1);
    const at::Tensor narrow = good.k.narrow(3, 0, 4);
    const at::Tensor as_float = at::empty({1, 4, 2, 8}, at::TensorOptions().dtype(at::kFloat));
    const at::Tensor narrow_float = at::empty({1, 4, 2, 4}, at::TensorOptions().dtype(at::kFloat));
    // narrow_float differs in both sizes and dtype, and the message reports only the sizes, so
    // sizes are checked first.
    const std::pair<at::Tensor, std::string> rows[] = {
        {narrow, "kv_cache: page is [1, 4, 2, 4], line is 1 4 2 8"},
        {as_float, "kv_cache: page is torch.float32, line is torch.bfloat16"},
        {narrow_float, "kv_cache: page is [1, 4, 2, 4], line is 1 4 2 8"},
    };
    for (const auto& [bad, message] : rows) {
        SCOPED_TRACE(message);
        try {
            // check_page raises a c10::Error whose message states the page's mismatch against the
            // line's shape.
            kv_cache::check_page(shape, bad);
            ADD_FAILURE() << "no error";
        } catch (const c10::Error& e) {
            EXPECT_EQ(e.msg(), message);
        }
    }
    // A matching page passes; the contiguous copy of good's values is used as the page.
    EXPECT_NO_THROW(kv_cache::check_page(shape, good.v.contiguous()));
}

}  // namespace
}  // namespace vantorel
