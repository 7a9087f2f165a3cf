// Handing new pages to the store: one page per distinct digest and layer,
// every producer named, the lines findable from then on.
#include "page_moves.h"

#include <gtest/gtest.h>

#include <c10/util/Exception.h>

#include <latch>
#include <string>

namespace vantorel {
namespace {

using namespace testing;
using lines_t = kv_cache::lines_per_layer;

std::vector<std::pair<std::uint64_t, std::uint64_t>> owner_pairs(const std::vector<page_owner>& owners) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    for (const page_owner& o : owners) pairs.emplace_back(o.owner, o.page_index);
    return pairs;
}

// Three sequences (requests 10, 11, 12) filled pages a, b, a in the step.
struct three_sequences : cache_fixture {
    explicit three_sequences(std::uint64_t store_bytes) : cache_fixture(16384, store_bytes) {
        lines = *cache.allocate(3);
        for (std::uint64_t i = 0; i < 2; ++i)
            for (std::uint32_t j = 0; j < 3; ++j) fill_line(i, lines[i][j], static_cast<int>(10 * i + j));
        device::host::reset_observations();
    }
    std::expected<void, page_error> sync() { return run_on_loop(cache.sync(digests, owners, lines, stream)); }

    const std::vector<digest> digests = {named(1), named(2), named(1)};
    const std::vector<std::uint64_t> owners = {10, 11, 12};
    lines_t lines;
};

TEST(KvCacheSync, HandsEachPageOverOncePerLayerNamingEveryProducer) {
    for (const std::uint64_t store_bytes : {std::uint64_t{1} << 20, std::uint64_t{0}}) {
        SCOPED_TRACE(store_bytes);
        three_sequences f(store_bytes);
        const digest a = named(1), b = named(2);
        ASSERT_TRUE(f.sync().has_value());

        ASSERT_EQ(f.store.puts.size(), 1u);
        const auto& put = f.store.puts[0];
        EXPECT_EQ(put.keys, (std::vector<digest>{store_key(a, 0), store_key(b, 0), store_key(a, 1), store_key(b, 1)}));
        EXPECT_EQ(owner_pairs(put.owners),
                  (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{10, 0}, {11, 1}, {12, 0}, {10, 2}, {11, 3}, {12, 2}}));
        // The pages are the lines of the first sequence that filled each page.
        ASSERT_EQ(put.pages.size(), 4u);
        const kv_cache::layer_line from[] = {{0, f.lines[0][0]}, {0, f.lines[0][1]}, {1, f.lines[1][0]}, {1, f.lines[1][1]}};
        for (std::size_t p = 0; p < 4; ++p) {
            SCOPED_TRACE(p);
            const page& handed = put.pages[p];
            EXPECT_EQ(handed.k.sizes(), (std::vector<std::int64_t>{1, 4, 2, 8}));
            EXPECT_EQ(handed.k.scalar_type(), at::kBFloat16);
            EXPECT_EQ(handed.v.is_same(handed.k), from[p].layer == 1);
            EXPECT_EQ(page_bytes(handed, f.lb(from[p].layer)), f.line(from[p].layer, from[p].line));
            EXPECT_EQ(device::is_pinned(handed.k), store_bytes > 0);
        }

        // Findable on the device from now on; the second copy of a is not the one found.
        for (std::uint64_t i = 0; i < 2; ++i) {
            const auto& resident = f.cache.pool_of(i).resident;
            EXPECT_EQ(resident.size(), 2u);
            EXPECT_EQ(resident.at(a), f.lines[i][0]);
            EXPECT_EQ(resident.at(b), f.lines[i][1]);
            EXPECT_TRUE(f.cache.record(i, f.lines[i][0]).hashed);
            EXPECT_FALSE(f.cache.record(i, f.lines[i][2]).hashed);
        }

        // Pinned pages go in one segment copy; without a host pool, one copy per page.
        const auto counters = device::host::read_counters();
        const auto trace = device::host::launch_trace();
        if (store_bytes > 0) {
            ASSERT_EQ(trace.size(), 1u);
            EXPECT_EQ(trace[0].name, "copy_segments_kernel");
            EXPECT_EQ(trace[0].grid.x, 4u);
            EXPECT_EQ(counters.copies, 0u);
        } else {
            EXPECT_TRUE(trace.empty());
            EXPECT_EQ(counters.copies_by_kind[static_cast<int>(device::copy_kind::device_to_host)], 4u);
            EXPECT_EQ(counters.bytes_by_kind[static_cast<int>(device::copy_kind::device_to_host)], 2 * lb0 + 2 * lb1);
        }
    }
}

