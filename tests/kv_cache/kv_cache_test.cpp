#include "kv_cache.h"

#include "device/host_control.h"
#include "format.h"
#include "device/tensor.h"

#include <gtest/gtest.h>

#include <ATen/ops/arange.h>
#include <c10/util/Exception.h>

#include <map>
#include <random>
#include <set>
#include <stdexcept>

namespace vantorel {
namespace {

using line_list = std::vector<std::uint32_t>;
constexpr std::uint32_t none = kv_cache::no_line;

page_shape shape(std::int64_t p, std::int64_t h, std::int64_t d, at::ScalarType dtype = at::kBFloat16,
                 bool k_eq_v = false) {
    return {.n_layers = 1, .page_size = p, .n_kv_heads = h, .head_dim = d, .dtype = dtype, .k_eq_v = k_eq_v};
}

// 64 KiB and 32 KiB lines in bfloat16.
const page_shape big = shape(16, 8, 128);
const page_shape half = shape(16, 4, 128);
// 64-byte lines: small caches for the line logic.
const page_shape tiny = shape(2, 1, 8);

constexpr std::uint64_t KiB = 1024;

digest dg(std::uint64_t n) { return digest{{n * 0x9E3779B97F4A7C15ull, n}}; }

kv_cache make(std::vector<page_shape> shapes, std::uint64_t bytes, std::uint64_t store_bytes = 0) {
    return kv_cache(shapes, bytes, store_bytes, device::torch_device(0), nullptr);
}

template <class F>
std::string invalid_argument_text(F&& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "no std::invalid_argument";
}

template <class F>
std::string torch_error_text(F&& f) {
    try {
        f();
    } catch (const c10::Error& e) {
        return e.msg();
    }
    return "no c10::Error";
}

// Everything an operation could change, for "nothing changed" checks.
struct snapshot {
    std::uint64_t grown;
    std::vector<std::vector<std::uint32_t>> free_lists;
    std::vector<std::vector<std::pair<std::int32_t, bool>>> records;
    std::vector<std::map<std::uint64_t, std::uint32_t>> resident;

    explicit snapshot(const kv_cache& c) : grown(c.grown()) {
        for (std::uint64_t t = 0; t < c.n_tables(); ++t) {
            free_lists.push_back(c.free_lines(t));
            auto& rs = records.emplace_back();
            for (const auto& r : c.table(t).records) rs.emplace_back(r.holds, r.hashed);
        }
        for (std::uint64_t l = 0; l < c.n_layers(); ++l) {
            auto& m = resident.emplace_back();
            for (const auto& [d, n] : c.pool_of(l).resident) m.emplace(d.words[1], n);
        }
    }
    friend bool operator==(const snapshot&, const snapshot&) = default;
};

// ---- construction ----

TEST(KvCacheConstruction, NeedsOneLineOfEveryLayerInLayerOrder) {
    struct row {
        std::vector<page_shape> shapes;
        std::uint64_t need;
    };
    const row rows[] = {
        {{big, half}, 96 * KiB},    // 64 KiB, then 32 KiB right behind it
        {{half, big}, 128 * KiB},   // 32 KiB, then aligned up to 64 KiB for the 64 KiB line
        {{half, half}, 64 * KiB},
        {{big}, 64 * KiB},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.need);
        EXPECT_EQ(invalid_argument_text([&] { make(r.shapes, r.need - 1); }),
                  format("a KV cache of {} bytes holds no line of every KV layer; a line of each takes {} bytes",
                         r.need - 1, r.need));
        kv_cache c = make(r.shapes, r.need);

        // Exact fit: one line of every layer, then nothing.
        auto first = c.allocate(1);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->size(), r.shapes.size());
        for (const line_list& l : *first) EXPECT_EQ(l.size(), 1u);
        EXPECT_EQ(c.grown(), r.need);
        const snapshot before(c);
        auto second = c.allocate(1);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), page_error::no_room);
        EXPECT_EQ(snapshot(c), before);
    }
}

