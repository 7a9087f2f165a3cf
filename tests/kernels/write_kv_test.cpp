// write_kv_cuda: where each new row lands in strided pools, what stays
// untouched, and every argument check in order.
#include "kernels/paged_attention.h"

#include "kernel_checks.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vantorel {
namespace {

using testing::expect_message;
using testing::expect_no_launch;
using testing::launches_of;

// Options for the int32 tables, lengths and offsets.
const at::TensorOptions i32 = at::dtype(at::kInt);

// Pools over one buffer laid out as the cache lays out its lines: per line
// and KV head a [page_size, head_dim] block of keys, then one of values, and
// a spare line in front so no pool starts at the buffer's start.
struct pools {
    at::Tensor buffer;
    at::Tensor k, v;

    pools(std::int64_t num_pages, std::int64_t page_size, std::int64_t n_kv_heads, std::int64_t head_dim,
          at::ScalarType type, bool k_eq_v = false) {
        // block is one head's keys for one page: page_size * head_dim elements.
        const std::int64_t block = page_size * head_dim;
        // Keys, then values, within each head; when the pools are the same tensor, only one block
        // is laid out.
        const std::int64_t head = (k_eq_v ? 1 : 2) * block;
        const std::int64_t line = n_kv_heads * head;
        buffer = at::randn({(num_pages + 1) * line}, at::kDouble).to(type);
        const std::vector<std::int64_t> sizes{num_pages, page_size, n_kv_heads, head_dim};
        const std::vector<std::int64_t> strides{line, head_dim, head, 1};
        // The storage offset of one line skips the spare line in front.
        k = buffer.as_strided(sizes, strides, line);
        v = k_eq_v ? k : buffer.as_strided(sizes, strides, line + block);
    }

