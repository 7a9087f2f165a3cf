// Copying fetched pages into lines: straight from the page's own memory when
// it already has a line's layout in the pinned pool, through a staging line
// otherwise.
#include "page_moves.h"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

using namespace testing;
using lines_t = kv_cache::lines_per_layer;

at::Tensor random_tensor(int seed) {
    at::Tensor t = at::empty({1, 4, 2, 8}, at::TensorOptions().dtype(at::kBFloat16));
    fill_random(t, seed);
    return t;
}

constexpr int h2d = static_cast<int>(device::copy_kind::host_to_device);

TEST(KvCacheCopyIn, APageInThePoolsLayoutGoesStraightAndOthersAreStaged) {
    // One pool block, which the page in the pool's layout takes: a staging
    // line could only be ordinary memory, copied on its own.
    cache_fixture f(16384, 4096);
    std::vector<std::uint8_t> bytes;
    {
        std::optional<at::Tensor> block = f.cache.host_pool().allocate(lb0 / 2, at::kBFloat16);
        ASSERT_TRUE(block);
        fill_random(*block, 1);
        const page in_pool = line_views(*block, f.shapes[0], 1);
        bytes = page_bytes(in_pool, lb0);
        f.put_page(a, 0, in_pool);
        // The same page as separate contiguous key and value tensors.
        f.put_page(b, 0, {in_pool.k.contiguous(), in_pool.v.contiguous()});
        f.put_page(c, 0, {in_pool.k.contiguous(), in_pool.v.contiguous()});
    }
    ASSERT_FALSE(f.cache.host_pool().allocate(1, at::kByte));

    device::host::reset_observations();
    const auto direct = f.get({{a}, {}});
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(f.line(0, (*direct)[0][0]), bytes);
    ASSERT_EQ(device::host::launch_trace().size(), 1u);
    EXPECT_EQ(device::host::launch_trace()[0].grid.x, 1u);
    EXPECT_EQ(device::host::read_counters().copies, 0u);

    device::host::reset_observations();
    const auto staged = f.get({{b}, {}});
    ASSERT_TRUE(staged.has_value());
    EXPECT_EQ(f.line(0, (*staged)[0][0]), bytes);
    EXPECT_TRUE(device::host::launch_trace().empty());
    EXPECT_EQ(device::host::read_counters().copies_by_kind[h2d], 1u);
    EXPECT_EQ(device::host::read_counters().bytes_by_kind[h2d], lb0);

    // With the block back in the pool, staging takes it for the copy and
    // gives it back afterwards.
    f.store.pages.erase(store_key(a, 0));
    const auto free_blocks = f.cache.host_pool().free_blocks();
    device::host::reset_observations();
    const auto staged_in_pool = f.get({{c}, {}});
    ASSERT_TRUE(staged_in_pool.has_value());
    EXPECT_EQ(f.line(0, (*staged_in_pool)[0][0]), bytes);
    EXPECT_EQ(device::host::launch_trace().size(), 1u);
    EXPECT_EQ(device::host::read_counters().copies, 0u);
    EXPECT_EQ(f.cache.host_pool().free_blocks(), free_blocks);
}

// Keys and values each in a line's layout, but in two pool blocks: the line
// is copied whole from one place only when the values follow the keys
// exactly as in a line, so this page must be staged.
TEST(KvCacheCopyIn, KeysAndValuesFromTwoPoolBlocksArriveWhole) {
    cache_fixture f(16384, 1 << 20);
    std::optional<at::Tensor> keys = f.cache.host_pool().allocate(lb0 / 2, at::kBFloat16);
    std::optional<at::Tensor> values = f.cache.host_pool().allocate(lb0 / 2, at::kBFloat16);
    ASSERT_TRUE(keys && values);
    fill_random(*keys, 1);
    fill_random(*values, 2);
    const page p{line_views(*keys, f.shapes[0], 1).k, line_views(*values, f.shapes[0], 1).v};
    ASSERT_EQ(p.k.strides(), p.v.strides());
    f.put_page(a, 0, p);

    const auto got = f.get({{a}, {}});
    ASSERT_TRUE(got.has_value());
    const std::uint32_t line = (*got)[0][0];
    EXPECT_TRUE(same_bits(f.k_of(0, line), p.k));
    EXPECT_TRUE(same_bits(f.cache.pool_of(0).v_pool.select(0, line).unsqueeze(0), p.v));
}