TEST(KvCacheConstruction, RefusesShapesThePoolsCannotUse) {
    auto two_layers = big;
    two_layers.n_layers = 2;
    struct row {
        const char* what;
        std::vector<page_shape> shapes;
        std::uint64_t bytes;
        std::string message;
    };
    const row rows[] = {
        {"no layers", {}, 1 * KiB, "kv_cache: no KV layer"},
        {"n_layers", {half, two_layers}, 1024 * KiB, "kv_cache: a KV layer's page shape has n_layers 1"},
        {"dtypes", {big, shape(16, 8, 128, at::kHalf)}, 1024 * KiB, "kv_cache: the KV layers share a dtype"},
        // 4294967295 one-byte lines: one more than a line number can name.
        {"lines", {shape(1, 1, 1, at::kByte, true)}, 0xFFFFFFFFull,
         "kv_cache: too many lines in a pool of 4294967295 bytes"},
        {"lines of the second layer", {half, shape(1, 1, 1, at::kBFloat16)}, 4 * 0xFFFFFFFFull,
         "kv_cache: too many lines in a pool of 17179869180 bytes"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(torch_error_text([&] { make(r.shapes, r.bytes); }), r.message);
    }
    // The bound those refusals keep, for a caller to check first: the
    // smallest line, whichever layer has it.
    EXPECT_EQ(kv_cache::smallest_line(std::vector{big, half, tiny}), 64u);
    EXPECT_EQ(kv_cache::smallest_line(std::vector{half, big}), 32 * KiB);
    EXPECT_EQ(kv_cache::smallest_line(std::vector{shape(1, 1, 1, at::kByte, true)}), 1u);
    EXPECT_EQ(kv_cache::smallest_line(std::vector{big, shape(16, 0, 128)}), std::nullopt);
    EXPECT_EQ(kv_cache::smallest_line(std::vector<page_shape>{}), std::nullopt);
    // The size check comes first.
    EXPECT_EQ(invalid_argument_text([&] { make({big, shape(16, 8, 128, at::kHalf)}, 64 * KiB); }),
              "a KV cache of 65536 bytes holds no line of every KV layer; a line of each takes 131072 bytes");
}

TEST(KvCacheConstruction, RefusesAnEmptyLineBeforeDividingByIt) {
    struct row {
        page_shape s;
        std::string values;
    };
    auto no_layers = tiny;
    no_layers.n_layers = 0;
    const row rows[] = {
        {shape(0, 8, 128), "1, 0, 8 and 128"},
        {shape(16, 0, 128), "1, 16, 0 and 128"},
        {shape(16, 8, 0, at::kFloat), "1, 16, 8 and 0"},
        {shape(-16, -8, 128), "1, -16, -8 and 128"},
        {no_layers, "0, 2, 1 and 8"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.values);
        EXPECT_EQ(invalid_argument_text([&] { make({tiny, r.s}, 1024 * KiB); }),
                  "KV layer 1 has an empty line: its n_layers, page size, KV heads and head dimension "
                  "must be positive, not " + r.values);
    }
}

// A line whose size does not fit in 64 bits must not wrap around to a small
// size, or to 0 and a division by it.
TEST(KvCacheConstruction, RefusesALineTooLargeToCount) {
    struct row {
        page_shape s;
        std::string values;
    };
    const row rows[] = {
        {shape(std::int64_t{1} << 62, 1, 1, at::kHalf), "1, 4611686018427387904, 1 and 1"},  // exactly 2^64 bytes
        {shape(std::int64_t{1} << 40, 1 << 20, 1 << 10, at::kFloat), "1, 1099511627776, 1048576 and 1024"},
        {shape(std::int64_t{1} << 62, 1, 1, at::kFloat, true), "1, 4611686018427387904, 1 and 1"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.values);
        EXPECT_EQ(invalid_argument_text([&] { make({tiny, r.s}, 1024 * KiB); }),
                  "KV layer 1 has a line too large to count: its n_layers, page size, KV heads and head "
                  "dimension are " + r.values);
    }
    // The largest line that can be counted is only too large for the memory.
    EXPECT_EQ(invalid_argument_text([&] { make({shape(std::int64_t{1} << 61, 1, 1, at::kHalf, true)}, 1024 * KiB); }),
              "a KV cache of 1048576 bytes holds no line of every KV layer; a line of each takes "
              "4611686018427387904 bytes");
}

// Lines that can each be counted may still sum past 64 bits: the memory they
// need must not wrap around to a size the cache seems to hold.
TEST(KvCacheConstruction, TheMemoryForOneLineOfEachDoesNotWrap) {
    const page_shape huge = shape(std::int64_t{1} << 60, 1, 1, at::kFloat);  // 2^63 bytes
    struct row {
        std::vector<page_shape> shapes;
        std::string need;
    };
    const row rows[] = {
        {{huge, huge}, "18446744073709551616"},          // 2^64, 0 in 64 bits
        {{huge, huge, tiny}, "18446744073709551680"},    // 64 in 64 bits
        {{tiny, huge, huge}, "27670116110564327424"},    // 64, aligned up to 2^63, twice
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.need);
        EXPECT_EQ(invalid_argument_text([&] { make(r.shapes, 1024 * KiB); }),
                  "a KV cache of 1048576 bytes holds no line of every KV layer; a line of each takes " + r.need +
                      " bytes");
    }
}