TEST(KvCacheSync, AnEmptyHandOverCallsNoPut) {
    cache_fixture f(16384, 1 << 20);
    const lines_t lines(2);
    EXPECT_TRUE(run_on_loop(f.cache.sync({}, {}, lines, f.stream)).has_value());
    EXPECT_TRUE(f.store.puts.empty());
    EXPECT_TRUE(device::host::launch_trace().empty());
    EXPECT_EQ(device::host::read_counters().callbacks_added, 0u);
}

TEST(KvCacheSync, PagesAreFindableWhileTheCopyWaitsOnTheStream) {
    three_sequences f(1 << 20);
    // Stream callbacks run on one thread: a callback of another stream that
    // waits at a latch keeps the hand-over's stream wait from completing.
    std::latch gate(1);
    ASSERT_EQ(device::add_callback(
                  device::default_stream(0), [](device::error, void* g) { static_cast<std::latch*>(g)->wait(); }, &gate),
              device::error::success);
    const std::vector<std::vector<digest>> wanted = {{named(1)}, {named(2)}};
    std::optional<std::expected<lines_t, page_error>> got;
    std::vector<task<void>> roots;
    roots.push_back([](three_sequences& f) -> task<void> {
        EXPECT_TRUE((co_await f.cache.sync(f.digests, f.owners, f.lines, f.stream)).has_value());
    }(f));
    roots.push_back([](three_sequences& f, const std::vector<std::vector<digest>>& wanted,
                       std::optional<std::expected<lines_t, page_error>>& got, std::latch& gate) -> task<void> {
        EXPECT_TRUE(f.store.puts.empty());  // the hand-over is still copying
        // The hand-over goes on in a later pass of the loop at the earliest:
        // the stream may drain now, and a get that wrongly waited for it
        // would fail instead of hanging.
        gate.count_down();
        got.emplace(co_await f.get_task(wanted));
    }(f, wanted, got, gate));
    run_all(std::move(roots));
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(**got, (lines_t{{f.lines[0][0]}, {f.lines[1][1]}}));
    EXPECT_TRUE(f.store.fetches.empty());
    EXPECT_EQ(f.store.puts.size(), 1u);
}

TEST(KvCacheSync, AFailingCopyLeavesTheHandOverNamingIt) {
    struct row {
        std::uint64_t store_bytes;
        const char* names;
    };
    // The segment kernel's launch check names the kernel; a failed copy
    // raises PyTorch's CUDA check naming the coroutine.
    for (const row r : {row{1 << 20, "copy_segments_kernel"}, row{0, "copy_to_host"}}) {
        SCOPED_TRACE(r.names);
        three_sequences f(r.store_bytes);
        device::host::inject_stream_error(f.stream, device::error::illegal_address);
        device::host::inject_stream_error(device::current_stream(), device::error::illegal_address);
        try {
            (void)f.sync();
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(r.names), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("an illegal memory access was encountered"), std::string::npos)
                << e.what();
        }
        device::host::clear_stream_error(f.stream);
        device::host::clear_stream_error(device::current_stream());
        (void)device::get_last_error();
        EXPECT_TRUE(f.store.puts.empty());
    }
}

}  // namespace
}  // namespace vantorel
