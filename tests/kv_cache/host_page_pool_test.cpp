#include "host_page_pool.h"

#include "allocation_faults.h"

#include "device/device.h"
#include "device/host_control.h"
#include "device/tensor.h"

#include <gtest/gtest.h>

#include <c10/util/Exception.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vantorel {
namespace {

using blocks = std::vector<std::vector<std::uint64_t>>;

std::uint64_t offset_of(const host_page_pool& pool, const at::Tensor& t) {
    return static_cast<std::uint64_t>(static_cast<const std::byte*>(t.data_ptr()) - pool.base());
}

TEST(HostPagePool, SizesFollowTheLargestLine) {
    struct row {
        std::uint64_t line_bytes, store_bytes, top, k, size;
    };
    const row rows[] = {
        {65536, 15 * 65536 + 32768, 65536, 4, 15 * 65536},  // fifteen and a half top blocks
        {100, 3 * 4096 + 1, 4096, 0, 3 * 4096},             // small lines still get 4096-byte blocks
        {65537, 3 * 131072, 131072, 5, 3 * 131072},         // rounded up to a power of two
        {16384, 16384, 16384, 2, 16384},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.line_bytes);
        host_page_pool pool(r.store_bytes, r.line_bytes);
        EXPECT_EQ(pool.top_block(), r.top);
        EXPECT_EQ(pool.top_order(), r.k);
        EXPECT_EQ(pool.size(), r.size);
        ASSERT_NE(pool.base(), nullptr);
        EXPECT_TRUE(device::is_pinned(pool.base()));
        ASSERT_TRUE(pool.region().defined());
        EXPECT_EQ(pool.region().numel(), static_cast<std::int64_t>(r.size));
        EXPECT_EQ(pool.region().data_ptr(), static_cast<void*>(pool.base()));
        EXPECT_TRUE(device::is_pinned(pool.region()));

        const blocks free = pool.free_blocks();
        ASSERT_EQ(free.size(), r.k + 1);
        std::vector<std::uint64_t> tops;
        for (std::uint64_t o = 0; o < r.size; o += r.top) tops.push_back(o);
        EXPECT_EQ(free.back(), tops);
        for (std::size_t k = 0; k < r.k; ++k) EXPECT_TRUE(free[k].empty());
    }
}

TEST(HostPagePool, SplitsABlockAndMergesItBack) {
    host_page_pool pool(16384, 16384);  // one free block of order 2
    {
        std::optional<at::Tensor> t = pool.allocate(4096, at::kByte);
        ASSERT_TRUE(t);
        EXPECT_EQ(offset_of(pool, *t), 0u);
        EXPECT_EQ(pool.free_blocks(), (blocks{{4096}, {8192}, {}}));
    }
    EXPECT_EQ(pool.free_blocks(), (blocks{{}, {}, {0}}));
}

TEST(HostPagePool, MergesOnlyWithFreeBuddies) {
    host_page_pool pool(16384, 16384);
    std::optional<at::Tensor> a = pool.allocate(1024, at::kFloat);  // 4096 bytes
    std::optional<at::Tensor> b = pool.allocate(2048, at::kBFloat16);
    std::optional<at::Tensor> c = pool.allocate(8192, at::kByte);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(offset_of(pool, *a), 0u);
    EXPECT_EQ(offset_of(pool, *b), 4096u);
    EXPECT_EQ(offset_of(pool, *c), 8192u);
    EXPECT_EQ(pool.free_blocks(), (blocks{{}, {}, {}}));
    EXPECT_FALSE(pool.allocate(1, at::kByte));

    b.reset();  // its buddy a is held: no merge
    EXPECT_EQ(pool.free_blocks(), (blocks{{4096}, {}, {}}));
    c.reset();  // its buddy (0, order 1) is split: no merge
    EXPECT_EQ(pool.free_blocks(), (blocks{{4096}, {8192}, {}}));
    a.reset();  // merges twice
    EXPECT_EQ(pool.free_blocks(), (blocks{{}, {}, {0}}));
}