TEST(KvCacheConstruction, ASizeOffTheElementSizeStillGivesWholeLines) {
    for (const std::uint64_t extra : {1u, 3u}) {
        SCOPED_TRACE(extra);
        kv_cache c = make({big, shape(16, 8, 128, at::kBFloat16, true)}, 2 * 64 * KiB + extra);
        EXPECT_EQ(c.memory().numel(), static_cast<std::int64_t>(2 * 64 * KiB + extra));
        EXPECT_EQ(c.pool_of(0).k_pool.sizes(), at::IntArrayRef({2, 16, 8, 128}));
        EXPECT_EQ(c.pool_of(1).k_pool.sizes(), at::IntArrayRef({4, 16, 8, 128}));
        c.pool_of(0).v_pool[1].fill_(1.0);  // the last element of the last line is in range
    }
    kv_cache f = make({shape(2, 1, 4, at::kFloat)}, 64 * 3 + 3);
    EXPECT_EQ(f.pool_of(0).k_pool.size(0), 3);
}

TEST(KvCacheConstruction, PoolsViewTheWholeMemoryInTheirOwnLayout) {
    const page_shape keys_only = shape(16, 8, 64, at::kBFloat16, true);  // 16 KiB
    kv_cache c = make({big, half, big, keys_only}, 256 * KiB);
    ASSERT_EQ(c.n_tables(), 3u);
    EXPECT_EQ(c.table(0).line_bytes, 64 * KiB);
    EXPECT_EQ(c.table(1).line_bytes, 32 * KiB);
    EXPECT_EQ(c.table(2).line_bytes, 16 * KiB);
    EXPECT_EQ(c.pool_of(0).table, 0u);
    EXPECT_EQ(c.pool_of(1).table, 1u);
    EXPECT_EQ(c.pool_of(2).table, 0u);  // equal line sizes share a table
    EXPECT_EQ(c.pool_of(3).table, 2u);
    EXPECT_EQ(c.memory().scalar_type(), at::kByte);
    EXPECT_TRUE(device::is_device_tensor(c.memory()));

    const auto& p1 = c.pool_of(1);
    EXPECT_EQ(p1.k_pool.sizes(), at::IntArrayRef({8, 16, 4, 128}));
    EXPECT_EQ(p1.k_pool.strides(), at::IntArrayRef({4 * 2 * 16 * 128, 128, 2 * 16 * 128, 1}));
    EXPECT_EQ(p1.k_pool.data_ptr(), c.memory().data_ptr());
    EXPECT_EQ(static_cast<char*>(p1.v_pool.data_ptr()) - static_cast<char*>(p1.k_pool.data_ptr()), 16 * 128 * 2);
    const auto& p3 = c.pool_of(3);
    EXPECT_EQ(p3.k_pool.sizes(), at::IntArrayRef({16, 16, 8, 64}));
    EXPECT_TRUE(p3.v_pool.is_same(p3.k_pool));

    // A key written through a pool lands where the line layout says, in the
    // shared memory: line 5 of the 32 KiB layer, token 3, head 2, channel 7.
    c.memory().zero_();
    p1.k_pool[5][3][2][7].fill_(1.5);
    p1.v_pool[5][3][2][7].fill_(-2.0);
    const at::Tensor as_bf16 = c.memory().view(at::kBFloat16);
    const std::int64_t line = 5 * 4 * 2 * 16 * 128;
    const std::int64_t head = 2 * 2 * 16 * 128;
    EXPECT_EQ(as_bf16[line + head + 3 * 128 + 7].item<float>(), 1.5f);
    EXPECT_EQ(as_bf16[line + head + 16 * 128 + 3 * 128 + 7].item<float>(), -2.0f);
    EXPECT_EQ(as_bf16.ne(0).sum().item<std::int64_t>(), 2);
    // The 64 KiB layers see the same bytes: line 2 of table 0 is bytes [128, 192) KiB.
    EXPECT_EQ(c.pool_of(0).k_pool[2].ne(0).sum().item<std::int64_t>() +
                  c.pool_of(0).v_pool[2].ne(0).sum().item<std::int64_t>(),
              2);
}

