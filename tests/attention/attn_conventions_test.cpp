// The device conventions of the attention kernels, run through test kernels:
// stored-key rotation, rotary layout, query rows and visibility, the online
// softmax and the attention-mass weights.
#include "kernels/rope_tables.h"

#include "attn_conventions_probe.h"
#include "reference_attention.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numbers>

namespace vantorel {
namespace {

using testing::reference_rope_frequencies;
using testing::reference_rotate_keys;

// Tensor options for the int64 turns and positions, the int32 layouts, row tables and mass inputs,
// and the float outputs the probes write.
const at::TensorOptions i64 = at::dtype(at::kLong);
const at::TensorOptions i32 = at::dtype(at::kInt);
const at::TensorOptions f32 = at::dtype(at::kFloat);

// {sin, cos} of each (turns, position) case.
at::Tensor key_rotations(const std::vector<std::int64_t>& turns, const std::vector<std::int64_t>& positions) {
    const at::Tensor t = at::tensor(turns, i64), p = at::tensor(positions, i64);
    // Each output starts as NaN, so a case the kernel never writes fails every comparison instead
    // of passing on leftover memory.
    at::Tensor out = at::full({static_cast<std::int64_t>(turns.size()), 2}, NAN, f32);
    testing::run_key_rotation(t.const_data_ptr<std::int64_t>(), p.const_data_ptr<std::int64_t>(),
                              out.data_ptr<float>(), static_cast<int>(turns.size()));
    return out;
}

at::Tensor prepared_keys(const at::Tensor& keys, const std::optional<at::Tensor>& weight, const at::Tensor& turns,
                         const std::vector<std::int64_t>& positions) {
    const at::Tensor pos = at::tensor(positions, i64);
    at::Tensor out = at::full(keys.sizes(), NAN, f32);
    // Maps the ATen dtype to the kernel's element type; any dtype other than float, half or
    // bfloat16 is handed over as float64.
    const element_type type = keys.scalar_type() == at::kFloat      ? element_type::float32
                              : keys.scalar_type() == at::kHalf     ? element_type::float16
                              : keys.scalar_type() == at::kBFloat16 ? element_type::bfloat16
                                                                    : element_type::float64;
    // A missing weight is passed as null. Rows come from keys.size(0) and the head dimension from
    // keys.size(1), so keys must be a contiguous [n, head_dim] tensor.
    testing::run_prepare_keys(type, keys.const_data_ptr(), weight ? weight->const_data_ptr<float>() : nullptr,
                              turns.const_data_ptr<std::int64_t>(), pos.const_data_ptr<std::int64_t>(),
                              out.data_ptr<float>(), static_cast<int>(keys.size(0)), static_cast<int>(keys.size(1)));
    return out;
}

// Turns per position as 64-bit fractions of a turn.
constexpr std::int64_t quarter = std::int64_t{1} << 62;
// 1 << 63 does not fit a positive int64, so the bit pattern is reinterpreted. Read as a fraction
// of 2^64, it is still half a turn.
constexpr std::int64_t half_turn = std::bit_cast<std::int64_t>(std::uint64_t{1} << 63);
// 3 << 62 also wraps to a negative int64. As a fraction of 2^64 it is three quarters of a turn,
// just as quarter (2^62) is one quarter.
constexpr std::int64_t three_quarters = std::bit_cast<std::int64_t>(std::uint64_t{3} << 62);

TEST(KeyRotation, ConstantsAsTheKernelsRoundThem) {
    float c[2];
    testing::conventions_constants(c);
    // Compared bit for bit, so any change in how the kernels round log2 e or 2 pi / 2^32 to float
    // fails here.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(c[0]), 0x3FB8AA3Bu);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(c[1]), 0x30C90FDBu);
}

// The phase is turns times position in wrapping 64-bit arithmetic. Quarter times 4 is 2^64, which
// wraps to 0, so it is a whole turn. Quarter times -1 is -2^62, which is three quarters of a turn.
// Any turns at position 0, such as 12345, give phase 0.
TEST(KeyRotation, WholeQuarterTurnsAreExact) {
    // Positions 0 to 4 of a quarter turn each, and -1 (three quarters).
    const at::Tensor r = key_rotations({0, quarter, quarter, quarter, quarter, quarter, 12345},
                                       {17, 1, 2, 3, 4, -1, 0});
    // Each expected entry is {sin, cos}.
    const float expected[][2] = {{0, 1}, {1, 0}, {0, -1}, {-1, 0}, {0, 1}, {-1, 0}, {0, 1}};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(r[i][0].item<float>(), expected[i][0]) << i;
        EXPECT_EQ(r[i][1].item<float>(), expected[i][1]) << i;
    }
}

TEST(KeyRotation, AQuarterTurnGivesMinusYXAndZeroTurnsLeaveThePair) {
    at::manual_seed(3);
    for (const at::ScalarType type : {at::kBFloat16, at::kHalf, at::kFloat}) {
        const at::Tensor keys = at::randn({3, 8}, f32).to(type);
        // Pair 0 turns a quarter per position, pair 1 not at all, pairs 2 and
        // 3 a half and three quarters; at positions 1 and 5 alike.
        const at::Tensor turns = at::tensor({quarter, std::int64_t{0}, half_turn, three_quarters}, i64);
        // At position 5 the turns are 5/4, 0, 5/2 and 15/4. Reduced to a fraction of a turn these
        // are 1/4, 0, 1/2 and 3/4, the same as at position 1, so all three rows share one
        // expectation.
        const at::Tensor out = prepared_keys(keys, std::nullopt, turns, {1, 1, 5});
        const at::Tensor k = keys.to(at::kFloat);
        // With head_dim 8, pair i is dims (i, i + 4). A quarter turn sends (x, y) to (-y, x), a
        // half turn to (-x, -y), and three quarters to (y, -x). Only signs and places change, so
        // the comparison is exact for every type.
        const at::Tensor expected = at::stack({-k.select(1, 4), k.select(1, 1), -k.select(1, 2), k.select(1, 7),
                                               k.select(1, 0), k.select(1, 5), -k.select(1, 6), -k.select(1, 3)},
                                              1);
        EXPECT_TRUE(at::equal(out, expected)) << type << "\n" << out << "\n" << expected;
    }
}

// With head_dim 4 the pairs are dims (0, 2) and (1, 3). Rotating before weighting would give pair
// 0 as (-3 * 2, 1 * 10) = (-6, 10) instead of (-30, 2).
TEST(KeyRotation, TheWeightComesBeforeTheRotation) {
    const at::Tensor keys = at::tensor({1.0f, 2.0f, 3.0f, 4.0f}, f32).view({1, 4});
    const at::Tensor weight = at::tensor({2.0f, 0.5f, 10.0f, -1.0f}, f32);
    const at::Tensor turns = at::tensor({quarter, std::int64_t{0}}, i64);
    const at::Tensor out = prepared_keys(keys, weight, turns, {1});
    // Pair 0: (1 * 2, 3 * 10) turned a quarter; pair 1: (2 * 0.5, 4 * -1) unchanged.
    EXPECT_TRUE(at::equal(out, at::tensor({-30.0f, 1.0f, 2.0f, -4.0f}, f32).view({1, 4})));
}

TEST(KeyRotation, PhasesFromRealTablesMatchAFloat64Rotation) {
    const std::vector<std::int64_t> positions = {0, 1, 2, 31, 1000, 4095, 65536, 123457, 999999, 1000000};
    const rope_parameters tables[] = {
        {.theta = 10000.0, .partial_rotary_factor = 1.0, .llama3_scaling = std::nullopt},
        {.theta = 500000.0, .partial_rotary_factor = 1.0,
         .llama3_scaling = llama3_rope_scaling{8.0, 1.0, 4.0, 8192.0}},
        {.theta = 1000000.0, .partial_rotary_factor = 0.25, .llama3_scaling = std::nullopt},
    };
    const std::int64_t head_dim = 128;
    for (const rope_parameters& rope : tables) {
        // The kernel works from the int64 turns per position; the reference works from long double
        // radians per position for each pair.
        const at::Tensor turns = rope_turns_per_position(rope, head_dim, at::kCPU);
        const std::vector<long double> f = reference_rope_frequencies(rope, head_dim);
        std::vector<std::int64_t> t, p;
        // t holds every pair's turns once per position, so k % (head_dim / 2) recovers the pair
        // index of entry k.
        for (const std::int64_t pos : positions)
            for (std::int64_t i = 0; i < head_dim / 2; ++i) {
                t.push_back(turns[i].item<std::int64_t>());
                p.push_back(pos);
            }
        const at::Tensor r = key_rotations(t, p);
        double worst = 0;
        for (std::size_t k = 0; k < t.size(); ++k) {
            // The angle is reduced to [0, 2 pi) in long double before the sine, so the reference
            // itself keeps its precision at position 1000000.
            const long double angle = std::fmod(f[k % (head_dim / 2)] * p[k], 2 * std::numbers::pi_v<long double>);
            worst = std::max({worst, std::abs(r[k][0].item<double>() - static_cast<double>(std::sin(angle))),
                              std::abs(r[k][1].item<double>() - static_cast<double>(std::cos(angle)))});
        }
        // Phase truncated to 2^-32 turn, float residual and the fast sine.
        EXPECT_LT(worst, 2e-6) << rope.theta;
    }
}

TEST(KeyRotation, PreparedKeysMatchAFloat64RotationRoundedToTheirType) {
    at::manual_seed(4);
    const rope_parameters rope{.theta = 10000.0, .partial_rotary_factor = 1.0, .llama3_scaling = std::nullopt};
    const std::int64_t head_dim = 64;
    const at::Tensor turns = rope_turns_per_position(rope, head_dim, at::kCPU);
    const std::vector<std::int64_t> positions = {0, 3, 77, 4096, 250000, 1000000};
    // Adding 0.5 to the uniform draw keeps the weights in [0.5, 1.5), away from zero.
    const at::Tensor weight = at::rand({head_dim}, f32) + 0.5;
    struct kind {
        at::ScalarType type;
        double ulp;  // relative spacing of the type
    };
    for (const auto& [type, ulp] : {kind{at::kBFloat16, 0x1p-8}, kind{at::kHalf, 0x1p-11}, kind{at::kFloat, 0x1p-24}}) {
        const at::Tensor keys = at::randn({6, head_dim}, f32).to(type);
        const at::Tensor out = prepared_keys(keys, weight, turns, positions);
        // unsqueeze(1) gives the reference a head dimension of one, and squeeze(1) takes it away
        // again.
        const at::Tensor expected =
            reference_rotate_keys(keys.unsqueeze(1), positions, rope, weight).squeeze(1);  // float64
        const at::Tensor error = (out.to(at::kDouble) - expected).abs();
        // One rounding to the type, plus the float arithmetic before it.
        const at::Tensor bound = expected.abs() * ulp + 5e-5;
        EXPECT_TRUE(at::all(error <= bound).item<bool>())
            << type << ": worst " << (error - bound).max().item<double>() << " beyond the bound";
    }
}

TEST(RotaryLayout, SlotsMapToTheirPositions) {
    // Unwritten slots keep -99, so a skipped slot cannot match.
    const auto positions = [](std::vector<std::int32_t> layout, int slots) {
        const at::Tensor l = at::tensor(layout, i32);
        at::Tensor out = at::full({slots}, -99, i64);
        testing::run_rotary_positions(l.const_data_ptr<std::int32_t>(), out.data_ptr<std::int64_t>(), slots);
        return out;
    };
    // With layout (4, 6, 10), slots 0 to 3 keep their index and slots 4 and 5 sit at position 10.
    // From slot b = 6 on, positions continue at c + 1, giving 11 and 12. Layout (0, 0, -1) has an
    // empty shared range, so every slot keeps its index.
    EXPECT_TRUE(at::equal(positions({4, 6, 10}, 8), at::tensor({0, 1, 2, 3, 10, 10, 11, 12}, i64)));
    EXPECT_TRUE(at::equal(positions({0, 0, -1}, 40), at::arange(40, i64)));
    // Slots [a, b) share one position; slots before a keep theirs.
    EXPECT_TRUE(at::equal(positions({2, 5, 0}, 7), at::tensor({0, 1, 0, 0, 0, 1, 2}, i64)));
}

// The query rows of a call: sequences, positions, windows and slot offsets.
struct rows_call {
    // A null cu_seqlens_q makes the call a decode, with one row per sequence.
    std::optional<at::Tensor> cu_seqlens_q;
    at::Tensor seqlens_k;
    at::Tensor page_tables;
    int window = 0;