    // The same views over a copy of the buffer.
    pools copy() const {
        // The copied struct still shares the tensors of *this, so the buffer is cloned and both
        // views are rebuilt over the clone with the same sizes, strides and offsets.
        pools c = *this;
        c.buffer = buffer.clone();
        c.k = c.buffer.as_strided(k.sizes(), k.strides(), k.storage_offset());
        c.v = c.buffer.as_strided(v.sizes(), v.strides(), v.storage_offset());
        return c;
    }
};

// The buffer's bits, so that -0.0 and NaN payloads count too.
at::Tensor bits(const at::Tensor& buffer) {
    // Viewing as a same-width integer type makes at::equal compare bit patterns, so -0.0 differs
    // from 0.0 and a NaN matches itself.
    switch (buffer.element_size()) {
        case 2: return buffer.view(at::kShort);
        case 4: return buffer.view(at::kInt);
        default: return buffer.view(at::kLong);
    }
}

// Where the definition puts each row: row t of sequence s (by cu_seqlens_q)
// at view position seqlens_k[s] - (cu[s + 1] - t); without cu_seqlens_q row
// t is sequence t's last slot.
pools expected_after(const pools& before, const at::Tensor& k_new, const at::Tensor& v_new,
                     const at::Tensor& page_tables, const std::optional<at::Tensor>& cu_seqlens_q,
                     const at::Tensor& seqlens_k) {
    pools after = before.copy();
    const std::int64_t page_size = before.k.size(1);
    const std::int64_t rows = k_new.size(0);
    for (std::int64_t t = 0; t < rows; ++t) {
        std::int64_t s = t, p = 0;
        if (!cu_seqlens_q) {
            // Without cu_seqlens_q each row t is its own sequence's decode token, written to slot
            // seqlens_k[t] - 1.
            p = seqlens_k[t].item<std::int64_t>() - 1;
        } else {
            s = 0;
            while (cu_seqlens_q->index({s + 1}).item<std::int64_t>() <= t) ++s;
            // With cu {0,3,3,5} and seqlens_k {10,2,7}, row 0 is sequence 0 at 10 - 3 = 7, and row
            // 3 is sequence 2 at 7 - (5 - 3) = 5.
            p = seqlens_k[s].item<std::int64_t>() - (cu_seqlens_q->index({s + 1}).item<std::int64_t>() - t);
        }
        // The table entry for page p / page_size names the physical page, and p % page_size is the
        // slot within it.
        const std::int64_t page = page_tables[s][p / page_size].item<std::int64_t>();
        after.k[page][p % page_size].copy_(k_new[t]);
        // v is written after k, so when the pools are one tensor, the value row is what remains.
        after.v[page][p % page_size].copy_(v_new[t]);
    }
    return after;
}

struct write_case {
    const char* what;
    at::ScalarType type;
    std::int64_t page_size, n_kv_heads, head_dim, num_pages;
    std::vector<int> tables;  // num_seqs rows of max_pages
    std::int64_t max_pages;
    std::optional<std::vector<int>> cu_seqlens_q;
    std::vector<int> seqlens_k;
};

void run_case(const write_case& c, bool k_eq_v = false, bool strided_rows = false) {
    SCOPED_TRACE(c.what);
    const pools before(c.num_pages, c.page_size, c.n_kv_heads, c.head_dim, c.type, k_eq_v);
    const pools target = before.copy();
    // Without cu_seqlens_q there is one row per sequence.
    const std::int64_t rows = c.cu_seqlens_q ? c.cu_seqlens_q->back() : static_cast<std::int64_t>(c.seqlens_k.size());
    at::Tensor k_new = at::randn({rows, c.n_kv_heads, c.head_dim}, at::kDouble).to(c.type);
    at::Tensor v_new = at::randn({rows, c.n_kv_heads, c.head_dim}, at::kDouble).to(c.type);
    if (strided_rows) {
        // Rows read from transposed storage.
        k_new = k_new.transpose(1, 2).contiguous().transpose(1, 2);
        v_new = v_new.permute({2, 0, 1}).contiguous().permute({1, 2, 0});
        ASSERT_FALSE(k_new.is_contiguous());
        ASSERT_FALSE(v_new.is_contiguous());
    }
    // The flat list becomes num_seqs rows of max_pages entries.
    const at::Tensor tables = at::tensor(c.tables, i32).view({-1, c.max_pages});
    const std::optional<at::Tensor> cu =
        c.cu_seqlens_q ? std::optional(at::tensor(*c.cu_seqlens_q, i32)) : std::nullopt;
    const at::Tensor lens = at::tensor(c.seqlens_k, i32);

    const auto launches = launches_of([&] { write_kv_cuda(target.k, target.v, k_new, v_new, tables, cu, lens); });
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].name, "write_kv_kernel");
    // One block per new row.
    EXPECT_EQ(launches[0].grid, (device::extent{static_cast<unsigned>(rows), 1, 1}));
    // Threads per block are the row's n_kv_heads * head_dim elements, capped at 256.
    EXPECT_EQ(launches[0].block.x, std::min<std::int64_t>(c.n_kv_heads * c.head_dim, 256));
    EXPECT_EQ(launches[0].shared_bytes, 0u);

    const pools expected = expected_after(before, k_new, v_new, tables, cu, lens);
    // The whole buffer is compared, spare line and unwritten pages included, so any stray store
    // shows.
    EXPECT_TRUE(at::equal(bits(target.buffer), bits(expected.buffer)));
}

TEST(WriteKv, ADecodeRowLandsInItsSequencesLastSlot) {
    // seqlens_k = [5]: slot 4 of page page_tables[0][0].
    run_case({"decode", at::kHalf, 16, 2, 64, 4, {2, 0}, 2, std::nullopt, {5}});
    // Three sequences, the last one's slot in its second page.
    run_case({"decode, three sequences", at::kBFloat16, 16, 1, 128, 6, {3, 1, 0, 5, 4, 2}, 2, std::nullopt,
              {1, 16, 17}});
}