TEST(KvCacheConstruction, BuildsItsHostPoolForTheLargestLine) {
    kv_cache c = make({half, big}, 1024 * KiB, 15 * 64 * KiB + 100);
    EXPECT_EQ(c.host_pool().top_block(), 64 * KiB);
    EXPECT_EQ(c.host_pool().size(), 15 * 64 * KiB);
    kv_cache none_pinned = make({half, big}, 1024 * KiB, 0);
    EXPECT_EQ(none_pinned.host_pool().size(), 0u);

    device::host::fail_next_pinned_allocations(1);
    try {
        make({half, big}, 1024 * KiB, 2 * 64 * KiB);
        FAIL() << "no error";
    } catch (const c10::OutOfMemoryError& e) {
        EXPECT_EQ(e.msg(), "host_page_pool: cannot pin 131072 bytes: out of memory");
    }
}

TEST(KvCacheConstruction, HostBlocksOutliveTheCache) {
    auto c = std::make_unique<kv_cache>(std::vector{big}, 128 * KiB, 128 * KiB, device::torch_device(0), nullptr);
    const std::byte* base = c->host_pool().base();
    std::optional<at::Tensor> block = c->host_pool().allocate(1000, at::kFloat);
    ASSERT_TRUE(block);
    const at::Tensor pool_view = c->pool_of(0).k_pool;
    c.reset();
    block->fill_(3.0f);  // still ours
    EXPECT_TRUE(device::is_pinned(base));
    pool_view.fill_(1.0);  // the views keep the device memory alive too
    block.reset();
    EXPECT_FALSE(device::is_pinned(base));
}

// ---- lines ----

TEST(KvCacheLines, AllocateOfZeroGivesEmptyLists) {
    kv_cache c = make({tiny, tiny, big}, 1024 * KiB);
    auto r = c.allocate(0);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<line_list>{{}, {}, {}}));
    EXPECT_EQ(c.grown(), 0u);
}

TEST(KvCacheLines, CarvesLayersOfDifferentSizesFromOneOffset) {
    kv_cache c = make({half, big}, 256 * KiB);
    auto r = c.allocate(1);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<line_list>{{0}, {1}}));  // bytes [0, 32) and [64, 128) KiB
    EXPECT_EQ(c.grown(), 128 * KiB);
    // Line 0 of the 64 KiB table was skipped over: it exists but is never free.
    EXPECT_EQ(c.table_of(1).records.size(), 2u);
    c.release(1, (*r)[1]);
    EXPECT_EQ(c.free_lines(1), line_list({1}));
    r = c.allocate(1);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<line_list>{{4}, {1}}));  // 32 KiB line 4 = bytes [128, 160) KiB
    EXPECT_EQ(c.grown(), 160 * KiB);

    // From 160 KiB: 32 KiB lines go on at 160, 64 KiB lines start at 192.
    struct row {
        std::vector<std::uint64_t> need, free;
        bool fits;
    };
    const row rows[] = {
        {{0, 1}, {0, 0}, true},  {{2, 0}, {0, 0}, true},  {{3, 0}, {0, 0}, true},
        {{4, 0}, {0, 0}, false}, {{1, 1}, {0, 0}, true},  {{2, 1}, {0, 0}, false},
        {{2, 1}, {0, 1}, true},  {{0, 2}, {0, 0}, false}, {{0, 2}, {0, 1}, true},
        {{5, 0}, {2, 0}, true},  {{6, 0}, {2, 0}, false},
    };
    for (const row& x : rows) EXPECT_EQ(c.covers(x.need, x.free), x.fits) << x.need[0] << " " << x.need[1];

    r = c.allocate(1);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<line_list>{{5}, {3}}));
    EXPECT_EQ(c.grown(), 256 * KiB);
    EXPECT_FALSE(c.allocate(1));
}