    at::Tensor run(int rows) const {
        attn::PagedAttnParams<float> p{};
        p.cu_seqlens_q = cu_seqlens_q ? cu_seqlens_q->const_data_ptr<std::int32_t>() : nullptr;
        p.seqlens_k = seqlens_k.const_data_ptr<std::int32_t>();
        p.page_tables = page_tables.const_data_ptr<std::int32_t>();
        p.num_seqs = static_cast<std::int32_t>(seqlens_k.numel());
        p.max_pages = static_cast<std::int32_t>(page_tables.size(1));
        p.sliding_window = window;
        // The strides are distinct powers of ten, so an offset reads digit by digit as page *
        // 100000 + token * 100 + head * 10. KV head 1 always adds 10.
        p.page_stride = 100000;
        p.token_stride = 100;
        p.head_stride = 10;
        at::Tensor out = at::full({rows, 6}, -99, i64);
        testing::run_query_rows(p, out.data_ptr<std::int64_t>(), rows);
        return out;
    }
};

TEST(QueryRows, SequencesPositionsAndWindows) {
    // Sequence 0 owns pages {7, 8, 9}, sequence 1 owns {4, 5, 6} and sequence 2 owns {1, 2, 3}.
    const at::Tensor tables = at::tensor({7, 8, 9, 4, 5, 6, 1, 2, 3}, i32).view({3, 3});
    // Rows 0-2 of sequence 0 at positions 7-9, rows 3-4 of sequence 2 at 5-6;
    // sequence 1 has none.
    rows_call prefill{at::tensor({0, 3, 3, 5}, i32), at::tensor({10, 2, 7}, i32), tables};
    at::Tensor got = prefill.run(5);
    const auto offset = [](std::int64_t line, std::int64_t slot) { return line * 100000 + slot * 100 + 10; };
    // Sequence 0 has 10 slots and 3 rows, so its rows are the last three slots, 7 to 9. All of
    // them lie on view page 0, which is page 7. Sequence 2 has 7 slots and 2 rows, at positions 5
    // and 6 on page 1. Without a window, first is 0.
    at::Tensor expected = at::tensor(std::vector<std::int64_t>{0, 0, 3, 7, 0, offset(7, 7),   //
                                      0, 0, 3, 8, 0, offset(7, 8),   //
                                      0, 0, 3, 9, 0, offset(7, 9),   //
                                      2, 3, 2, 5, 0, offset(1, 5),   //
                                      2, 3, 2, 6, 0, offset(1, 6)})
                              .view({5, 6});
    EXPECT_TRUE(at::equal(got, expected)) << got;

    // A window of 3: each row sees its own slot and the two before it.
    prefill.window = 3;
    got = prefill.run(5);
    // Here first is pos - 3 + 1: 7 becomes 5, 8 becomes 6, 9 becomes 7, 5 becomes 3 and 6 becomes
    // 4.
    EXPECT_TRUE(at::equal(got.select(1, 4), at::tensor({5, 6, 7, 3, 4}, i64))) << got;
    prefill.window = 1;
    // With a window of 1, first equals pos: each row sees only its own slot.
    EXPECT_TRUE(at::equal(prefill.run(5).select(1, 4), prefill.run(5).select(1, 3)));

    // Leading sequences without rows are passed over.
    rows_call skipped{at::tensor({0, 0, 3}, i32), at::tensor({0, 20}, i32), tables.narrow(0, 0, 2)};
    got = skipped.run(3);
    EXPECT_TRUE(at::equal(got.select(1, 0), at::tensor({1, 1, 1}, i64))) << got;
    EXPECT_TRUE(at::equal(got.select(1, 3), at::tensor({17, 18, 19}, i64))) << got;
    EXPECT_EQ(got[2][5].item<std::int64_t>(), offset(5, 3));  // slot 19: view page 1, token 3

    // A decode call: row r is sequence r at its last slot.
    rows_call decode{std::nullopt, at::tensor({1, 16, 33}, i32), tables, 4};
    got = decode.run(3);
    expected = at::tensor(std::vector<std::int64_t>{0, 0, 1, 0, 0, offset(7, 0),     //
                           1, 1, 1, 15, 12, offset(4, 15),  //
                           2, 2, 1, 32, 29, offset(3, 0)})
                   .view({3, 6});
    EXPECT_TRUE(at::equal(got, expected)) << got;
}

TEST(OnlineSoftmax, MatchesAFloat64Softmax) {
    at::manual_seed(5);
    for (const int n : {1, 7, 300}) {
        // Rising logits make the maximum move at every step.
        const at::Tensor logits = n == 7 ? at::arange(7, f32) * 3 : (at::rand({n}, f32) * 10 - 5);
        const at::Tensor values = at::randn({n}, f32);
        at::Tensor out = at::full({6}, NAN, f32);
        testing::run_online_softmax(logits.const_data_ptr<float>(), values.const_data_ptr<float>(),
                                    out.data_ptr<float>(), n);
        const at::Tensor z = logits.to(at::kDouble);
        const double m = z.max().item<double>();
        const double l = at::exp(z - m).sum().item<double>();
        const double o = (at::softmax(z, 0) * values.to(at::kDouble)).sum().item<double>();
        // The running maximum only selects among the inputs, so it must match exactly.
        EXPECT_EQ(out[0].item<double>(), m) << n;
        EXPECT_NEAR(out[1].item<double>(), l, 1e-5 * l) << n;
        EXPECT_NEAR(out[2].item<double>(), o, 1e-5) << n;
        EXPECT_NEAR(out[3].item<double>(), at::logsumexp(z, 0).item<double>(), 1e-5) << n;
        // Two parts merged under the common maximum give the same.
        EXPECT_NEAR(out[4].item<double>(), l, 1e-5 * l) << n;
        EXPECT_NEAR(out[5].item<double>(), o, 1e-5) << n;
    }
}

TEST(OnlineSoftmax, AMaskedLogitBeforeAnyOtherAddsNothing) {
    // -inf is a key with no weight; before any finite logit, -inf - -inf must
    // not turn the running sum into NaN.
    const at::Tensor logits = at::tensor({-INFINITY, 1.0f, -INFINITY, 2.0f}, f32);
    const at::Tensor values = at::tensor({100.0f, 3.0f, 100.0f, -1.0f}, f32);
    at::Tensor out = at::full({6}, NAN, f32);
    testing::run_online_softmax(logits.const_data_ptr<float>(), values.const_data_ptr<float>(),
                                out.data_ptr<float>(), 4);
    // m is 2, so l = e^(1-2) + e^0. The values of 100 under -inf carry no weight and must not
    // reach o.
    const double l = std::exp(-1.0) + 1.0;
    const double o = (std::exp(-1.0) * 3.0 - 1.0) / l;
    EXPECT_EQ(out[0].item<double>(), 2.0);
    EXPECT_NEAR(out[1].item<double>(), l, 1e-5 * l);
    EXPECT_NEAR(out[2].item<double>(), o, 1e-5);
    EXPECT_NEAR(out[3].item<double>(), 2.0 + std::log(l), 1e-5);
    EXPECT_NEAR(out[4].item<double>(), l, 1e-5 * l);
    EXPECT_NEAR(out[5].item<double>(), o, 1e-5);
}

TEST(AttentionMass, RowWeights) {
    struct weight_case {
        float d;
        std::int32_t rows_after;
        float base;
        std::int32_t pos, first;
        double weight;
    };
    // Every expected weight below is d * (1 - d)^rows_after * count. Count is base when base is
    // positive, and otherwise pos - first + 1. For example, 0.5 * 0.5^2 * 8 = 1.0, and (1 - 1)^k
    // is 0 for any k > 0.
    const weight_case cases[] = {
        // Three rows at positions 7, 8, 9 of a context of 10, d = 0.5.
        {0.5f, 2, 0, 7, 0, 1.0},
        {0.5f, 1, 0, 8, 0, 2.25},
        {0.5f, 0, 0, 9, 0, 5.0},
        // d = 1: only the last row adds mass.
        {1.0f, 1, 0, 8, 0, 0.0},
        {1.0f, 3, 0, 8, 0, 0.0},
        {1.0f, 0, 0, 9, 0, 10.0},
        // A positive base replaces the count of visible slots.
        {0.25f, 0, 3.0f, 99, 0, 0.75},
        {0.25f, 2, 3.0f, 99, 0, 0.25 * 0.5625 * 3},
        // A window: the row sees pos - first + 1 slots.
        {0.1f, 0, 0, 40, 33, 0.8},
        {0.1f, 5, 0, 40, 33, 0.1 * std::pow(0.9, 5) * 8},
    };
    const std::int64_t n = std::size(cases);
    at::Tensor d = at::empty({n}, f32), base = at::empty({n}, f32);
    at::Tensor after = at::empty({n}, i32), pos = at::empty({n}, i32), first = at::empty({n}, i32);
    // Each case's fields are written element by element into the probe's input tensors.
    for (std::int64_t i = 0; i < n; ++i) {
        d[i] = cases[i].d;
        base[i] = cases[i].base;
        after[i] = cases[i].rows_after;
        pos[i] = cases[i].pos;
        first[i] = cases[i].first;
    }
    at::Tensor out = at::full({n}, NAN, f32);
    testing::run_mass_weights(d.const_data_ptr<float>(), after.const_data_ptr<std::int32_t>(),
                              base.const_data_ptr<float>(), pos.const_data_ptr<std::int32_t>(),
                              first.const_data_ptr<std::int32_t>(), out.data_ptr<float>(), static_cast<int>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        const double got = out[i].item<double>();
        // The fast power is approximate; the last row's weight is exact.
        if (cases[i].rows_after == 0) EXPECT_EQ(got, static_cast<float>(cases[i].weight)) << i;
        else EXPECT_NEAR(got, cases[i].weight, 1e-5 * std::max(1.0, cases[i].weight)) << i;
    }
}

TEST(AttentionMass, ASequenceThatBreaksSeqMassAddsNothing) {
    attn::PagedAttnParams<float> p{};
    // Page size 16; sequence 1 has one view page for 17 slots, sequence 3's
    // rows run past the tensor.
    const at::Tensor cu = at::tensor({0, 2, 3, 5, 7}, i32);
    const at::Tensor lens = at::tensor({32, 17, 20, 1}, i32);
    p.cu_view_pages = cu.const_data_ptr<std::int32_t>();
    p.seqlens_k = lens.const_data_ptr<std::int32_t>();
    p.num_seqs = 4;
    p.total_view_pages = 6;
    at::Tensor out = at::full({4}, -99, i32);
    testing::run_mass_first_page(p, out.data_ptr<std::int32_t>());
    // -1 marks a sequence that adds no mass.
    EXPECT_TRUE(at::equal(out, at::tensor({0, -1, 3, -1}, i32))) << out;
}

}  // namespace
}  // namespace vantorel