TEST(WriteKv, PrefillRowsLandAtTheirViewPositions) {
    // Rows 0-2 at positions 7-9 of sequence 0, rows 3-4 at 5-6 of sequence 2.
    run_case({"three sequences, one without rows", at::kHalf, 16, 2, 64, 6, {4, 1, 0, 2, 3, 5}, 2,
              std::vector{0, 3, 3, 5}, {10, 2, 7}});
    // One sequence: no search; the rows cross from its first page to its second.
    run_case({"one sequence across pages", at::kBFloat16, 16, 4, 64, 3, {2, 0}, 2, std::vector{0, 8}, {20}});
    // Leading sequences without rows.
    run_case({"leading empty sequences", at::kFloat, 32, 2, 32, 4, {0, 1, 2, 3, 3, 2}, 2, std::vector{0, 0, 0, 3},
              {4, 0, 40}});
}

TEST(WriteKv, EveryElementTypeAndPageSize) {
    for (const at::ScalarType type : {at::kDouble, at::kFloat, at::kHalf, at::kBFloat16})
        for (const std::int64_t page : {16, 32})
            run_case({"types", type, page, 2, 64, 5, {4, 3, 2, 1, 0, 4}, 3, std::vector{0, 2, 7}, {static_cast<int>(page) + 3, 40}});
}

TEST(WriteKv, WideRowsStrideOverTheBlock) {
    // 4 x 128 elements per row with 256 threads: each thread stores two.
    run_case({"512 elements a row", at::kHalf, 16, 4, 128, 3, {1, 2}, 2, std::vector{0, 5}, {21}});
    // A row of 32 elements takes a 32-thread block.
    run_case({"32 elements a row", at::kFloat, 16, 1, 32, 2, {1}, 1, std::nullopt, {9}});
}

TEST(WriteKv, KeysThatAreTheirValues) {
    // The pools are one tensor: each slot ends up with the value row.
    run_case({"k_pool is v_pool", at::kHalf, 16, 2, 64, 4, {3, 1}, 2, std::vector{0, 4}, {18}}, /*k_eq_v=*/true);
}

TEST(WriteKv, NonContiguousNewRowsAreReadThroughCopies) {
    run_case({"strided rows", at::kBFloat16, 32, 2, 64, 3, {2, 0, 1}, 3, std::vector{0, 6}, {70}}, false, true);
}

TEST(WriteKv, NoNewTokensLaunchNothing) {
    // Even for an element type and a page size that nothing is compiled for.
    for (const auto& [type, page] : {std::pair{at::kInt, 16}, {at::kHalf, 8}, {at::kHalf, 16}}) {
        const at::Tensor pool = at::zeros({2, page, 1, 8}, type);
        const at::Tensor rows = at::zeros({0, 1, 8}, type);
        expect_no_launch([&] {
            write_kv_cuda(pool, pool, rows, rows, at::zeros({0, 2}, i32), std::nullopt, at::zeros({0}, i32));
        });
        expect_no_launch([&] {
            write_kv_cuda(pool, pool, rows, rows, at::zeros({2, 2}, i32), at::tensor({0, 0, 0}, i32),
                          at::tensor({3, 4}, i32));
        });
    }
}

TEST(WriteKv, RowsOutsideTheirTablesAreSkipped) {
    // Callers never pass these; the kernel leaves the pools alone rather than
    // reading past a table row or writing before a pool.
    const pools before(3, 16, 1, 32, at::kHalf);
    const pools target = before.copy();
    const at::Tensor rows = at::randn({3, 1, 32}, at::kDouble).to(at::kHalf);
    // Position -1 (an empty view), position 32 (past two pages), a page of -1.
    write_kv_cuda(target.k, target.v, rows, rows, at::tensor({0, 1, 2, 0, -1, 0}, i32).view({3, 2}), std::nullopt,
                  at::tensor({0, 33, 1}, i32));
    // The three rows map to position -1, position 32 against a table of 2 pages of 16 (index 2),
    // and a page entry of -1; the buffer must stay bit for bit as it was.
    EXPECT_TRUE(at::equal(bits(target.buffer), bits(before.buffer)));
}