// Once nobody holds a line, every line carved so far is free in its own
// table; drawing from that supply takes the steps of taking lines, so the
// memory that another size's lines occupy is not had again.
TEST(KvCacheLines, TheIdleSupplyHasEveryCarvedLineOfEachTable) {
    kv_cache c = make({half, big}, 256 * KiB);
    auto first = c.allocate(1);  // bytes [0, 32) and [64, 128) KiB
    auto second = c.allocate(1);  // 32 KiB line 4 = [128, 160), 64 KiB line 3 = [192, 256)
    ASSERT_TRUE(first && second);
    c.release(0, (*first)[0]);
    c.release(1, (*second)[1]);
    EXPECT_EQ(c.free_counts(), (std::vector<std::uint64_t>{1, 1}));
    kv_cache::line_supply supply = c.idle_supply();
    EXPECT_EQ(supply.free, (std::vector<std::uint64_t>{2, 2}));
    EXPECT_EQ(supply.grown, 256 * KiB);

    // Two lines of each size, and nothing more: the gap at [32, 64) is no line.
    std::vector<std::uint64_t> need{2, 2};
    EXPECT_TRUE(c.draw(supply, need));
    EXPECT_EQ(supply.free, (std::vector<std::uint64_t>{0, 0}));
    need = {1, 0};
    EXPECT_FALSE(c.draw(supply, need));

    // From a fresh cache the same memory holds more of one size.
    kv_cache fresh = make({half, big}, 256 * KiB);
    supply = fresh.idle_supply();
    EXPECT_EQ(supply.free, (std::vector<std::uint64_t>{0, 0}));
    need = {6, 0};
    EXPECT_TRUE(fresh.draw(supply, need));
    EXPECT_EQ(supply.grown, 192 * KiB);
    need = {0, 1};
    EXPECT_TRUE(fresh.draw(supply, need));
    EXPECT_FALSE(fresh.draw(supply, need));
    // Drawing changed nothing of the cache.
    EXPECT_EQ(fresh.grown(), 0u);
}

// New lines of a size start at a multiple of that size, also in the room
// that covers() counts: 250 KiB is not a whole number of 64 KiB lines.
TEST(KvCacheLines, CoversAlignsNewLinesToTheirSize) {
    kv_cache c = make({half, big}, 250 * KiB);
    ASSERT_TRUE(c.allocate(1));  // bytes [0, 32) and [64, 128) KiB
    struct row {
        std::vector<std::uint64_t> need;
        bool fits;
    };
    const row rows[] = {{{3, 0}, true}, {{4, 0}, false}, {{0, 1}, true}, {{0, 2}, false}, {{1, 1}, false}};
    for (const row& x : rows) EXPECT_EQ(c.covers(x.need, {0, 0}), x.fits) << x.need[0] << " " << x.need[1];

    const snapshot before(c);
    EXPECT_EQ(c.allocate(1).error(), page_error::no_room);  // 160 KiB aligns up to 192; 58 KiB left
    EXPECT_EQ(snapshot(c), before);
    std::vector<std::uint64_t> two{2, 0};
    EXPECT_TRUE(c.covers(two, c.free_counts()));
    EXPECT_EQ(c.take_free_line(0), 4u);
    EXPECT_EQ(c.take_free_line(0), 5u);
    EXPECT_EQ(c.grown(), 192 * KiB);
}

