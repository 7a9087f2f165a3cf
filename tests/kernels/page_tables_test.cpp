// gather_page_tables_cuda: the padded, layer-major step table and its checks.
#include "kernels/page_tables.h"

#include "kernel_checks.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <vector>

namespace vantorel {
namespace {

using testing::expect_message;
using testing::expect_no_launch;

// Sequence s's table: entry (l, c) = 1000 * s + 100 * l + c, with -1
// (0xFFFFFFFF) in its last column, which must pass bit for bit.
at::Tensor sequence_table(std::int64_t s, std::int64_t n_layers, std::int64_t width) {
    at::Tensor t = at::empty({n_layers, width}, at::kInt);
    for (std::int64_t l = 0; l < n_layers; ++l)
        for (std::int64_t c = 0; c < width; ++c) t[l][c] = c == width - 1 ? -1 : 1000 * s + 100 * l + c;
    return t;
}

// From the definition: element (l, s, c) = tables[s][l][c] for c < width, else 0.
at::Tensor expected_step_table(const std::vector<at::Tensor>& tables, std::int64_t n_layers, std::int64_t capacity) {
    at::Tensor out = at::zeros({n_layers, static_cast<std::int64_t>(tables.size()), capacity}, at::kInt);
    for (std::size_t s = 0; s < tables.size(); ++s) {
        const std::int64_t w = std::min(tables[s].size(1), capacity);
        out.select(1, static_cast<std::int64_t>(s)).narrow(1, 0, w).copy_(tables[s].narrow(1, 0, w));
    }
    return out;
}

TEST(PageTables, PadsToTheCapacity) {
    const std::vector<at::Tensor> tables{sequence_table(0, 2, 3), sequence_table(1, 2, 5)};
    const at::Tensor out = gather_page_tables_cuda(tables, 2, 5);
    ASSERT_EQ(out.scalar_type(), at::kInt);
    ASSERT_EQ(out.sizes(), (at::IntArrayRef{2, 2, 5}));
    // Written out once by hand: layer-major, the first table's rows end in two zeros.
    const at::Tensor expected = at::tensor({0, 1, -1, 0, 0,              //
                                            1000, 1001, 1002, 1003, -1,  //
                                            100, 101, -1, 0, 0,          //
                                            1100, 1101, 1102, 1103, -1},
                                           at::kInt)
                                    .view({2, 2, 5});
    EXPECT_TRUE(at::equal(out, expected)) << out;
}

TEST(PageTables, CutsWiderTablesAtTheCapacity) {
    const std::vector<at::Tensor> tables{sequence_table(0, 2, 3), sequence_table(1, 2, 5)};
    EXPECT_TRUE(at::equal(gather_page_tables_cuda(tables, 2, 4), expected_step_table(tables, 2, 4)));
}

TEST(PageTables, ManySequencesAndWideRows) {
    // More columns than threads per block, and empty tables among the others.
    std::vector<at::Tensor> tables;
    for (std::int64_t s = 0; s < 7; ++s) tables.push_back(sequence_table(s, 3, (s * 97) % 301));
    const auto launches = testing::launches_of([&] {
        EXPECT_TRUE(at::equal(gather_page_tables_cuda(tables, 3, 250), expected_step_table(tables, 3, 250)));
    });
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].name, "gather_page_tables_kernel");
    EXPECT_EQ(launches[0].grid, (device::extent{21}));
    EXPECT_EQ(launches[0].block, (device::extent{128}));
}

TEST(PageTables, AnEmptyResultLaunchesNothing) {
    const std::vector<at::Tensor> tables{sequence_table(0, 2, 3), sequence_table(1, 2, 5)};
    expect_no_launch([&] { EXPECT_EQ(gather_page_tables_cuda(tables, 2, 0).sizes(), (at::IntArrayRef{2, 2, 0})); });
    const std::vector<at::Tensor> layerless{at::empty({0, 4}, at::kInt)};
    expect_no_launch([&] { EXPECT_EQ(gather_page_tables_cuda(layerless, 0, 4).sizes(), (at::IntArrayRef{0, 1, 4})); });
}

TEST(PageTables, MalformedTablesGiveTheMessage) {
    const std::string malformed =
        "gather_page_tables: each table must be a contiguous int32 [n_layers, capacity] tensor on one device";
    const at::Tensor good = sequence_table(0, 2, 3);
    const at::Tensor bad[] = {
        at::empty({2, 3}, at::TensorOptions().dtype(at::kInt).device(at::kMeta)),  // another device
        good.to(at::kLong),
        sequence_table(0, 3, 2).t(),  // [2, 3] but transposed
        sequence_table(0, 3, 3),      // first size differs
        good.flatten(),
        good.unsqueeze(0),
    };
    for (const at::Tensor& b : bad) {
        const std::vector<at::Tensor> tables{good, b};
        expect_no_launch([&] { expect_message([&] { gather_page_tables_cuda(tables, 2, 5); }, malformed); });
    }
    // The first table sets the device, and must be a device tensor itself.
    const std::vector<at::Tensor> elsewhere{bad[0], bad[0]};
    expect_message([&] { gather_page_tables_cuda(elsewhere, 2, 5); }, malformed);
    expect_message([] { gather_page_tables_cuda({}, 2, 5); }, "gather_page_tables: no tables");
}

// Over the addresses and widths already on the device, into a given tensor:
// every element is written, the padding too.
TEST(PageTables, GathersIntoAGivenTensor) {
    const std::vector<at::Tensor> tables{sequence_table(0, 2, 3), sequence_table(1, 2, 6)};
    std::vector<std::int64_t> addresses;
    for (const at::Tensor& t : tables) addresses.push_back(reinterpret_cast<std::intptr_t>(t.const_data_ptr()));
    const at::Tensor a = at::tensor(addresses, at::kLong);
    const at::Tensor w = at::tensor({3, 6}, at::kInt);
    at::Tensor out = at::full({2, 2, 5}, -7, at::kInt);
    gather_page_tables_cuda(a, w, 2, 5, out);
    EXPECT_TRUE(at::equal(out, expected_step_table(tables, 2, 5)));

    const std::string malformed =
        "gather_page_tables: out must be a contiguous int32 [n_layers, tables, capacity] tensor on their device";
    const at::Tensor bad[] = {
        at::empty({2, 2, 5}, at::TensorOptions().dtype(at::kInt).device(at::kMeta)),
        at::empty({2, 2, 5}, at::kLong),
        at::empty({2, 2, 4}, at::kInt),
        at::empty({2, 3, 5}, at::kInt),
        at::empty({3, 2, 5}, at::kInt),
        at::empty({2, 5, 2}, at::kInt).transpose(1, 2),
        at::empty({20}, at::kInt),
    };
    for (const at::Tensor& b : bad)
        expect_no_launch([&] { expect_message([&] { gather_page_tables_cuda(a, w, 2, 5, b); }, malformed); });
}

}  // namespace
}  // namespace vantorel