TEST(WriteKv, RowsWithoutElementsLaunchNothing) {
    // No KV heads: nothing to store, and an empty block would leave a launch
    // error for some later check to report.
    const at::Tensor pool = at::zeros({2, 16, 0, 64}, at::kHalf);
    const at::Tensor rows = at::zeros({1, 0, 64}, at::kHalf);
    expect_no_launch(
        [&] { write_kv_cuda(pool, pool, rows, rows, at::zeros({1, 2}, i32), std::nullopt, at::tensor({3}, i32)); });
    // The page size is still checked.
    const at::Tensor small = at::zeros({2, 8, 0, 64}, at::kHalf);
    expect_message([&] { write_kv_cuda(small, small, rows, rows, at::zeros({1, 2}, i32), std::nullopt,
                                       at::tensor({3}, i32)); },
                   "write_kv: unsupported page_size 8 (compiled for 16 and 32)");
}

// A valid prefill call: 3 sequences with 3, 0 and 2 new rows.
struct call {
    at::Tensor k_pool, v_pool, k_new, v_new, page_tables;
    std::optional<at::Tensor> cu_seqlens_q;
    at::Tensor seqlens_k;

    // Six pages, 2 heads and head_dim 64, with rows 0-2 for sequence 0 and rows 3-4 for sequence
    // 2; seqlens_k puts all of them within their tables.
    static call valid(at::ScalarType type = at::kHalf, std::int64_t page_size = 16) {
        const pools p(6, page_size, 2, 64, type);
        return {p.k,
                p.v,
                at::zeros({5, 2, 64}, type),
                at::zeros({5, 2, 64}, type),
                at::tensor({4, 1, 0, 2, 3, 5}, i32).view({3, 2}),
                at::tensor({0, 3, 3, 5}, i32),
                at::tensor({10, 2, 7}, i32)};
    }
    void run() const { write_kv_cuda(k_pool, v_pool, k_new, v_new, page_tables, cu_seqlens_q, seqlens_k); }
};