TEST(KvCacheLines, ReusesUnhashedThenOldestCachedThenNewMemory) {
    kv_cache c = make({tiny}, 64 * 10);
    auto r = c.allocate(5);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0], line_list({0, 1, 2, 3, 4}));
    c.assign_hash(0, 3, dg(3));
    c.assign_hash(0, 1, dg(1));
    c.release(0, std::vector<std::uint32_t>{3, 0, 1, 2});
    // Unhashed at the head, most recent first; cached behind, oldest first.
    EXPECT_EQ(c.free_lines(0), line_list({2, 0, 3, 1}));
    EXPECT_EQ(c.free_counts(), std::vector<std::uint64_t>{4});
    EXPECT_EQ(c.pool_of(0).resident.at(dg(3)), 3u);
    EXPECT_EQ(c.pool_of(0).resident.at(dg(1)), 1u);

    EXPECT_EQ(c.take_free_line(0), 2u);
    EXPECT_EQ(c.take_free_line(0), 0u);
    EXPECT_EQ(c.pool_of(0).resident.size(), 2u);
    EXPECT_EQ(c.take_free_line(0), 3u);  // the cached page is gone
    EXPECT_FALSE(c.pool_of(0).resident.contains(dg(3)));
    EXPECT_FALSE(c.record(0, 3).hashed);
    EXPECT_EQ(c.record(0, 3).holds, 1);
    EXPECT_EQ(c.pool_of(0).resident.at(dg(1)), 1u);
    EXPECT_EQ(c.take_free_line(0), 1u);
    EXPECT_TRUE(c.pool_of(0).resident.empty());
    EXPECT_EQ(c.grown(), 5 * 64u);
    EXPECT_EQ(c.take_free_line(0), 5u);  // only now new memory
    EXPECT_EQ(c.grown(), 6 * 64u);
}

TEST(KvCacheLines, ACachedPageIsFoundUntilItsLineIsReused) {
    kv_cache c = make({tiny}, 64 * 4);
    auto r = c.allocate(2);
    ASSERT_TRUE(r);
    c.assign_hash(0, 0, dg(7));
    c.assign_hash(0, 1, dg(7));  // same content: the map keeps the first line
    EXPECT_EQ(c.pool_of(0).resident.at(dg(7)), 0u);
    EXPECT_TRUE(c.record(0, 1).hashed);

    c.release(0, std::vector<std::uint32_t>{1});  // not its digest's entry: free, unhashed
    EXPECT_FALSE(c.record(0, 1).hashed);
    c.release(0, std::vector<std::uint32_t>{0});  // its digest's entry: cached
    EXPECT_TRUE(c.record(0, 0).hashed);
    EXPECT_EQ(c.free_lines(0), line_list({1, 0}));

    // Found by digest and held again: off the free list, still hashed.
    const std::uint32_t n = c.pool_of(0).resident.at(dg(7));
    c.hold(0, n);
    EXPECT_EQ(c.free_lines(0), line_list({1}));
    EXPECT_EQ(c.record(0, 0).holds, 1);
    c.release(0, std::vector<std::uint32_t>{0});
    EXPECT_EQ(c.free_lines(0), line_list({1, 0}));
    EXPECT_EQ(c.take_free_line(0), 1u);
    EXPECT_EQ(c.pool_of(0).resident.at(dg(7)), 0u);
    EXPECT_EQ(c.take_free_line(0), 0u);
    EXPECT_FALSE(c.pool_of(0).resident.contains(dg(7)));
}

// A held line given new content stops answering for its old digest.
TEST(KvCacheLines, RehashingALineDropsItsOldEntry) {
    kv_cache c = make({tiny}, 64 * 4);
    auto r = c.allocate(2);
    ASSERT_TRUE(r);
    c.assign_hash(0, 0, dg(1));
    c.assign_hash(0, 1, dg(1));
    c.assign_hash(0, 1, dg(2));  // line 1 was not dg(1)'s entry: that entry stays
    c.assign_hash(0, 0, dg(3));
    EXPECT_FALSE(c.pool_of(0).resident.contains(dg(1)));
    EXPECT_EQ(c.pool_of(0).resident.at(dg(2)), 1u);
    EXPECT_EQ(c.pool_of(0).resident.at(dg(3)), 0u);
    c.assign_hash(0, 0, dg(3));  // the same digest again changes nothing
    EXPECT_EQ(c.pool_of(0).resident.size(), 2u);
}