// An allocation that throws while a block is being carved (the block's
// lease, or a split half's entry in its free set) leaves every block free.
TEST(HostPagePool, AFailedAllocationLosesNoBlock) {
    struct row {
        const char* what;
        std::int64_t bytes;
        int failing;  // which allocation of the call fails
    };
    const row rows[] = {
        {"the lease of a whole block", 16384, 1},
        {"the lease of a split block", 4096, 1},
        {"the first split half", 4096, 2},
        {"the second split half", 4096, 3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        host_page_pool pool(16384, 16384);  // one free block of order 2
        const blocks initial = pool.free_blocks();
        testing::fail_allocation_in(r.failing);
        EXPECT_THROW((void)pool.allocate(r.bytes, at::kByte), std::bad_alloc);
        testing::fail_allocation_in(0);
        EXPECT_EQ(pool.free_blocks(), initial);
        EXPECT_TRUE(pool.allocate(16384, at::kByte));
    }
}

TEST(HostPagePool, RoundsRequestsUpToABlock) {
    host_page_pool pool(16384, 16384);
    {
        std::optional<at::Tensor> t = pool.allocate(4097, at::kByte);
        ASSERT_TRUE(t);
        EXPECT_EQ(pool.free_blocks(), (blocks{{}, {8192}, {}}));
    }
    {
        std::optional<at::Tensor> t = pool.allocate(0, at::kFloat);  // still one smallest block
        ASSERT_TRUE(t);
        EXPECT_EQ(t->numel(), 0);
        EXPECT_EQ(pool.free_blocks(), (blocks{{4096}, {8192}, {}}));
    }
    EXPECT_EQ(pool.free_blocks(), (blocks{{}, {}, {0}}));
}

TEST(HostPagePool, RequestsAboveTheTopBlockGetNothing) {
    host_page_pool pool(4 * 16384, 16384);
    EXPECT_FALSE(pool.allocate(16385, at::kByte));
    EXPECT_FALSE(pool.allocate(4097, at::kFloat));  // 16388 bytes
    EXPECT_FALSE(pool.allocate(std::int64_t{1} << 62, at::kFloat));  // no overflow into a small size
    EXPECT_FALSE(pool.allocate(-1, at::kByte));
    EXPECT_TRUE(pool.allocate(4096, at::kFloat));  // exactly the top block
    EXPECT_EQ(pool.free_blocks().back().size(), 4u);
}

TEST(HostPagePool, CarvedTensorsArePinnedDisjointAndAligned) {
    host_page_pool pool(8 * 16384, 16384);
    std::vector<at::Tensor> held;
    const std::int64_t sizes[] = {4096, 1000, 16384, 8192, 5000, 4096, 9000, 12000};
    for (std::int64_t n : sizes) {
        std::optional<at::Tensor> t = pool.allocate(n, at::kByte);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->sizes(), at::IntArrayRef({n}));
        EXPECT_EQ(t->scalar_type(), at::kByte);
        EXPECT_TRUE(t->is_contiguous());
        EXPECT_TRUE(device::is_pinned(*t));
        const std::uint64_t block = std::bit_ceil(std::max<std::uint64_t>(n, 4096));
        EXPECT_EQ(offset_of(pool, *t) % block, 0u) << n;
        EXPECT_LE(offset_of(pool, *t) + n, pool.size());
        held.push_back(*t);
    }
    // Every block keeps its own content: fill each, then check each.
    for (std::size_t i = 0; i < held.size(); ++i) held[i].fill_(static_cast<int>(i + 1));
    for (std::size_t i = 0; i < held.size(); ++i)
        EXPECT_TRUE(held[i].eq(static_cast<int>(i + 1)).all().item<bool>()) << i;

    // Typed blocks: element counts are what was asked, in the asked dtype.
    std::optional<at::Tensor> f = pool.allocate(3, at::kFloat);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->scalar_type(), at::kFloat);
    EXPECT_EQ(f->numel(), 3);
}

TEST(HostPagePool, AStoreBelowTheTopBlockPinsNothing) {
    // An armed pinning failure would make any pinning attempt throw.
    device::host::fail_next_pinned_allocations(1);
    {
        host_page_pool pool(65535, 65536);
        EXPECT_EQ(pool.size(), 0u);
        EXPECT_EQ(pool.base(), nullptr);
        EXPECT_FALSE(pool.region().defined());
        EXPECT_FALSE(pool.allocate(1, at::kByte));
        EXPECT_FALSE(pool.allocate(0, at::kByte));
        host_page_pool empty(0, 4096);
        EXPECT_FALSE(empty.allocate(1, at::kByte));
    }
    // The armed failure is still there: nothing above tried to pin.
    EXPECT_THROW(host_page_pool(65536, 65536), c10::OutOfMemoryError);
}

TEST(HostPagePool, APinFailureRaisesOutOfMemory) {
    device::host::fail_next_pinned_allocations(1);
    try {
        host_page_pool pool(3 * 65536 + 100, 65536);
        FAIL() << "no error";
    } catch (const c10::OutOfMemoryError& e) {
        EXPECT_EQ(e.msg(), "host_page_pool: cannot pin 196608 bytes: out of memory");
    }
    // The failure is not left behind as the thread's last error.
    EXPECT_EQ(device::get_last_error(), device::error::success);
    host_page_pool pool(65536, 65536);  // the next one pins
    EXPECT_EQ(pool.size(), 65536u);
}

