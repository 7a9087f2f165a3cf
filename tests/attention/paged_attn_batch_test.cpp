// paged_attn_batch: every rule's message, in order, on a valid call with one
// argument changed; what the batch shares and copies; the parameter record.
#include "kernels/paged_common.h"
#include "kernels/rope_tables.h"

#include "attn_checks.h"
#include "reference_attention.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>

namespace vantorel::attn {
namespace {

using testing::raises;

// These options name no device, so tensors built with them land on the default device, and every
// valid call here relies on that device passing the device rule.
const at::TensorOptions i32 = at::dtype(at::kInt);
const at::TensorOptions f32 = at::dtype(at::kFloat);
// Anything but the backend's device memory.
const at::TensorOptions elsewhere = at::device(at::kMeta);

// The arguments of one call, valid as built: two prefill sequences with 2 and
// 3 rows, 4 query heads over 2 KV heads, page size 16, head dim 64, with mass,
// key-norm weight and log-sum-exp capture.
struct call {
    // Every expected message begins with this name. The decode cases change it to attn_decode and
    // drop cu_seqlens_q, after which q must hold one row per sequence.
    std::string name = "attn_prefill";
    // Shaped [total_q, n_q_heads, head_dim]: 5 rows in prefill (2 + 3) and 2 in decode.
    at::Tensor q;
    at::Tensor k_pool, v_pool, page_tables;
    // Row offsets of each sequence in q. Decode leaves this empty, and the parameter record then
    // holds a null pointer.
    std::optional<at::Tensor> cu_seqlens_q;
    // rope_layout carries three int32 entries per sequence. Its values are passed through
    // unchecked here.
    at::Tensor seqlens_k, rope_layout;
    // Together with head_dim, these settings determine the int64 rope_turns table the batch holds:
    // 32 entries for head dim 64 at factor 1.0.
    rope_parameters rope{.theta = 10000.0, .partial_rotary_factor = 1.0, .llama3_scaling = std::nullopt};
    // 0.125 is 1/sqrt(64) for head dim 64. SizesAndTheParameterRecord shows the batch keeps the
    // double and the record narrows it to float.
    double scale = 0.125;
    // When absent, the parameter record holds 0. A present value must be at least 1, and values
    // past INT32_MAX clamp to INT32_MAX.
    std::optional<long> sliding_window;
    // mass, cu_view_pages and attention_mass_decay must be passed together or all left out.
    // k_norm_weight and lse_capture are independent.
    std::optional<at::Tensor> k_norm_weight, mass, cu_view_pages, attention_mass_decay;
    double mass_base = 0;
    std::optional<at::Tensor> lse_capture;

    // Every rule case starts from this call, so each field must pass every rule as built. A case
    // then changes one or two fields.
    static call prefill() {
        // Six pages of 16 tokens, 2 KV heads and head dim 64. The k and v views come back as one
        // pair, and SizesAndTheParameterRecord checks their strides.
        const testing::line_pools pools = testing::make_line_pools(6, 16, 2, 64, at::kFloat);
        call c;
        c.q = at::randn({5, 4, 64}, f32);
        c.k_pool = pools.k;
        c.v_pool = pools.v;
        // Two sequences of three pages each, so max_pages is 3. Each of the six pool pages is used
        // exactly once.
        c.page_tables = at::tensor({0, 1, 2, 3, 4, 5}, i32).view({2, 3});
        // Sequence 0 owns q rows [0, 2) and sequence 1 owns rows [2, 5). The last offset, 5,
        // equals total_q.
        c.cu_seqlens_q = at::tensor({0, 2, 5}, i32);
        // Contexts of 10 and 20 keys both fit in three pages of 16 slots (48).
        c.seqlens_k = at::tensor({10, 20}, i32);
        c.rope_layout = at::tensor({0, 0, -1, 0, 0, -1}, i32).view({2, 3});
        c.k_norm_weight = at::ones({64}, f32);
        // Shaped [total_view_pages, page_size, n_q_heads] = [6, 16, 4], matching the six view
        // pages of cu_view_pages.
        c.mass = at::zeros({6, 16, 4}, f32);
        // View pages [0, 3) go to sequence 0 and [3, 6) to sequence 1. The record reports
        // total_view_pages as 6.
        c.cu_view_pages = at::tensor({0, 3, 6}, i32);
        c.attention_mass_decay = at::full({2}, 0.5, f32);
        // Shaped [total_q, n_q_heads] = [5, 4]. The rule counts elements, so a flat tensor of 20
        // also passes.
        c.lse_capture = at::empty({5, 4}, f32);
        return c;
    }
    // Derives from prefill so that only the decode-specific fields differ: one q row per sequence,
    // no cu_seqlens_q, and an lse_capture sized for 2 rows.
    static call decode() {
        call c = prefill();
        c.name = "attn_decode";
        c.q = at::randn({2, 4, 64}, f32);
        c.cu_seqlens_q.reset();
        c.lse_capture = at::empty({2, 4}, f32);
        return c;
    }