TEST(KvCacheLines, ALineCachedByOneLayerLeavesItWhenAnotherLayerTakesIt) {
    kv_cache c = make({tiny, tiny}, 64 * 4);
    auto r = c.allocate(1);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<line_list>{{0}, {1}}));
    c.assign_hash(0, 0, dg(1));
    c.assign_hash(1, 1, dg(1));  // the same page in layer 1 is another entry
    c.release(0, (*r)[0]);
    EXPECT_EQ(c.free_counts(), std::vector<std::uint64_t>{1});

    EXPECT_EQ(c.take_free_line(1), 0u);
    EXPECT_FALSE(c.pool_of(0).resident.contains(dg(1)));
    EXPECT_EQ(c.pool_of(1).resident.at(dg(1)), 1u);
    EXPECT_EQ(c.record(1, 0).owner_layer, 1u);
    EXPECT_FALSE(c.record(1, 0).hashed);
}

TEST(KvCacheLines, HoldUnlinksACachedLineFromAnywhereInTheList) {
    kv_cache c = make({tiny}, 64 * 8);
    auto r = c.allocate(4);
    ASSERT_TRUE(r);
    for (std::uint32_t n = 0; n < 4; ++n) c.assign_hash(0, n, dg(n));
    c.release(0, (*r)[0]);
    ASSERT_EQ(c.free_lines(0), line_list({0, 1, 2, 3}));

    auto check_links = [&] {
        const auto& t = c.table_of(0);
        const line_list list = c.free_lines(0);
        ASSERT_EQ(list.size(), t.n_free);
        EXPECT_EQ(t.free_head, list.empty() ? none : list.front());
        EXPECT_EQ(t.free_tail, list.empty() ? none : list.back());
        for (std::size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(t.records[list[i]].prev, i == 0 ? none : list[i - 1]);
            EXPECT_EQ(t.records[list[i]].next, i + 1 == list.size() ? none : list[i + 1]);
        }
    };
    c.hold(0, 2);  // middle
    EXPECT_EQ(c.free_lines(0), line_list({0, 1, 3}));
    check_links();
    c.hold(0, 0);  // head
    EXPECT_EQ(c.free_lines(0), line_list({1, 3}));
    check_links();
    c.hold(0, 3);  // tail
    EXPECT_EQ(c.free_lines(0), line_list({1}));
    check_links();
    c.hold(0, 1);  // the last one
    EXPECT_TRUE(c.free_lines(0).empty());
    check_links();
    c.hold(0, 1);  // already held: only the count moves
    EXPECT_EQ(c.record(0, 1).holds, 2);

    c.release(0, std::vector<std::uint32_t>{1, 2, 1});
    EXPECT_EQ(c.free_lines(0), line_list({2, 1}));
    check_links();
    EXPECT_EQ(c.record(0, 1).holds, 0);
}

TEST(KvCacheLines, NoRoomChangesNothing) {
    kv_cache c = make({tiny, half}, 128 * KiB);
    auto r = c.allocate(1);
    ASSERT_TRUE(r);
    c.assign_hash(0, (*r)[0][0], dg(1));
    c.release(0, (*r)[0]);
    // Layer 0 has room for two; layer 1 for one more after them.
    const snapshot before(c);
    EXPECT_EQ(c.allocate(2).error(), page_error::no_room);
    EXPECT_EQ(snapshot(c), before);
}