TEST(KvCacheCopyIn, HandedOverPagesComeBackWithoutAHostCopy) {
    // One line per layer and two pool blocks.
    cache_fixture f(384, 8192);
    const lines_t lines = *f.cache.allocate(1);
    f.fill_line(0, lines[0][0], 1);
    f.fill_line(1, lines[1][0], 2);
    const std::vector<std::uint8_t> bytes0 = f.line(0, lines[0][0]), bytes1 = f.line(1, lines[1][0]);
    const std::vector<digest> digests = {a};
    const std::vector<std::uint64_t> owners = {7};
    ASSERT_TRUE(run_on_loop(f.cache.sync(digests, owners, lines, f.stream)).has_value());
    for (std::uint64_t i = 0; i < 2; ++i) f.cache.release(i, lines[i]);

    // Another sequence takes the lines and overwrites them: a is gone from the device.
    const lines_t reused = *f.cache.allocate(1);
    ASSERT_EQ(reused, lines);
    f.cache.memory().zero_();
    for (std::uint64_t i = 0; i < 2; ++i) f.cache.release(i, reused[i]);
    ASSERT_TRUE(f.cache.pool_of(0).resident.empty());

    device::host::reset_observations();
    const auto got = f.get({{a}, {a}});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(f.store.fetches.size(), 1u);
    EXPECT_EQ(f.line(0, (*got)[0][0]), bytes0);
    EXPECT_EQ(f.line(1, (*got)[1][0]), bytes1);
    ASSERT_EQ(device::host::launch_trace().size(), 1u);
    EXPECT_EQ(device::host::launch_trace()[0].grid.x, 2u);
    EXPECT_EQ(device::host::read_counters().copies, 0u);
}

TEST(KvCacheCopyIn, ALayerWhoseValuesAreItsKeysCopiesTheValuesOnly) {
    cache_fixture f(16384, 0);
    const at::Tensor k = random_tensor(1), v = random_tensor(2);
    f.put_page(a, 1, {k, v});
    const auto got = f.get({{}, {a}});
    ASSERT_TRUE(got.has_value());
    const std::uint32_t line = (*got)[1][0];
    EXPECT_TRUE(same_bits(f.k_of(1, line), v));
    EXPECT_FALSE(same_bits(f.k_of(1, line), k));
    EXPECT_EQ(device::host::read_counters().copies_by_kind[h2d], 1u);
    EXPECT_EQ(device::host::read_counters().bytes_by_kind[h2d], lb1);
}

TEST(KvCacheCopyIn, APageInAnyLayoutArrivesIdentical) {
    // Keys and values as one [1, P, H, 2D] tensor cut in two, and as
    // transposed storage: neither is a line's layout.
    const at::Tensor kv = random_tensor(3).repeat({1, 1, 1, 2});
    fill_random(kv, 4);
    const at::Tensor transposed = random_tensor(5).transpose(1, 2).contiguous().transpose(1, 2);
    const page pages[] = {{kv.narrow(3, 0, 8), kv.narrow(3, 8, 8)}, {transposed, random_tensor(6)}};
    for (const std::uint64_t store_bytes : {std::uint64_t{1} << 20, std::uint64_t{0}}) {
        for (const page& p : pages) {
            cache_fixture f(16384, store_bytes);
            f.put_page(a, 0, p);
            const auto got = f.get({{a}, {}});
            ASSERT_TRUE(got.has_value());
            const std::uint32_t line = (*got)[0][0];
            EXPECT_TRUE(same_bits(f.k_of(0, line), p.k));
            EXPECT_TRUE(same_bits(f.cache.pool_of(0).v_pool.select(0, line).unsqueeze(0), p.v));
        }
    }
}

}  // namespace
}  // namespace vantorel