TEST(WriteKv, EachCheckHasItsMessageInOrder) {
    const at::TensorOptions elsewhere = at::device(at::kMeta);
    const std::string devices = "write_kv: all inputs must be CUDA tensors";
    const std::string dtypes = "write_kv: k_pool, v_pool, k_new, v_new must share a dtype";
    const std::string rows = "write_kv: k_new, v_new must be [num_new_tokens, n_kv_heads, head_dim] of the pool's heads";
    const std::string tables = "write_kv: page_tables must be int32 [num_seqs, max_pages]";
    const std::string lengths = "write_kv: seqlens_k must be int32 [num_seqs]";
    const std::string cu = "write_kv: cu_seqlens_q must be int32 [num_seqs + 1]";
    const struct {
        const char* what;
        std::function<void(call&)> change;
        std::string message;
    } cases[] = {
        {"k_pool elsewhere", [&](call& c) { c.k_pool = at::empty({6, 16, 2, 64}, elsewhere.dtype(at::kHalf)); },
         devices},
        {"v_pool elsewhere", [&](call& c) { c.v_pool = at::empty({6, 16, 2, 64}, elsewhere.dtype(at::kHalf)); },
         devices},
        {"k_new elsewhere", [&](call& c) { c.k_new = at::empty({5, 2, 64}, elsewhere.dtype(at::kHalf)); }, devices},
        {"v_new elsewhere", [&](call& c) { c.v_new = at::empty({5, 2, 64}, elsewhere.dtype(at::kHalf)); }, devices},
        {"page_tables elsewhere", [&](call& c) { c.page_tables = at::empty({3, 2}, elsewhere.dtype(at::kInt)); },
         devices},
        {"seqlens_k elsewhere", [&](call& c) { c.seqlens_k = at::empty({3}, elsewhere.dtype(at::kInt)); }, devices},
        {"cu_seqlens_q elsewhere", [&](call& c) { c.cu_seqlens_q = at::empty({4}, elsewhere.dtype(at::kInt)); },
         devices},
        {"v_pool of another dtype", [](call& c) { c.v_pool = c.v_pool.to(at::kBFloat16); }, dtypes},
        {"k_new of another dtype", [](call& c) { c.k_new = c.k_new.to(at::kFloat); }, dtypes},
        {"v_new of another dtype", [](call& c) { c.v_new = c.v_new.to(at::kFloat); }, dtypes},
        {"a dtype and the pools both wrong",
         [](call& c) {
             // Both the dtype check and the pool-stride check fail here, and the dtype message
             // must win.
             c.v_new = c.v_new.to(at::kFloat);
             c.v_pool = c.v_pool.contiguous();
         },
         dtypes},
        {"pools of other strides", [](call& c) { c.v_pool = c.v_pool.contiguous(); },
         "write_kv: k_pool and v_pool must be 4-D [num_pages, page_size, n_kv_heads, head_dim] of one shape and "
         "stride"},
        {"head_dim not packed",
         [](call& c) { c.k_pool = c.v_pool = at::zeros({6, 16, 2, 64, 2}, at::kHalf).select(4, 0); },
         "write_kv: a pool's head_dim must be contiguous"},
        {"a pool 2 bytes early",
         [](call& c) {
             // One half element is 2 bytes, which shifts every start off a multiple of 16 bytes.
             c.v_pool = c.v_pool.as_strided(c.v_pool.sizes(), c.v_pool.strides(), c.v_pool.storage_offset() - 1);
         },
         "write_kv: pool pages, tokens and heads must start at multiples of 16 bytes"},
        {"k_new 2-D", [](call& c) { c.k_new = c.k_new.view({5, 128}); }, rows},
        {"v_new of other sizes", [](call& c) { c.v_new = at::zeros({4, 2, 64}, at::kHalf); }, rows},
        {"k_new of 3 heads",
         [](call& c) { c.k_new = c.v_new = at::zeros({5, 3, 64}, at::kHalf); }, rows},
        {"k_new of head_dim 32",
         [](call& c) { c.k_new = c.v_new = at::zeros({5, 2, 32}, at::kHalf); }, rows},
        {"page_tables int64", [](call& c) { c.page_tables = c.page_tables.to(at::kLong); }, tables},
        {"page_tables 1-D", [](call& c) { c.page_tables = c.page_tables.flatten(); }, tables},
        {"seqlens_k int64", [](call& c) { c.seqlens_k = c.seqlens_k.to(at::kLong); }, lengths},
        {"seqlens_k of 2", [](call& c) { c.seqlens_k = at::tensor({1, 2}, i32); }, lengths},
        {"seqlens_k 2-D", [](call& c) { c.seqlens_k = c.seqlens_k.view({3, 1}); }, lengths},
        {"cu_seqlens_q of num_seqs elements", [](call& c) { c.cu_seqlens_q = at::tensor({0, 3, 5}, i32); }, cu},
        {"cu_seqlens_q int64", [](call& c) { c.cu_seqlens_q = c.cu_seqlens_q->to(at::kLong); }, cu},
        {"cu_seqlens_q 2-D", [](call& c) { c.cu_seqlens_q = c.cu_seqlens_q->view({2, 2}); }, cu},
        {"two rows for one sequence without cu_seqlens_q",
         [](call& c) {
             c.cu_seqlens_q.reset();
             // Two rows with one sequence and no cu_seqlens_q breaks the one-row-per-sequence
             // rule.
             c.page_tables = c.page_tables.narrow(0, 0, 1);
             c.seqlens_k = at::tensor({10}, i32);
             c.k_new = c.v_new = at::zeros({2, 2, 64}, at::kHalf);
         },
         "write_kv: one new token per sequence without cu_seqlens_q"},
        {"a page size that is not compiled",
         [](call& c) { c = call::valid(at::kHalf, 8); },
         "write_kv: unsupported page_size 8 (compiled for 16 and 32)"},
    };
    for (const auto& rc : cases) {
        SCOPED_TRACE(rc.what);
        // Each case starts from a fresh valid call, so a change never leaks into the next case.
        call c = call::valid();
        rc.change(c);
        // Every failed check must raise before any launch.
        expect_no_launch([&] { expect_message([&] { c.run(); }, rc.message); });
    }
}