// Random operations on three layers of two line sizes; after each, the
// tables must keep every invariant, carved lines must never overlap, and
// allocate must succeed exactly when the lines could be found by hand.
TEST(KvCacheLines, RandomOperationsKeepTheInvariants) {
    const page_shape small = shape(2, 1, 4, at::kFloat);   // 64 bytes
    const page_shape large = shape(2, 2, 8, at::kFloat);   // 256 bytes
    kv_cache c = make({small, large, small}, 64 * 43 + 9);  // not a whole number of either line
    std::mt19937 rng(7);
    std::vector<std::vector<std::uint32_t>> held(3);  // one entry per hold
    std::set<std::pair<std::uint64_t, std::uint64_t>> carved;  // byte ranges
    std::vector<std::set<std::uint32_t>> seen(c.n_tables());

    auto note_carved = [&](std::uint64_t layer, std::uint32_t n) {
        const std::uint64_t t = c.pool_of(layer).table;
        if (!seen[t].insert(n).second) return;
        const std::uint64_t lb = c.table(t).line_bytes;
        const std::pair<std::uint64_t, std::uint64_t> range{n * lb, (n + 1) * lb};
        EXPECT_LE(range.second, static_cast<std::uint64_t>(c.memory().numel()));
        for (const auto& [a, b] : carved) EXPECT_TRUE(range.second <= a || b <= range.first);
        carved.insert(range);
    };
    auto check = [&] {
        for (std::uint64_t t = 0; t < c.n_tables(); ++t) {
            const auto& table = c.table(t);
            const line_list list = c.free_lines(t);
            ASSERT_EQ(list.size(), table.n_free);
            bool cached = false;
            for (std::uint32_t n : list) {
                EXPECT_TRUE(seen[t].contains(n));
                EXPECT_EQ(table.records[n].holds, 0);
                if (table.records[n].hashed) cached = true;
                else EXPECT_FALSE(cached) << "an unhashed line behind a cached one";
            }
            std::size_t zero = 0;
            for (std::uint32_t n : seen[t]) zero += table.records[n].holds == 0;
            EXPECT_EQ(zero, list.size());
            // Numbers skipped while carving are never free and never held.
            for (std::uint32_t n = 0; n < table.records.size(); ++n)
                if (!seen[t].contains(n)) {
                    EXPECT_EQ(table.records[n].holds, 0);
                    EXPECT_EQ(table.records[n].prev, none);
                    EXPECT_EQ(table.records[n].next, none);
                }
        }
        for (std::uint64_t l = 0; l < c.n_layers(); ++l)
            for (const auto& [d, n] : c.pool_of(l).resident) {
                EXPECT_TRUE(c.record(l, n).hashed);
                EXPECT_EQ(c.record(l, n).digest, d);
                EXPECT_EQ(c.record(l, n).owner_layer, l);
            }
    };

    for (int step = 0; step < 3000; ++step) {
        const unsigned op = rng() % 10;
        if (op < 3) {
            const std::uint64_t n = rng() % 4;
            // By hand: free lines first, then new memory at the aligned offset.
            std::vector<std::uint64_t> free = c.free_counts();
            std::uint64_t g = c.grown();
            bool fits = true;
            for (std::uint64_t l = 0; l < 3 && fits; ++l) {
                const std::uint64_t t = c.pool_of(l).table;
                const std::uint64_t lb = c.table(t).line_bytes;
                for (std::uint64_t j = 0; j < n; ++j) {
                    if (free[t] > 0) {
                        --free[t];
                        continue;
                    }
                    g = (g + lb - 1) / lb * lb + lb;
                    if (g > static_cast<std::uint64_t>(c.memory().numel())) fits = false;
                }
            }
            const snapshot before(c);
            auto r = c.allocate(n);
            ASSERT_EQ(r.has_value(), fits) << step;
            if (!r) {
                EXPECT_EQ(snapshot(c), before);
                continue;
            }
            for (std::uint64_t l = 0; l < 3; ++l)
                for (std::uint32_t line : (*r)[l]) {
                    note_carved(l, line);
                    EXPECT_EQ(c.record(l, line).holds, 1);
                    EXPECT_FALSE(c.record(l, line).hashed);
                    held[l].push_back(line);
                }
        } else if (op < 6) {
            const std::uint64_t l = rng() % 3;
            if (held[l].empty()) continue;
            const std::size_t i = rng() % held[l].size();
            const std::uint32_t line = held[l][i];
            held[l].erase(held[l].begin() + static_cast<std::ptrdiff_t>(i));
            c.release(l, std::vector<std::uint32_t>{line});
        } else if (op < 8) {
            const std::uint64_t l = rng() % 3;
            if (held[l].empty()) continue;
            const std::uint32_t line = held[l][rng() % held[l].size()];
            if (!c.record(l, line).hashed) c.assign_hash(l, line, dg(rng() % 12));
        } else {
            // Find a page by digest and hold it, as a fetch that finds it resident.
            const std::uint64_t l = rng() % 3;
            const auto& resident = c.pool_of(l).resident;
            auto it = resident.find(dg(rng() % 12));
            if (it == resident.end()) continue;
            c.hold(l, it->second);
            held[l].push_back(it->second);
        }
        check();
        if (HasFailure()) FAIL() << "at step " << step;
    }
}

}  // namespace
}  // namespace vantorel