TEST(HostPagePool, TheRegionOutlivesThePoolWhileABlockLives) {
    auto pool = std::make_unique<host_page_pool>(2 * 16384, 16384);
    const std::byte* base = pool->base();
    std::optional<at::Tensor> t = pool->allocate(100, at::kFloat);
    ASSERT_TRUE(t);
    t->fill_(7.0f);
    pool.reset();
    EXPECT_TRUE(device::is_pinned(base));
    EXPECT_TRUE(t->eq(7.0f).all().item<bool>());

    std::thread([block = std::move(*t)]() mutable { block = at::Tensor(); }).join();
    t.reset();
    EXPECT_FALSE(device::is_pinned(base));
}

// Collects the warnings given on the thread that installs it.
struct recorded_warnings : c10::WarningHandler {
    std::vector<std::string> messages;
    void process(const c10::Warning& w) override { messages.push_back(w.msg()); }
};

// The last owner of the region may go on any thread, the engine thread too:
// a failed cudaFreeHost must not stay its last error for the next launch
// check to blame on a kernel.
TEST(HostPagePool, AFailedFreeIsClearedAndGivenOnceAsAWarning) {
    auto pool = std::make_unique<host_page_pool>(16384, 16384);
    const std::byte* base = pool->base();
    std::optional<at::Tensor> block = pool->allocate(16, at::kFloat);
    ASSERT_TRUE(block);
    pool.reset();
    device::host::fail_next_pinned_free(device::error::invalid_value);
    std::thread([&] {
        recorded_warnings warnings;
        const c10::WarningUtils::WarningHandlerGuard on_this_thread(&warnings);
        block.reset();
        EXPECT_EQ(device::get_last_error(), device::error::success);
        EXPECT_EQ(warnings.messages,
                  std::vector<std::string>{"cannot free the host page pool's pinned region: invalid argument"});
    }).join();
    EXPECT_FALSE(device::is_pinned(base));
}

TEST(HostPagePool, TheRegionTensorKeepsTheMemoryPinned) {
    auto pool = std::make_unique<host_page_pool>(16384, 16384);
    const std::byte* base = pool->base();
    at::Tensor region = pool->region();
    pool.reset();
    EXPECT_TRUE(device::is_pinned(base));
    region = at::Tensor();
    EXPECT_FALSE(device::is_pinned(base));
}

// Threads allocate blocks of random sizes, write a pattern into them and hand
// many of them to other threads, which check the pattern and drop them. Two
// blocks handed out over the same bytes would break a pattern; a lost or
// doubled return would leave the free sets changed.
TEST(HostPagePool, ConcurrentAllocateAndReturnEndWhereTheyBegan) {
    host_page_pool pool(16 * 65536, 65536);
    const blocks initial = pool.free_blocks();

    struct item {
        at::Tensor block;
        std::uint8_t pattern;
    };
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<item> handed;
    std::atomic<int> producers_left{4};
    std::atomic<int> failures{0};

    auto check = [&](const item& it) {
        const auto* p = static_cast<const std::uint8_t*>(it.block.data_ptr());
        for (std::int64_t i = 0; i < it.block.numel(); ++i)
            if (p[i] != it.pattern) {
                ++failures;
                return;
            }
    };

    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w) {
        threads.emplace_back([&, w] {
            std::mt19937 rng(w);
            std::vector<item> mine;
            for (int i = 0; i < 3000; ++i) {
                const auto n = static_cast<std::int64_t>(rng() % 65536 + 1);
                std::optional<at::Tensor> t = pool.allocate(n, at::kByte);
                if (t) {
                    const auto pattern = static_cast<std::uint8_t>(rng());
                    std::memset(t->data_ptr(), pattern, static_cast<std::size_t>(n));
                    item it{std::move(*t), pattern};
                    if (rng() % 2) {
                        std::lock_guard lock(mutex);
                        handed.push_back(std::move(it));
                        ready.notify_one();
                    } else {
                        mine.push_back(std::move(it));
                    }
                }
                if (mine.size() > 6 || (!mine.empty() && rng() % 3 == 0)) {
                    const std::size_t j = rng() % mine.size();
                    check(mine[j]);
                    mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(j));
                }
            }
            for (const item& it : mine) check(it);
            mine.clear();
            {
                std::lock_guard lock(mutex);
                --producers_left;
            }
            ready.notify_all();
        });
    }
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&] {
            for (;;) {
                std::unique_lock lock(mutex);
                ready.wait(lock, [&] { return !handed.empty() || producers_left == 0; });
                if (handed.empty()) return;
                item it = std::move(handed.front());
                handed.pop_front();
                lock.unlock();
                check(it);
            }
        });
    }
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(pool.free_blocks(), initial);
}

}  // namespace
}  // namespace vantorel