    // Passes every field in declaration order. The first rule that fails throws, and its message
    // is prefixed by name.
    PagedAttnBatch run() const {
        return paged_attn_batch(name.c_str(), q, k_pool, v_pool, page_tables, cu_seqlens_q, seqlens_k, rope_layout,
                                rope, scale, sliding_window, k_norm_weight, mass, cu_view_pages,
                                attention_mass_decay, mass_base, lse_capture);
    }
};

// Pools of head dim d whose rows are padded to a multiple of 16 bytes, so
// that the pool rules pass for any d.
std::pair<at::Tensor, at::Tensor> padded_pools(std::int64_t d) {
    // Rounds the row up to a multiple of 4 floats, i.e. 16 bytes. For example, d = 513 gives 516,
    // 514 gives 516 and 510 gives 512.
    const std::int64_t row = (d + 3) / 4 * 4;
    // Six pages × 16 tokens × 2 heads × row floats, doubled so that k and v each get a half of
    // every page.
    const at::Tensor buffer = at::zeros({6 * 16 * 2 * row * 2}, f32);
    // Page stride covers both halves (16·2·row·2), token stride covers both heads (2·row) and head
    // stride is one row. Every stride is therefore a multiple of 16 bytes.
    const std::vector<std::int64_t> sizes{6, 16, 2, d}, strides{16 * 2 * row * 2, 2 * row, row, 1};
    // v starts 16·2·row floats in, right after k's half of page 0. Both views share sizes and
    // strides, as the pool rule demands.
    return {buffer.as_strided(sizes, strides, 0), buffer.as_strided(sizes, strides, 16 * 2 * row)};
}

// what labels a failure, change edits a valid prefill call, and message is the text expected after
// the call's name.
struct rule_case {
    const char* what;
    std::function<void(call&)> change;
    std::string message;  // after the name
};

// Each case's change to a valid prefill call fails it with its message.
void expect_rules(std::span<const rule_case> cases) {
    // Each case gets a fresh prefill call, so the changes of earlier cases never leak into later
    // ones.
    for (const rule_case& rc : cases) {
        call c = call::prefill();
        rc.change(c);
        // c.name is read after the change, so a case that switches to attn_decode expects that
        // prefix.
        EXPECT_TRUE(raises([&] { c.run(); }, c.name + rc.message)) << rc.what;
    }
}

// Absence is valid too: with all five optional tensors dropped, the trio rule is met by passing
// none of the three.
TEST(PagedAttnBatch, AValidCallPasses) {
    EXPECT_NO_THROW(call::prefill().run());
    EXPECT_NO_THROW(call::decode().run());
    call bare = call::prefill();
    bare.k_norm_weight.reset();
    bare.mass.reset();
    bare.cu_view_pages.reset();
    bare.attention_mass_decay.reset();
    bare.lse_capture.reset();
    EXPECT_NO_THROW(bare.run());
}

// Cases follow the order in which the rules are checked. The number comments group them by rule.
TEST(PagedAttnBatch, EachRuleHasItsMessageInOrder) {
    const std::string pools = ": k_pool and v_pool must be 4-D [num_pages, page_size, n_kv_heads, head_dim] of one "
                              "shape and stride";
    const std::string aligned = ": pool pages, tokens and heads must start at multiples of 16 bytes";
    const std::string head_dim = ": head_dim must be even and <= 512";
    const std::string grouping = ": n_q_heads must be a multiple of n_kv_heads";
    const std::string trio = ": mass, cu_view_pages and attention_mass_decay are passed together or not at all";
    const std::string mass = ": mass must be contiguous fp32 [total_view_pages, page_size, n_q_heads]";
    const std::string weight = ": k_norm_weight must be a CUDA tensor of [head_dim]";
    const std::string lse =
        ": lse_capture must be a contiguous fp32 CUDA tensor of [total_q, n_q_heads] elements";
    const std::string devices = ": all inputs must be CUDA tensors";
    const rule_case cases[] = {
        // 1: the six main tensors live on the device.
        {"q elsewhere", [](call& c) { c.q = at::empty({5, 4, 64}, elsewhere.dtype(at::kFloat)); }, devices},
        {"k_pool elsewhere", [](call& c) { c.k_pool = at::empty({6, 16, 2, 64}, elsewhere.dtype(at::kFloat)); },
         devices},
        {"v_pool elsewhere", [](call& c) { c.v_pool = at::empty({6, 16, 2, 64}, elsewhere.dtype(at::kFloat)); },
         devices},
        {"page_tables elsewhere", [](call& c) { c.page_tables = at::empty({2, 3}, elsewhere.dtype(at::kInt)); },
         devices},
        {"seqlens_k elsewhere", [](call& c) { c.seqlens_k = at::empty({2}, elsewhere.dtype(at::kInt)); }, devices},
        {"rope_layout elsewhere", [](call& c) { c.rope_layout = at::empty({2, 3}, elsewhere.dtype(at::kInt)); },
         devices},
        // 2, 3
        {"q of another dtype", [](call& c) { c.q = c.q.to(at::kHalf); }, ": q, k_pool, v_pool must share a dtype"},
        {"v_pool of another dtype", [](call& c) { c.v_pool = at::zeros({6, 16, 2, 64}, at::kDouble); },
         ": q, k_pool, v_pool must share a dtype"},
        {"q 2-D", [](call& c) { c.q = c.q.view({5, 256}); }, ": q must be 3-D [total_q, n_q_heads, head_dim]"},
        // 4: the pool rules.
        {"k_pool 3-D", [](call& c) { c.k_pool = c.k_pool.select(0, 0); c.v_pool = c.v_pool.select(0, 0); }, pools},
        {"v_pool of another shape", [](call& c) { c.v_pool = c.v_pool.narrow(0, 0, 5); }, pools},
        {"v_pool of other strides", [](call& c) { c.v_pool = c.v_pool.contiguous(); }, pools},
        {"head_dim not packed",
         [](call& c) {
             // Rows of 128 floats with a dim stride of 2 keep the shape [6, 16, 2, 64] but leave
             // head_dim non-contiguous. k and v share this one view.
             const at::Tensor buffer = at::zeros({6 * 16 * 2 * 128 * 2}, f32);
             c.k_pool = c.v_pool = buffer.as_strided({6, 16, 2, 64}, {16 * 2 * 128, 2 * 128, 128, 2}, 0);
         },
         ": a pool's head_dim must be contiguous"},
        {"k_pool 4 bytes off",
         [](call& c) {
             // One float forward moves the pool start by 4 bytes. Shape and strides still match
             // v_pool, so only the alignment rule can fail.
             c.k_pool = c.k_pool.as_strided(c.k_pool.sizes(), c.k_pool.strides(), c.k_pool.storage_offset() + 1);
         },
         // v_pool keeps its own offset; the address rule is the one that fails.
         aligned},
        {"v_pool 4 bytes before",
         [](call& c) {
             // Moving one float back stays inside the buffer, because v_pool already starts past
             // k's half of page 0.
             c.v_pool = c.v_pool.as_strided(c.v_pool.sizes(), c.v_pool.strides(), c.v_pool.storage_offset() - 1);
         },
         aligned},
        {"token stride of 36 bytes",
         [](call& c) {
             // Head dim 8 with strides {288, 9, 144, 1} in floats. Pages (1152 bytes) and heads
             // (576 bytes) stay aligned, but tokens start every 36 bytes.
             const at::Tensor buffer = at::zeros({6 * 16 * 2 * 9 * 2}, f32);
             c.k_pool = c.v_pool = buffer.as_strided({6, 16, 2, 8}, {16 * 18, 9, 16 * 9, 1}, 0);
             // q is resized to head dim 8 so that its shape matches the pool.
             c.q = at::zeros({5, 4, 8}, f32);
         },
         aligned},
        // 5 to 8
        {"sliding_window 0", [](call& c) { c.sliding_window = 0; }, ": sliding_window must be at least 1"},
        {"pool head_dim differs", [](call& c) { c.q = at::zeros({5, 4, 128}, f32); }, ": pool head_dim must match q"},
        {"head_dim 513",
         [](call& c) {
             // Padded pools satisfy every pool rule at this width, so the odd head_dim is the only
             // failure.
             std::tie(c.k_pool, c.v_pool) = padded_pools(513);
             c.q = at::zeros({5, 4, 513}, f32);
         },
         head_dim},
        {"head_dim 514",
         [](call& c) {
             // 514 is even but above 512, the other half of the same rule.
             std::tie(c.k_pool, c.v_pool) = padded_pools(514);
             c.q = at::zeros({5, 4, 514}, f32);
         },
         head_dim},
        {"16 query heads over 3 KV heads",
         [](call& c) {
             // 16 % 3 ≠ 0. The mass tensor keeps 4 heads, but the grouping rule fails first.
             const testing::line_pools p = testing::make_line_pools(6, 16, 3, 64, at::kFloat);
             c.k_pool = p.k;
             c.v_pool = p.v;
             c.q = at::zeros({5, 16, 64}, f32);
         },
         grouping},
        {"no KV heads",
         [](call& c) { c.k_pool = c.v_pool = at::zeros({6, 16, 0, 64}, f32); },
         grouping},
        // 9 to 12
        {"seqlens_k int64", [](call& c) { c.seqlens_k = c.seqlens_k.to(at::kLong); },
         ": seqlens_k must be int32 [num_seqs]"},
        {"seqlens_k 2-D", [](call& c) { c.seqlens_k = c.seqlens_k.view({1, 2}); },
         ": seqlens_k must be int32 [num_seqs]"},
        {"page_tables int64", [](call& c) { c.page_tables = c.page_tables.to(at::kLong); },
         ": page_tables must be int32 [num_seqs, max_pages]"},
        {"page_tables 1-D", [](call& c) { c.page_tables = c.page_tables.flatten(); },
         ": page_tables must be int32 [num_seqs, max_pages]"},
        {"page_tables of 3 rows", [](call& c) { c.page_tables = at::zeros({3, 2}, i32); },
         ": page_tables must be int32 [num_seqs, max_pages]"},
        {"rope_layout of pairs", [](call& c) { c.rope_layout = at::zeros({2, 2}, i32); },
         ": rope_layout must be int32 [num_seqs, 3]"},
        {"rope_layout int64", [](call& c) { c.rope_layout = c.rope_layout.to(at::kLong); },
         ": rope_layout must be int32 [num_seqs, 3]"},
        {"rope_layout of 1 row", [](call& c) { c.rope_layout = at::zeros({1, 3}, i32); },
         ": rope_layout must be int32 [num_seqs, 3]"},
        {"cu_seqlens_q of num_seqs elements", [](call& c) { c.cu_seqlens_q = at::tensor({0, 5}, i32); },
         ": cu_seqlens_q must be int32 [num_seqs + 1] on CUDA"},
        {"cu_seqlens_q int64", [](call& c) { c.cu_seqlens_q = c.cu_seqlens_q->to(at::kLong); },
         ": cu_seqlens_q must be int32 [num_seqs + 1] on CUDA"},
        {"cu_seqlens_q elsewhere", [](call& c) { c.cu_seqlens_q = at::empty({3}, elsewhere.dtype(at::kInt)); },
         ": cu_seqlens_q must be int32 [num_seqs + 1] on CUDA"},
        {"decode rows differ from sequences",
         [](call& c) {
             // Five q rows against two sequences, once cu_seqlens_q is gone.
             c.name = "attn_decode";
             c.cu_seqlens_q.reset();
         },
         ": one query row per sequence"},
        // 13 to 19
        {"mass alone", [](call& c) { c.cu_view_pages.reset(); c.attention_mass_decay.reset(); }, trio},
        {"mass without cu_view_pages, itself wrong",
         [](call& c) {
             // A mass of wrong shape and dtype still reports the trio, since the trio rule comes
             // before mass's own rule.
             c.mass = at::zeros({6}, at::kDouble);
             c.cu_view_pages.reset();
         },
         trio},
        {"decay missing", [](call& c) { c.attention_mass_decay.reset(); }, trio},
        {"mass elsewhere", [](call& c) { c.mass = at::empty({6, 16, 4}, elsewhere.dtype(at::kFloat)); }, devices},
        {"cu_view_pages elsewhere", [](call& c) { c.cu_view_pages = at::empty({3}, elsewhere.dtype(at::kInt)); },
         devices},
        {"decay elsewhere",
         [](call& c) { c.attention_mass_decay = at::empty({2}, elsewhere.dtype(at::kFloat)); }, devices},
        {"mass float64", [](call& c) { c.mass = c.mass->to(at::kDouble); }, mass},
        {"mass 2-D", [](call& c) { c.mass = c.mass->view({6, 64}); }, mass},
        {"mass of page size 32", [](call& c) { c.mass = at::zeros({3, 32, 4}, f32); }, mass},
        {"mass of 2 heads", [](call& c) { c.mass = at::zeros({6, 16, 2}, f32); }, mass},
        {"mass not contiguous", [](call& c) { c.mass = at::zeros({6, 4, 16}, f32).transpose(1, 2); }, mass},
        {"cu_view_pages of 2 elements", [](call& c) { c.cu_view_pages = at::tensor({0, 6}, i32); },
         ": cu_view_pages must be int32 [num_seqs + 1]"},
        {"cu_view_pages int64", [](call& c) { c.cu_view_pages = c.cu_view_pages->to(at::kLong); },
         ": cu_view_pages must be int32 [num_seqs + 1]"},
        {"decay float64", [](call& c) { c.attention_mass_decay = c.attention_mass_decay->to(at::kDouble); },
         ": attention_mass_decay must be fp32 [num_seqs]"},
        {"decay of 3 elements", [](call& c) { c.attention_mass_decay = at::zeros({3}, f32); },
         ": attention_mass_decay must be fp32 [num_seqs]"},
        {"weight of 32 channels", [](call& c) { c.k_norm_weight = at::ones({32}, f32); }, weight},
        {"weight 2-D", [](call& c) { c.k_norm_weight = at::ones({1, 64}, f32); }, weight},
        {"weight elsewhere", [](call& c) { c.k_norm_weight = at::empty({64}, elsewhere.dtype(at::kFloat)); },
         weight},
        {"lse_capture of 19 elements", [](call& c) { c.lse_capture = at::empty({19}, f32); }, lse},
        {"lse_capture float64", [](call& c) { c.lse_capture = at::empty({5, 4}, at::kDouble); }, lse},
        {"lse_capture not contiguous", [](call& c) { c.lse_capture = at::empty({4, 5}, f32).t(); }, lse},
        {"lse_capture elsewhere", [](call& c) { c.lse_capture = at::empty({20}, elsewhere.dtype(at::kFloat)); },
         lse},
    };
    // Any case that passes, or fails with a different message, is reported under its what label.
    expect_rules(cases);
}

TEST(PagedAttnBatch, EarlierRulesWinOverLaterOnes) {
    // A wrong dtype of q and a 2-D q: rule 2 first.
    call c = call::prefill();
    // This breaks both the dtype rule and the 3-D rule at once.
    c.q = at::zeros({5, 256}, at::kHalf);
    EXPECT_TRUE(raises([&] { c.run(); }, "attn_prefill: q, k_pool, v_pool must share a dtype"));
    // A zero window and a wrong seqlens_k: the window first.
    c = call::prefill();
    c.sliding_window = 0;
    // seqlens_k is also wrong, but the window rule is checked first.
    c.seqlens_k = c.seqlens_k.to(at::kLong);
    EXPECT_TRUE(raises([&] { c.run(); }, "attn_prefill: sliding_window must be at least 1"));
    // A bad weight and a bad capture: the weight first.
    c = call::prefill();
    c.k_norm_weight = at::ones({3}, f32);
    // Both tensors are wrong in shape. The weight rule precedes the capture rule.
    c.lse_capture = at::empty({1}, f32);
    EXPECT_TRUE(raises([&] { c.run(); }, "attn_prefill: k_norm_weight must be a CUDA tensor of [head_dim]"));
}

TEST(PagedAttnBatch, OfTwoBrokenRulesTheEarlierSpeaks) {
    // Each case breaks two neighbouring rules at once; a single broken rule
    // per call could not tell their order apart.
    const std::string pools = ": k_pool and v_pool must be 4-D [num_pages, page_size, n_kv_heads, head_dim] of one "
                              "shape and stride";
    // Each case pairs two rules that sit next to each other in the order of
    // EachRuleHasItsMessageInOrder. The expected message is that of the earlier rule.
    const rule_case cases[] = {
        {"devices, then dtypes",
         [](call& c) {
             // rope_layout off the device together with a half q: the device rule precedes the
             // dtype rule.
             c.rope_layout = at::empty({2, 3}, elsewhere.dtype(at::kInt));
             c.q = c.q.to(at::kHalf);
         },
         ": all inputs must be CUDA tensors"},
        {"q 3-D, then the pools",
         [](call& c) {
             c.q = c.q.view({5, 256});
             c.v_pool = c.v_pool.contiguous();
         },
         ": q must be 3-D [total_q, n_q_heads, head_dim]"},
        {"pool shapes, then packed head_dim",
         [](call& c) {
             const at::Tensor buffer = at::zeros({6 * 16 * 2 * 128 * 2}, f32);
             // Only k_pool gets the strided view, so the pools differ in stride and also have a
             // non-packed head_dim. The pool rule wins.
             c.k_pool = buffer.as_strided({6, 16, 2, 64}, {16 * 2 * 128, 2 * 128, 128, 2}, 0);
         },
         pools},
        {"packed head_dim, then alignment",
         [](call& c) {
             // The extra float keeps offset 1 inside the buffer. Both pools share this view, which
             // is non-packed and 4 bytes off.
             const at::Tensor buffer = at::zeros({6 * 16 * 2 * 128 * 2 + 1}, f32);
             c.k_pool = c.v_pool = buffer.as_strided({6, 16, 2, 64}, {16 * 2 * 128, 2 * 128, 128, 2}, 1);
         },
         ": a pool's head_dim must be contiguous"},
        {"the pools, then the window",
         [](call& c) {
             c.v_pool = c.v_pool.contiguous();
             c.sliding_window = 0;
         },
         pools},
        {"the window, then the pool's head_dim",
         [](call& c) {
             c.sliding_window = 0;
             // A q of head dim 128 no longer matches the pool of 64.
             c.q = at::zeros({5, 4, 128}, f32);
         },
         ": sliding_window must be at least 1"},
        {"the pool's head_dim, then head_dim 513", [](call& c) { c.q = at::zeros({5, 4, 513}, f32); },
         ": pool head_dim must match q"},
        {"head_dim 513, then the grouping",
         [](call& c) {
             std::tie(c.k_pool, c.v_pool) = padded_pools(513);
             // Three q heads over two KV heads, together with an odd head_dim.
             c.q = at::zeros({5, 3, 513}, f32);
         },
         ": head_dim must be even and <= 512"},
        {"the grouping, then seqlens_k",
         [](call& c) {
             // The head count breaks the grouping rule, and seqlens_k is int64 as well.
             c.q = at::zeros({5, 3, 64}, f32);
             c.seqlens_k = c.seqlens_k.to(at::kLong);
         },
         ": n_q_heads must be a multiple of n_kv_heads"},
        {"seqlens_k, then page_tables",
         [](call& c) {
             c.seqlens_k = c.seqlens_k.to(at::kLong);
             c.page_tables = c.page_tables.to(at::kLong);
         },
         ": seqlens_k must be int32 [num_seqs]"},
        {"page_tables, then rope_layout",
         [](call& c) {
             c.page_tables = c.page_tables.to(at::kLong);
             c.rope_layout = c.rope_layout.to(at::kLong);
         },
         ": page_tables must be int32 [num_seqs, max_pages]"},
        {"rope_layout, then cu_seqlens_q",
         [](call& c) {
             c.rope_layout = c.rope_layout.to(at::kLong);
             c.cu_seqlens_q = c.cu_seqlens_q->to(at::kLong);
         },
         ": rope_layout must be int32 [num_seqs, 3]"},
        {"rope_layout, then one row per sequence",
         [](call& c) {
             c.name = "attn_decode";
             c.cu_seqlens_q.reset();
             // Decode with 5 rows would also break the one-row-per-sequence rule, but rope_layout
             // is checked first.
             c.rope_layout = c.rope_layout.to(at::kLong);
         },
         ": rope_layout must be int32 [num_seqs, 3]"},
        {"cu_seqlens_q, then the mass trio",
         [](call& c) {
             c.cu_seqlens_q = c.cu_seqlens_q->to(at::kLong);
             // With decay dropped, the trio is incomplete, but cu_seqlens_q speaks first.
             c.attention_mass_decay.reset();
         },
         ": cu_seqlens_q must be int32 [num_seqs + 1] on CUDA"},
        {"the mass trio, then their devices",
         [](call& c) {
             c.attention_mass_decay.reset();
             // The trio rule precedes the device check of its members.
             c.mass = at::empty({6, 16, 4}, elsewhere.dtype(at::kFloat));
         },
         ": mass, cu_view_pages and attention_mass_decay are passed together or not at all"},
        {"their devices, then mass",
         [](call& c) {
             c.cu_view_pages = at::empty({3}, elsewhere.dtype(at::kInt));
             // The device check covers the trio before mass's own dtype and shape rule.
             c.mass = c.mass->to(at::kDouble);
         },
         ": all inputs must be CUDA tensors"},
        {"mass, then cu_view_pages",
         [](call& c) {
             c.mass = c.mass->to(at::kDouble);
             c.cu_view_pages = c.cu_view_pages->to(at::kLong);
         },
         ": mass must be contiguous fp32 [total_view_pages, page_size, n_q_heads]"},
        {"cu_view_pages, then the decay",
         [](call& c) {
             c.cu_view_pages = c.cu_view_pages->to(at::kLong);
             c.attention_mass_decay = c.attention_mass_decay->to(at::kDouble);
         },
         ": cu_view_pages must be int32 [num_seqs + 1]"},
        {"the decay, then the weight",
         [](call& c) {
             c.attention_mass_decay = c.attention_mass_decay->to(at::kDouble);
             // A 32-channel weight for head dim 64 breaks the weight rule, which comes after the
             // decay rule.
             c.k_norm_weight = at::ones({32}, f32);
         },
         ": attention_mass_decay must be fp32 [num_seqs]"},
        {"the weight, then the capture",
         [](call& c) {
             c.k_norm_weight = at::ones({32}, f32);
             // An lse_capture of 19 elements, where 20 are needed, is reported only after the
             // weight.
             c.lse_capture = at::empty({19}, f32);
         },
         ": k_norm_weight must be a CUDA tensor of [head_dim]"},
    };
    expect_rules(cases);
}

TEST(PagedAttnBatch, EdgeCasesThatPass) {
    call c = call::prefill();
    // 510 is even and at most 512, so it passes. Padded pools keep the alignment rule satisfied.
    std::tie(c.k_pool, c.v_pool) = padded_pools(510);
    c.q = at::zeros({5, 4, 510}, f32);
    // The default 64-channel weight would fail against head dim 510, so it is dropped.
    c.k_norm_weight.reset();
    EXPECT_NO_THROW(c.run()) << "head_dim 510";

    c = call::prefill();
    // Twenty elements equal total_q × n_q_heads, so a flat capture is accepted.
    c.lse_capture = at::empty({20}, f32);
    EXPECT_NO_THROW(c.run()) << "a one-dimensional capture";

    c = call::prefill();
    // The same view for keys and values meets the rule of one shape and stride.
    c.v_pool = c.k_pool;
    EXPECT_NO_THROW(c.run()) << "keys that are the values";

    c = call::prefill();
    c.sliding_window = 1;
    // 1 is the smallest accepted window, and the batch stores it unchanged.
    EXPECT_EQ(c.run().sliding_window, 1);

    c = call::prefill();
    c.q = at::zeros({5, 4, 64}, at::kBFloat16);
    const testing::line_pools pools = testing::make_line_pools(6, 16, 2, 64, at::kBFloat16);
    c.k_pool = pools.k;
    c.v_pool = pools.v;
    // A bf16 weight: the batch converts it to fp32 and keeps the same values.
    c.k_norm_weight = at::randn({64}, f32).to(at::kBFloat16);
    const PagedAttnBatch batch = c.run();
    ASSERT_EQ(batch.k_norm_weight.scalar_type(), at::kFloat);
    EXPECT_TRUE(at::equal(batch.k_norm_weight, c.k_norm_weight->to(at::kFloat)));
}

// Tensors that already have the expected layout and dtype are held by the batch as the very same
// tensors, not copies.
TEST(PagedAttnBatch, SharesWhatIsAlreadyLaidOut) {
    const call c = call::prefill();
    const PagedAttnBatch b = c.run();
    EXPECT_TRUE(b.q.is_same(c.q));
    EXPECT_TRUE(b.k_pool.is_same(c.k_pool));
    EXPECT_TRUE(b.v_pool.is_same(c.v_pool));
    EXPECT_TRUE(b.page_tables.is_same(c.page_tables));
    EXPECT_TRUE(b.cu_seqlens_q.is_same(*c.cu_seqlens_q));
    EXPECT_TRUE(b.seqlens_k.is_same(c.seqlens_k));
    EXPECT_TRUE(b.rope_layout.is_same(c.rope_layout));
    EXPECT_TRUE(b.k_norm_weight.is_same(*c.k_norm_weight));
    EXPECT_TRUE(b.mass.is_same(*c.mass));
    EXPECT_TRUE(b.cu_view_pages.is_same(*c.cu_view_pages));
    EXPECT_TRUE(b.attention_mass_decay.is_same(*c.attention_mass_decay));
    EXPECT_TRUE(b.lse_capture.is_same(*c.lse_capture));
    // rope_turns_per_position returns the same tensor for the same rope, head_dim and device, so
    // the batch holds that shared table.
    EXPECT_TRUE(b.rope_turns.is_same(rope_turns_per_position(c.rope, 64, c.q.device())));
    EXPECT_EQ(b.rope_turns.scalar_type(), at::kLong);
    // 32 entries for head dim 64 at partial rotary factor 1.0.
    EXPECT_EQ(b.rope_turns.numel(), 32);
    // out is new, shaped and typed like q.
    EXPECT_EQ(b.out.sizes(), c.q.sizes());
    EXPECT_EQ(b.out.scalar_type(), c.q.scalar_type());
    EXPECT_TRUE(b.out.is_contiguous());
    // A distinct allocation, so the kernel's writes to out never touch q.
    EXPECT_NE(b.out.data_ptr(), c.q.data_ptr());
}

TEST(PagedAttnBatch, CopiesWhatIsNotLaidOut) {
    call c = call::prefill();
    // Same shape [5, 4, 64] as a valid q, but built through a transpose, so it is not contiguous.
    c.q = at::randn({5, 64, 4}, f32).transpose(1, 2);
    // The transpose yields [[0, 1, 2], [3, 4, 5]], the same values as the valid table, as a
    // non-contiguous view.
    c.page_tables = at::tensor({0, 3, 1, 4, 2, 5}, i32).view({3, 2}).t();
    // A step-2 slice yields {0, 2, 5} with stride 2.
    c.cu_seqlens_q = at::tensor({0, 9, 2, 9, 5, 9}, i32).slice(0, 0, 6, 2);
    // This yields {0, 3, 6}, again with stride 2.
    c.cu_view_pages = at::tensor({0, 9, 3, 9, 6, 9}, i32).slice(0, 0, 6, 2);
    // A float64 weight is converted to fp32 rather than rejected.
    c.k_norm_weight = at::randn({64}, at::kDouble);
    const PagedAttnBatch b = c.run();
    for (const auto& [mine, theirs] : {std::pair{b.q, c.q}, {b.page_tables, c.page_tables},
                                       {b.cu_seqlens_q, *c.cu_seqlens_q}, {b.cu_view_pages, *c.cu_view_pages}}) {
        EXPECT_TRUE(mine.is_contiguous());
        EXPECT_FALSE(mine.is_same(theirs));
        // at::equal compares values, so a contiguous copy of a strided view passes here.
        EXPECT_TRUE(at::equal(mine, theirs));
    }
    EXPECT_EQ(b.k_norm_weight.scalar_type(), at::kFloat);
    EXPECT_TRUE(at::equal(b.k_norm_weight, c.k_norm_weight->to(at::kFloat)));
}

TEST(PagedAttnBatch, SizesAndTheParameterRecord) {
    call c = call::prefill();
    c.sliding_window = 7;
    c.mass_base = 2.5;
    // The batch keeps the double 0.1. The typed record stores 0.1f.
    c.scale = 0.1;  // not a float: narrowed
    const PagedAttnBatch b = c.run();
    EXPECT_EQ(b.num_seqs, 2);
    EXPECT_EQ(b.total_q, 5);
    EXPECT_EQ(b.n_q_heads, 4);
    EXPECT_EQ(b.n_kv_heads, 2);
    EXPECT_EQ(b.head_dim, 64);
    EXPECT_EQ(b.page_size, 16);
    // max_pages comes from the second dimension of page_tables.
    EXPECT_EQ(b.max_pages, 3);
    EXPECT_EQ(b.scale, 0.1);
    EXPECT_EQ(b.mass_base, 2.5);

    const PagedAttnParams<float> p = b.params<float>();
    EXPECT_EQ(p.q, b.q.const_data_ptr<float>());
    // The pools are shared, not copied, so the record points at the caller's own storage.
    EXPECT_EQ(p.k_pool, c.k_pool.const_data_ptr<float>());
    EXPECT_EQ(p.v_pool, c.v_pool.const_data_ptr<float>());
    // The cache's layout: line, token, head.
    EXPECT_EQ(p.page_stride, 2 * 2 * 16 * 64);
    EXPECT_EQ(p.token_stride, 64);
    EXPECT_EQ(p.head_stride, 2 * 16 * 64);
    EXPECT_EQ(p.page_tables, b.page_tables.const_data_ptr<std::int32_t>());
    EXPECT_EQ(p.cu_seqlens_q, b.cu_seqlens_q.const_data_ptr<std::int32_t>());
    EXPECT_EQ(p.seqlens_k, b.seqlens_k.const_data_ptr<std::int32_t>());
    EXPECT_EQ(p.rope_layout, b.rope_layout.const_data_ptr<std::int32_t>());
    EXPECT_EQ(p.rope_turns, b.rope_turns.const_data_ptr<std::int64_t>());
    EXPECT_EQ(p.k_norm_weight, b.k_norm_weight.const_data_ptr<float>());
    // mass, out and lse_capture use data_ptr, not const_data_ptr: these are the tensors the kernel
    // writes.
    EXPECT_EQ(p.mass, b.mass.data_ptr<float>());
    EXPECT_EQ(p.cu_view_pages, b.cu_view_pages.const_data_ptr<std::int32_t>());
    EXPECT_EQ(p.attention_mass_decay, b.attention_mass_decay.const_data_ptr<float>());
    EXPECT_EQ(p.mass_base, 2.5f);
    EXPECT_EQ(p.out, b.out.data_ptr<float>());
    EXPECT_EQ(p.lse_capture, b.lse_capture.data_ptr<float>());
    EXPECT_EQ(p.num_seqs, 2);
    EXPECT_EQ(p.n_q_heads, 4);
    EXPECT_EQ(p.n_kv_heads, 2);
    EXPECT_EQ(p.head_dim, 64);
    EXPECT_EQ(p.max_pages, 3);
    // group is n_q_heads / n_kv_heads = 4 / 2.
    EXPECT_EQ(p.group, 2);
    // Six view pages, matching the first dimension of mass and the last entry of cu_view_pages.
    EXPECT_EQ(p.total_view_pages, 6);
    EXPECT_EQ(p.sliding_window, 7);
    EXPECT_EQ(p.scale, 0.1f);

    // The untyped record carries the same addresses.
    const PagedAttnParams<void> untyped = b.params<void>();
    EXPECT_EQ(untyped.q, static_cast<const void*>(p.q));
    // retyped<float> turns the void record back into a float one with the same addresses.
    EXPECT_EQ(retyped<float>(untyped).out, p.out);
}

TEST(PagedAttnBatch, AbsentAndEmptyTensorsGiveNullPointers) {
    call c = call::decode();
    c.k_norm_weight.reset();
    c.mass.reset();
    c.cu_view_pages.reset();
    c.attention_mass_decay.reset();
    c.lse_capture.reset();
    PagedAttnParams<float> p = c.run().params<float>();
    // Decode has no cu_seqlens_q, so its pointer is null.
    EXPECT_EQ(p.cu_seqlens_q, nullptr);
    EXPECT_EQ(p.k_norm_weight, nullptr);
    EXPECT_EQ(p.mass, nullptr);
    EXPECT_EQ(p.cu_view_pages, nullptr);
    EXPECT_EQ(p.attention_mass_decay, nullptr);
    EXPECT_EQ(p.lse_capture, nullptr);
    EXPECT_EQ(p.total_view_pages, 0);
    // With no mass and no window, the counts read 0. The kernels have no other sign of their
    // absence.
    EXPECT_EQ(p.sliding_window, 0);

    // A call without sequences: every per-sequence tensor is empty.
    c = call::decode();
    c.q = at::zeros({0, 4, 64}, f32);
    c.page_tables = at::zeros({0, 3}, i32);
    c.seqlens_k = at::zeros({0}, i32);
    c.rope_layout = at::zeros({0, 3}, i32);
    c.mass = at::zeros({0, 16, 4}, f32);
    // A single offset of 0: num_seqs + 1 elements for zero sequences.
    c.cu_view_pages = at::zeros({1}, i32);
    c.attention_mass_decay = at::zeros({0}, f32);
    // Zero elements equal total_q × n_q_heads = 0 × 4.
    c.lse_capture = at::zeros({0}, f32);
    p = c.run().params<float>();
    EXPECT_EQ(p.q, nullptr);
    EXPECT_EQ(p.out, nullptr);
    EXPECT_EQ(p.page_tables, nullptr);
    EXPECT_EQ(p.mass, nullptr);
    EXPECT_EQ(p.lse_capture, nullptr);
    // cu_view_pages still holds one element, so it keeps a real pointer, while every empty tensor
    // gives null.
    EXPECT_NE(p.cu_view_pages, nullptr);
}

TEST(PagedAttnBatch, AWindowBeyondInt32SeesEverything) {
    call c = call::prefill();
    c.sliding_window = (1L << 32) + 5;  // truncated, it would be a window of 5
    // Values past the int32 range clamp to INT32_MAX instead of wrapping to 5.
    EXPECT_EQ(c.run().params<float>().sliding_window, INT32_MAX);
}

TEST(SeqMass, TheConditionPerSequence) {
    // Rows [first, end) of a mass tensor of 10 view pages, page size 16.
    EXPECT_TRUE(seq_mass(0, 2, 16, 32, 10));
    // Rows [8, 10) end exactly at the tensor's 10 rows, and 17 keys fit in 32 slots.
    EXPECT_TRUE(seq_mass(8, 10, 16, 17, 10));
    EXPECT_FALSE(seq_mass(-1, 2, 16, 1, 10));   // before the tensor
    EXPECT_FALSE(seq_mass(0, 2, 16, 33, 10));   // a slot beyond its rows
    EXPECT_FALSE(seq_mass(9, 11, 16, 17, 10));  // beyond the tensor
    const std::int32_t cu[] = {0, 2, 5}, lens[] = {32, 40};
    // Sequence 0 gets 2 pages (32 slots) for 32 keys, and sequence 1 gets 3 pages (48 slots) for
    // 40. The last offset, 5, fits 5 rows.
    EXPECT_TRUE(seq_mass_holds(cu, lens, 16, 5));
    // Only 4 rows exist, but the offsets reach 5.
    EXPECT_FALSE(seq_mass_holds(cu, lens, 16, 4));
    const std::int32_t long_lens[] = {32, 49};
    // 49 keys exceed sequence 1's 48 slots.
    EXPECT_FALSE(seq_mass_holds(cu, long_lens, 16, 5));
    // Two offsets for two lengths fail, even though the lengths match.
    EXPECT_FALSE(seq_mass_holds(std::span(cu, 2), lens, 16, 5));
}

}  // namespace
}  // namespace vantorel::attn