TEST(WriteKv, OfTwoBrokenChecksTheEarlierSpeaks) {
    // Each case breaks two neighbouring checks at once; one broken check per
    // call could not tell their order apart.
    const struct {
        const char* what;
        std::function<void(call&)> change;
        std::string message;
    } cases[] = {
        {"devices, then dtypes",
         [](call& c) {
             c.seqlens_k = at::empty({3}, at::TensorOptions(at::kInt).device(at::kMeta));
             c.v_new = c.v_new.to(at::kFloat);
         },
         "write_kv: all inputs must be CUDA tensors"},
        {"the pools, then the rows",
         [](call& c) {
             c.v_pool = c.v_pool.contiguous();
             c.k_new = c.k_new.view({5, 128});
         },
         "write_kv: k_pool and v_pool must be 4-D [num_pages, page_size, n_kv_heads, head_dim] of one shape and "
         "stride"},
        {"the rows, then page_tables",
         [](call& c) {
             c.k_new = c.k_new.view({5, 128});
             c.page_tables = c.page_tables.to(at::kLong);
         },
         "write_kv: k_new, v_new must be [num_new_tokens, n_kv_heads, head_dim] of the pool's heads"},
        {"page_tables, then seqlens_k",
         [](call& c) {
             c.page_tables = c.page_tables.to(at::kLong);
             c.seqlens_k = c.seqlens_k.to(at::kLong);
         },
         "write_kv: page_tables must be int32 [num_seqs, max_pages]"},
        {"seqlens_k, then cu_seqlens_q",
         [](call& c) {
             c.seqlens_k = c.seqlens_k.to(at::kLong);
             c.cu_seqlens_q = c.cu_seqlens_q->to(at::kLong);
         },
         "write_kv: seqlens_k must be int32 [num_seqs]"},
        {"seqlens_k, then one token per sequence",
         [](call& c) {
             c.seqlens_k = c.seqlens_k.to(at::kLong);
             c.cu_seqlens_q.reset();
         },
         "write_kv: seqlens_k must be int32 [num_seqs]"},
        {"cu_seqlens_q, even without new tokens",
         [](call& c) {
             // Even with zero rows, the cu_seqlens_q shape is still checked.
             c.k_new = c.v_new = at::zeros({0, 2, 64}, at::kHalf);
             c.cu_seqlens_q = at::tensor({0, 0, 0}, i32);
         },
         "write_kv: cu_seqlens_q must be int32 [num_seqs + 1]"},
    };
    for (const auto& rc : cases) {
        SCOPED_TRACE(rc.what);
        call c = call::valid();
        rc.change(c);
        expect_no_launch([&] { expect_message([&] { c.run(); }, rc.message); });
    }
}

TEST(WriteKv, AnUnsupportedElementTypeIsRaisedAfterTheShapeChecks) {
    // Int32 pools pass every shape check, and the dispatch then raises before any launch.
    call c = call::valid(at::kInt);
    expect_no_launch([&] {
        expect_message<c10::NotImplementedError>([&] { c.run(); }, "\"write_kv\" not implemented for torch.int32");
    });
    // ... and after the page-size check only when the type passed.
    c = call::valid(at::kInt, 8);
    // With int32 and page 8 together, the type error is raised, not the page-size one.
    expect_message<c10::NotImplementedError>([&] { c.run(); }, "\"write_kv\" not implemented for torch.int32");
    // A cu_seqlens_q of 2 elements for 3 sequences is reported before the type, so the shape
    // checks come first.
    c.cu_seqlens_q = at::tensor({0, 5}, i32);
    expect_message([&] { c.run(); }, "write_kv: cu_seqlens_q must be int32 [num_seqs + 1]");
}

}  // namespace
}  // namespace vantorel
