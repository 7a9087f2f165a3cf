// The engine's stand-in model: what it writes into the pools, that its
// tokens follow only from the pools, the step-record checks and its planned
// failures. Later engine tests lean on all of it.
#include "fake_model.h"

#include "recording_callbacks.h"
#include "scheduler_fixture.h"

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <functional>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vantorel {
namespace {

using testing::fake_model;
using testing::fake_model_options;
using testing::fake_next_token;

// Page size given to the model options; it fixes how view slots map to pages, so slot 17 is page
// 1, slot 1, and slot 39 is page 2, slot 7.
constexpr std::int64_t page_tokens = 16;

// One sequence of a hand-made group: its view before the step, the tokens
// the step forwards and its lines per KV layer.
struct rows_of {
    // The view before the step; the step's positions start at its length.
    std::vector<std::int64_t> before;
    std::vector<std::int64_t> step;
    // Indexed by KV layer, then by view page; each entry is the line that page sits in.
    std::vector<std::vector<std::int32_t>> lines;
};

// Builds a hand-made group from the per-sequence rows, in this way: tokens are concatenated,
// positions continue each sequence's view, cu holds prefix sums of query counts, logit_rows takes
// each sequence's last row, and seqlens counts keys after the step. For A's prefill then B's, cu
// is {0, 40, 45}, logit_rows {39, 44}, seqlens {40, 5}, view_pages {0, 3, 4} and capacity 3. The
// last three are computed either way, but only prefill groups carry cu and logit rows, and only
// mass groups carry view pages.
GroupBatch group_of(const std::vector<rows_of>& seqs, bool prefill, bool mass = false) {
    std::vector<std::int64_t> tokens, positions, logit_rows;
    std::vector<std::int32_t> cu{0}, seqlens, layout, view_pages{0};
    std::int64_t capacity = 0;
    for (const rows_of& s : seqs) {
        for (std::size_t i = 0; i < s.step.size(); ++i) {
            tokens.push_back(s.step[i]);
            positions.push_back(static_cast<std::int64_t>(s.before.size() + i));
        }
        cu.push_back(static_cast<std::int32_t>(tokens.size()));
        logit_rows.push_back(static_cast<std::int64_t>(tokens.size()) - 1);
        seqlens.push_back(static_cast<std::int32_t>(s.before.size() + s.step.size()));
        // Every sequence gets the same rotary layout row {0, 0, -1}; the malformed-record test
        // changes one entry to show the model checks it.
        layout.insert(layout.end(), {0, 0, -1});
        // Per-sequence view page counts are taken from layer 0's lines, so the mass rows line up
        // with the full layer's pages.
        view_pages.push_back(view_pages.back() + static_cast<std::int32_t>(s.lines[0].size()));
        capacity = std::max<std::int64_t>(capacity, static_cast<std::int64_t>(s.lines[0].size()));
    }
    // Layer count and sequence count come from the input; seqs must not be empty and every
    // sequence is expected to list the same number of layers.
    const auto L = static_cast<std::int64_t>(seqs[0].lines.size());
    const auto S = static_cast<std::int64_t>(seqs.size());
    at::Tensor tables = at::zeros({L, S, capacity}, at::kInt);
    for (std::int64_t l = 0; l < L; ++l)
        for (std::int64_t s = 0; s < S; ++s)
            for (std::size_t j = 0; j < seqs[s].lines[l].size(); ++j) tables[l][s][j] = seqs[s].lines[l][j];
    auto i32 = [](const std::vector<std::int32_t>& v) { return at::tensor(v, at::kInt); };
    GroupBatch g;
    g.token_ids = at::tensor(tokens, at::kLong);
    g.positions = at::tensor(positions, at::kLong);
    g.page_tables = tables;
    // One layout row of three entries per sequence.
    g.rope_layout = i32(layout).view({S, 3});
    if (prefill) {
        g.cu_seqlens_q = i32(cu);
        g.prefill_seqlens_k = i32(seqlens);
        g.logit_rows = at::tensor(logit_rows, at::kLong);
    } else {
        g.decode_seqlens_k = i32(seqlens);
    }
    // The mass buffer starts at zero because the model refuses a page mass that is not zeroed; the
    // decay of 0.5 is non-zero because a decay of 0 is refused.
    if (mass) {
        g.cu_view_pages = i32(view_pages);
        g.page_mass = at::zeros({view_pages.back()}, at::kFloat);
        g.attention_mass_decay = at::full({S}, 0.5f, at::kFloat);
    }
    return g;
}

// Takes the argmax over the vocabulary columns of each logits row and copies the winners into a
// host vector, one token per row.
std::vector<std::int64_t> argmax_rows(const at::Tensor& logits) {
    const at::Tensor a = logits.argmax(1).to(at::kLong);
    return {a.data_ptr<std::int64_t>(), a.data_ptr<std::int64_t>() + a.numel()};
}

// Takes the first vector by value so the caller's copy is left as it was.
std::vector<std::int64_t> joined(std::vector<std::int64_t> a, const std::vector<std::int64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Two KV layers: a full one with two heads, and a windowed k_eq_v one.
struct fake_model_rig {
    std::vector<kv_layer> layers{testing::fake_layer(2, 4, 2), testing::fake_layer(1, 4, 2, true, 8)};
    // The scheduler rig is built over the same layers, so its pools have the shapes the model
    // options describe.
    testing::scheduler_rig rig{{.layers = layers}};
    fake_model_options options{.layers = layers, .page_size = page_tokens};
    std::vector<std::vector<std::int32_t>> a_lines, b_lines;  // per layer
    std::vector<std::int64_t> a, b;                            // the two prompts

    // Four lines per layer: three for A's 40 tokens (ceil(40 / 16) = 3 pages) and one for B's 5
    // tokens; the allocation is assumed to succeed.
    fake_model_rig() {
        auto got = rig.sched->cache.allocate(4);
        for (std::size_t l = 0; l < layers.size(); ++l) {
            const auto& lines = got.value()[l];
            a_lines.push_back({std::int32_t(lines[0]), std::int32_t(lines[1]), std::int32_t(lines[2])});
            b_lines.push_back({std::int32_t(lines[3])});
        }
        // Both prompts stay below 97, the vocabulary size that the prefill logits' 97 columns
        // show.
        for (std::int64_t i = 0; i < 40; ++i) a.push_back((7 * i + 3) % 97);
        for (std::int64_t i = 0; i < 5; ++i) b.push_back((5 * i + 1) % 97);
    }
    // The scheduler's pools; every forward in these tests writes and reads these same tensors, so
    // a later model instance sees what an earlier one wrote.
    std::span<const kv> pools() const { return rig.sched->kvs; }

    // The options with the line check of sequences A and B (A first when
    // both are in a group) and `view` pages of A that layer 1 no longer holds.
    fake_model_options checked(std::int64_t a_trimmed = 0, bool b_only = false) const {
        fake_model_options o = options;
        // The line check the model calls: sequence 1 is B, or sequence 0 when only B is in the
        // group. A's pages below a_trimmed in layer 1 count as not held, and any other page is
        // held only if the line matches the one recorded for it. The leading bool is ignored.
        o.holds_line = [this, a_trimmed, b_only](bool, std::int64_t s, std::size_t l, std::int64_t page, std::int64_t line) {
            const auto& lines = (b_only || s == 1) ? b_lines[l] : a_lines[l];
            const bool a = !(b_only || s == 1);
            if (a && l == 1 && page < a_trimmed) return false;
            return page < static_cast<std::int64_t>(lines.size()) && lines[page] == line;
        };
        return o;
    }
};

TEST(FakeModel, WritesThePoolsThroughThePageTables) {
    fake_model_rig f;
    fake_model model(f.options);
    StepBatch step;
    step.prefill = group_of({{{}, f.a, f.a_lines}, {{}, f.b, f.b_lines}}, true);
    (void)model.forward(step, f.pools());

    // Slot 17 of A is page 1, slot 1; every head and channel has its own
    // value; layer 1 keeps only keys.
    const kv& full = f.pools()[0];
    const kv& windowed = f.pools()[1];
    // These points show the layout: layer 0's key is token + 1000·head + channel, its value
    // −(3·token + 1) − 1000·head − channel, and the windowed layer's key follows the same pattern
    // for its single head.
    EXPECT_EQ(full.k_pool[f.a_lines[0][1]][1][1][3].item<float>(), static_cast<float>(f.a[17] + 1003));
    EXPECT_EQ(full.k_pool[f.a_lines[0][1]][1][0][0].item<float>(), static_cast<float>(f.a[17]));
    EXPECT_EQ(full.v_pool[f.a_lines[0][1]][1][0][2].item<float>(), static_cast<float>(-(3 * f.a[17] + 1) - 2));
    EXPECT_EQ(full.v_pool[f.a_lines[0][1]][1][1][0].item<float>(), static_cast<float>(-(3 * f.a[17] + 1) - 1000));
    EXPECT_EQ(windowed.k_pool[f.a_lines[1][1]][1][0][2].item<float>(), static_cast<float>(f.a[17] + 2));
    // B's only page: slot 4 of its line holds B's fifth token.
    EXPECT_EQ(full.k_pool[f.b_lines[0][0]][4][0][0].item<float>(), static_cast<float>(f.b[4]));
    for (std::size_t l = 0; l < 2; ++l) {
        // Slot 39 of A is page 2, slot 7; every head and channel of both layers is compared, in
        // double so the equality is exact.
        const at::Tensor k = f.pools()[l].k_pool[f.a_lines[l][2]][7].to(at::kDouble);  // slot 39 of A
        const at::Tensor v = f.pools()[l].v_pool[f.a_lines[l][2]][7].to(at::kDouble);
        for (std::int64_t h = 0; h < k.size(0); ++h)
            for (std::int64_t d = 0; d < k.size(1); ++d) {
                EXPECT_EQ(k[h][d].item<double>(), testing::fake_key(f.a[39], h, d));
                EXPECT_EQ(v[h][d].item<double>(), testing::fake_value(f.a[39], l, f.layers[l].k_eq_v, h, d));
            }
    }
}

TEST(FakeModel, PredictsFromThePoolsWhatTheReferencePredictsFromTheTokens) {
    fake_model_rig f;
    // With the line check, a prefill that wrote or read any line A or B does not hold would throw
    // rather than predict.
    fake_model model(f.checked());

    StepBatch prefill;
    prefill.prefill = group_of({{{}, f.a, f.a_lines}, {{}, f.b, f.b_lines}}, true);
    // Two logit rows, one per sequence, because the group names A's and B's last rows.
    const StepLogits first = model.forward(prefill, f.pools());
    ASSERT_TRUE(first.prefill.has_value());
    EXPECT_FALSE(first.decode.has_value());
    EXPECT_EQ(first.prefill->sizes(), (std::vector<std::int64_t>{2, 97}));
    EXPECT_EQ(first.prefill->scalar_type(), at::kFloat);
    const std::int64_t ta = fake_next_token(f.options, f.a);
    const std::int64_t tb = fake_next_token(f.options, f.b);
    EXPECT_EQ(argmax_rows(*first.prefill), (std::vector<std::int64_t>{ta, tb}));

    // The windowed layer no longer holds A's pages 0 and 1 (41 - 8 = 33 is
    // in page 2): their table entries are 0, and the model must not read them.
    auto a_lines = f.a_lines;
    // At position 40 a decode row sees keys 0 to 40; a window of 8 needs only keys 33 to 40, all
    // in page 2. Pages 0 and 1 are therefore zeroed and reported as not held, so any read of them
    // fails.
    a_lines[1][0] = a_lines[1][1] = 0;
    StepBatch decode;
    decode.decode = group_of({{f.a, {ta}, a_lines}, {f.b, {tb}, f.b_lines}}, false);
    // A fresh model instance; the pools still hold what the prefill wrote.
    fake_model trimmed(f.checked(2));
    const StepLogits second = trimmed.forward(decode, f.pools());
    ASSERT_TRUE(second.decode.has_value());
    EXPECT_FALSE(second.prefill.has_value());
    EXPECT_EQ(argmax_rows(*second.decode), (std::vector<std::int64_t>{fake_next_token(f.options, joined(f.a, {ta})),
                                                                      fake_next_token(f.options, joined(f.b, {tb}))}));

    // Every row of a prefill group without logit rows gets logits, each
    // predicting from its own prefix.
    fake_model_options all_rows = f.options;
    // With logit rows cleared and engine_logit_rows off, the model returns one row per query
    // token, and row n − 1 must predict from B's first n tokens.
    all_rows.engine_logit_rows = false;
    fake_model open(all_rows);
    StepBatch again;
    again.prefill = group_of({{{}, f.b, f.b_lines}}, true);
    again.prefill->logit_rows = at::Tensor();
    const StepLogits rows = open.forward(again, f.pools());
    std::vector<std::int64_t> expected;
    for (std::size_t n = 1; n <= f.b.size(); ++n)
        expected.push_back(fake_next_token(f.options, std::span(f.b).first(n)));
    EXPECT_EQ(argmax_rows(*rows.prefill), expected);
}

TEST(FakeModel, AWrongLineChangesTheToken) {
    // The model is only as good as it is sensitive: reading another
    // sequence's line must change the prediction.
    fake_model_rig f;
    fake_model model(f.options);
    StepBatch prefill;
    prefill.prefill = group_of({{{}, f.a, f.a_lines}, {{}, f.b, f.b_lines}}, true);
    (void)model.forward(prefill, f.pools());

    const std::int64_t tb = fake_next_token(f.options, f.b);
    auto stale = f.b_lines;
    // B's page 0 now names A's page 0 line, whose slots hold A's tokens; the model is built
    // without the line check so it reads them, and the prediction must differ from the reference.
    stale[0][0] = f.a_lines[0][0];
    StepBatch decode;
    decode.decode = group_of({{f.b, {tb}, stale}}, false);
    const StepLogits logits = model.forward(decode, f.pools());
    EXPECT_NE(argmax_rows(*logits.decode)[0], fake_next_token(f.options, joined(f.b, {tb})));
}

// Every head and channel of every slot read must hold what its token wrote:
// a layout fault in a copy of the lines fails the step.
TEST(FakeModel, RefusesPoolContentThatNoTokenWrote) {
    // Each mutation damages one spot of a pool after the prefill, and message is the exact error
    // the following decode must raise.
    struct mutation {
        const char* name;
        std::function<void(const kv&, std::int64_t line)> apply;
        std::string message;  // A's page 1 starts at view slot 16
    };
    const std::vector<mutation> mutations = {
        {"heads swapped", [](const kv& p, std::int64_t line) {
             // Indexing yields a view, so copy_ writes the flipped heads back into the pool at
             // slot 3 of the line.
             const at::Tensor slot = p.k_pool[line][3];
             slot.copy_(slot.flip(0));
         }, "view slot 19 (line 1): head 0, channel 0 holds key 1039 and value -118, not what token 1039 wrote"},
        {"channels swapped", [](const kv& p, std::int64_t line) {
             // Reverses head 1's channels at slot 3.
             const at::Tensor row = p.k_pool[line][3][1];
             row.copy_(row.flip(0));
         }, "view slot 19 (line 1): head 1, channel 0 holds key 1042 and value -1118, not what token 39 wrote"},
        {"keys and values swapped", [](const kv& p, std::int64_t line) {
             // The clone keeps the keys, since the next line overwrites them before they are
             // written to the values.
             const at::Tensor k = p.k_pool[line][5].clone();
             p.k_pool[line][5].copy_(p.v_pool[line][5]);
             p.v_pool[line][5].copy_(k);
         }, "view slot 21 (line 1): head 0, channel 0 holds key -160 and value 53, not what token -160 wrote"},
        {"one value lost", [](const kv& p, std::int64_t line) { p.v_pool[line][9][1][2] = 0.0f; },
         "view slot 25 (line 1): head 1, channel 2 holds key 1083 and value 0, not what token 81 wrote"},
        {"values of the page before", [](const kv& p, std::int64_t line) { p.v_pool[line][9].copy_(p.v_pool[line - 1][9]); },
         "view slot 25 (line 1): head 0, channel 0 holds key 81 and value -199, not what token 81 wrote"},
    };
    // A fresh rig per mutation, so each one starts from unharmed pools.
    for (const mutation& m : mutations) {
        SCOPED_TRACE(m.name);
        fake_model_rig f;
        fake_model model(f.checked());
        StepBatch prefill;
        prefill.prefill = group_of({{{}, f.a, f.a_lines}}, true);
        (void)model.forward(prefill, f.pools());
        // Only layer 0 is damaged, at A's page 1 line, so every message names KV layer 0 and a
        // view slot of 16 plus the damaged slot.
        m.apply(f.pools()[0], f.a_lines[0][1]);
        StepBatch decode;
        // The decode of token 4 reads all 41 of A's keys, the damaged slot among them.
        decode.decode = group_of({{f.a, {4}, f.a_lines}}, false);
        try {
            (void)model.forward(decode, f.pools());
            ADD_FAILURE() << "no error";
        } catch (const std::logic_error& e) {
            // The whole message is compared, so both the slot located and the values reported are
            // checked.
            EXPECT_EQ(std::string(e.what()), "fake model: KV layer 0, sequence 0, " + m.message);
        }
    }
}

// A step may write only into lines its sequences hold for that page: with
// the rig's line check, any other line fails; without it, so does a line
// that another page of the step names.
TEST(FakeModel, RefusesWritesThroughLinesTheSequenceDoesNotHold) {
    // The prefill fills both prompts' pages; the model goes out of scope but the pools keep its
    // writes.
    fake_model_rig f;
    {
        fake_model model(f.checked());
        StepBatch prefill;
        prefill.prefill = group_of({{{}, f.a, f.a_lines}, {{}, f.b, f.b_lines}}, true);
        (void)model.forward(prefill, f.pools());
    }
    const std::int64_t tb = fake_next_token(f.options, f.b);
    // checked picks the rig's line check, and with_a puts A in the same decode group as B.
    struct row {
        const char* name;
        bool checked;
        bool with_a;
        std::int32_t line;  // B's page 0 in layer 0
        std::string message;
    };
    const row rows[] = {
        {"a free line", true, false, 7, "sequence 0 does not hold line 7 of KV layer 0 for its view page 0"},
        {"A's line, A not in the step", true, false, f.a_lines[0][0], "does not hold line"},
        {"A's line, A in the step", false, true, f.a_lines[0][0], "is written by sequence 1 for its view page 0 and seen by sequence 0"},
        {"A's last line, A in the step", false, true, f.a_lines[0][2], "is written by sequence 0 for its view page 2 and seen by sequence 1"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Without A, B is sequence 0, hence b_only; the rows with A use no line check, so the
        // failure must come from the model's own rule that two pages of a step may not share a
        // line.
        fake_model model(r.checked ? f.checked(0, !r.with_a) : f.options);
        auto lines = f.b_lines;
        lines[0][0] = r.line;
        StepBatch decode;
        if (r.with_a) decode.decode = group_of({{f.a, {4}, f.a_lines}, {f.b, {tb}, lines}}, false);
        else decode.decode = group_of({{f.b, {tb}, lines}}, false);
        try {
            (void)model.forward(decode, f.pools());
            ADD_FAILURE() << "no error";
        } catch (const std::logic_error& e) {
            // Only a fragment of the message is matched, since the line number and the sequence
            // order vary by row.
            EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
        }
    }
}

TEST(FakeModel, RaisesAttentionMassOfThePagesItsRowsSee) {
    fake_model_rig f;
    fake_model_options options = f.options;
    // A page's mass encodes its first token and its view page, so each expected entry says which
    // page it came from.
    options.mass = [](std::int64_t first_token, std::int64_t view_page) {
        return static_cast<float>(first_token) / 128.0f + static_cast<float>(view_page);
    };
    StepBatch prefill;
    prefill.prefill = group_of({{{}, f.a, f.a_lines}, {{}, f.b, f.b_lines}}, true);

    options.relevance_layers = {0};
    fake_model full(options);
    (void)full.forward(prefill, f.pools());
    const std::int64_t ta = fake_next_token(f.options, f.a);
    StepBatch decode;
    // The mass buffers line up with view_pages {0, 3, 4}: three entries for A's pages, then one
    // for B's.
    decode.decode = group_of({{f.a, {ta}, f.a_lines}, {f.b, {5}, f.b_lines}}, false, true);
    (void)full.forward(decode, f.pools());
    // A reference to the group's tensor; forward adds mass into it in place, so it is read after
    // each run.
    const at::Tensor& mass = decode.decode->page_mass;
    auto m = [](std::int64_t token, std::int64_t page) { return static_cast<float>(token) / 128.0f + page; };
    EXPECT_TRUE(at::equal(mass, at::tensor({m(f.a[0], 0), m(f.a[16], 1), m(f.a[32], 2), m(f.b[0], 0)})));

    // Through the windowed layer the decode rows see only A's last page.
    options.relevance_layers = {1};
    fake_model windowed(options);
    // Re-zeroed because the model refuses a page mass that is not zeroed.
    decode.decode->page_mass.zero_();
    (void)windowed.forward(decode, f.pools());
    // A's decode row at position 40 sees positions 33 to 40 through the window of 8, all in page
    // 2; B's 6 keys all lie in page 0.
    EXPECT_TRUE(at::equal(mass, at::tensor({0.0f, 0.0f, m(f.a[32], 2), m(f.b[0], 0)})));

    // No relevance layer, no mass.
    options.relevance_layers = {};
    fake_model none(options);
    decode.decode->page_mass.zero_();
    (void)none.forward(decode, f.pools());
    EXPECT_EQ(mass.count_nonzero().item<std::int64_t>(), 0);
}

TEST(FakeModel, RefusesMalformedStepRecords) {
    fake_model_rig f;
    const std::int64_t ta = fake_next_token(f.options, f.a);
    {
        fake_model model(f.options);
        StepBatch prefill;
        prefill.prefill = group_of({{{}, f.a, f.a_lines}, {{}, f.b, f.b_lines}}, true);
        (void)model.forward(prefill, f.pools());
    }
    // Decode base with mass buffers: A adds ta at position 40 and B adds 9 at position 5.
    const GroupBatch decode = group_of({{f.a, {ta}, f.a_lines}, {f.b, {9}, f.b_lines}}, false, true);
    // Prefill base continuing A with three tokens at positions 40 to 42.
    const GroupBatch prefill = group_of({{f.a, {ta, 4, 5}, f.a_lines}}, true, true);

    struct mutation {
        const char* name;
        bool prefill;
        std::function<void(StepBatch&)> apply;
    };
    const std::vector<mutation> mutations = {
        {"a position off by one", false, [](StepBatch& s) { s.decode->positions[0] += 1; }},
        {"a prefill position off by one", true, [](StepBatch& s) { s.prefill->positions[2] -= 1; }},
        {"page mass not zeroed", false, [](StepBatch& s) { s.decode->page_mass[1] = 0.5f; }},
        {"logit rows in a decode group", false, [](StepBatch& s) { s.decode->logit_rows = at::tensor({0L, 1L}); }},
        {"no logit rows in a prefill group", true, [](StepBatch& s) { s.prefill->logit_rows = at::Tensor(); }},
        {"logit rows other than the last rows", true, [](StepBatch& s) { s.prefill->logit_rows[0] = 1L; }},
        {"another rotary layout", false, [](StepBatch& s) { s.decode->rope_layout[1][0] = 4; }},
        {"a prefill group in the decode slot", true, [](StepBatch& s) { s.decode = std::move(s.prefill); s.prefill.reset(); }},
        {"a decode group in the prefill slot", false, [](StepBatch& s) { s.prefill = std::move(s.decode); s.decode.reset(); }},
        {"a token outside the vocabulary", false, [](StepBatch& s) { s.decode->token_ids[1] = 97L; }},
        {"keys beyond the page table", false, [](StepBatch& s) { s.decode->decode_seqlens_k[1] = 17; s.decode->positions[1] = 16L; }},
        {"mass rows short of the keys", false, [](StepBatch& s) { s.decode->cu_view_pages[1] = 2; }},
        {"mass without its decay", false, [](StepBatch& s) { s.decode->attention_mass_decay = at::Tensor(); }},
        {"a decay of 0", false, [](StepBatch& s) { s.decode->attention_mass_decay[0] = 0.0f; }},
        {"a mass base", false, [](StepBatch& s) { s.decode->mass_base = 1.0; }},
        {"int64 page tables", false, [](StepBatch& s) { s.decode->page_tables = s.decode->page_tables.to(at::kLong); }},
        {"a first-row query count above its keys", true, [](StepBatch& s) { s.prefill->prefill_seqlens_k[0] = 2; }},
    };
    for (const mutation& m : mutations) {
        SCOPED_TRACE(m.name);
        fake_model model(f.options);
        StepBatch step;
        const GroupBatch& base = m.prefill ? prefill : decode;
        // Copying a GroupBatch shares tensor storage, so each defined tensor is cloned to keep
        // mutations away from the bases.
        GroupBatch copy = base;
        for (at::Tensor* t : {&copy.token_ids, &copy.positions, &copy.page_tables, &copy.cu_seqlens_q,
                              &copy.prefill_seqlens_k, &copy.decode_seqlens_k, &copy.rope_layout, &copy.cu_view_pages,
                              &copy.page_mass, &copy.attention_mass_decay, &copy.logit_rows})
            if (t->defined()) *t = t->clone();
        if (m.prefill) step.prefill = std::move(copy);
        else step.decode = std::move(copy);
        // Unmutated, the step is fine.
        {
            // The unmutated copy must pass first, so the later throw is due to the mutation alone.
            fake_model fine(f.options);
            StepBatch clean = step;
            EXPECT_NO_THROW((void)fine.forward(clean, f.pools()));
        }
        m.apply(step);
        // The clean run shared this page mass and added into it, so it is zeroed again, except
        // where leaving mass behind is the mutation under test.
        if (step.decode && step.decode->page_mass.defined() && std::string(m.name) != "page mass not zeroed")
            step.decode->page_mass.zero_();
        EXPECT_THROW((void)model.forward(step, f.pools()), std::logic_error);
    }

    // Pools that do not fit the KV layers.
    fake_model model(f.options);
    StepBatch step;
    step.decode = decode;
    step.decode->page_mass.zero_();
    // The unmutated decode passes the other checks, so the throw comes from the missing pool.
    EXPECT_THROW((void)model.forward(step, f.pools().first(1)), std::logic_error);
}

TEST(FakeModel, ThrowsOrBlocksAtThePlannedStep) {
    fake_model_rig f;
    fake_model model(f.options);
    auto controls = model.controls();
    // Step numbers count from 0, so the second forward throws.
    controls->throw_at_step = 1;
    StepBatch step;
    step.prefill = group_of({{{}, f.b, f.b_lines}}, true);
    EXPECT_NO_THROW((void)model.forward(step, f.pools()));
    EXPECT_THROW((void)model.forward(step, f.pools()), std::runtime_error);
    EXPECT_EQ(controls->steps_started(), 2u);
    // The throwing step counts as started but leaves no entry in the step log.
    EXPECT_EQ(controls->steps().size(), 1u);  // the failed step got no further than its start

    // The third forward blocks until released; it runs on its own thread so this thread can check
    // it has not returned.
    controls->block_at_step = 2;
    std::atomic<bool> returned{false};
    std::thread engine([&] {
        (void)model.forward(step, f.pools());
        returned = true;
    });
    // Returns once the blocked forward has started and is waiting.
    controls->blocked.wait();
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(controls->steps_started(), 3u);
    controls->release.count_down();
    engine.join();
    EXPECT_TRUE(returned.load());

    // The log keeps host copies of what each step received.
    const std::vector<StepBatch> steps = controls->steps();
    ASSERT_EQ(steps.size(), 2u);
    ASSERT_TRUE(steps[1].prefill.has_value());
    EXPECT_TRUE(at::equal(steps[1].prefill->token_ids, at::tensor(f.b, at::kLong)));
}

TEST(RecordingCallbacks, RecordEventsInOneOrderAcrossRequests) {
    // Each recorder returns callbacks together with the log they write to.
    auto [first, first_log] = testing::recorder();
    auto [second, second_log] = testing::recorder();
    // Cancellation is reported once two tokens have arrived, so only the second call to
    // cancelled() on first returns true.
    first_log->cancel_after_tokens = 2;
    first->on_token(4);
    second->on_token(9);
    EXPECT_FALSE(first->cancelled());
    first->on_token(5);
    EXPECT_TRUE(first->cancelled());
    EXPECT_FALSE(second->cancelled());
    second->on_cycle_end(cycle_end{.reached = {}, .token_count = 3});
    // Ends second from another thread so the log's end_thread is not this one.
    std::thread other([&] { second->on_end(std::unexpected(request_error::OOM)); });
    other.join();
    first->on_end(state{});

    EXPECT_EQ(first_log->tokens(), (std::vector<std::int64_t>{4, 5}));
    // Both cancelled() calls on first are counted as polls.
    EXPECT_EQ(first_log->polls(), 2u);
    EXPECT_EQ(second_log->cycles().at(0).token_count, 3u);
    EXPECT_NE(second_log->end_thread(), std::this_thread::get_id());
    EXPECT_EQ(first_log->end_thread(), std::this_thread::get_id());
    EXPECT_EQ(second_log->result()->error(), request_error::OOM);
    EXPECT_TRUE(first_log->wait_for_end());
    // One clock for all: first token, second's token, first's second token,
    // second's cycle end, second's end, first's end.
    const auto a = first_log->events();
    const auto b = second_log->events();
    // Each log counts three events: first has two tokens and its end, second a token, a cycle end
    // and its end.
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), 3u);
    // The numbers come from one counter shared by both logs, so their order across requests shows
    // the order of the calls.
    EXPECT_LT(a[0].number, b[0].number);
    EXPECT_LT(b[0].number, a[1].number);
    EXPECT_LT(a[1].number, b[1].number);
    EXPECT_LT(b[2].number, first_log->end_number());
    // Dropping the last handle to first's callbacks is recorded in its log, while second's
    // callbacks remain alive.
    first.reset();
    EXPECT_TRUE(first_log->destroyed());
    EXPECT_FALSE(second_log->destroyed());
}

}  // namespace
}  // namespace vantorel
