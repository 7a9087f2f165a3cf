#pragma once
// A stand-in for a real model behind the Model interface, for engine tests.
//
// Every forwarded token is written into the pools through the step's page
// tables, each KV head and channel with its own value (fake_key and
// fake_value: the token, the KV layer, the head and the channel), and the
// logits come only from what the pools hold over each row's visible slots.
// Every element read must be what the token in its slot wrote, so a wrong
// head stride, swapped heads or channels, keys and values mixed up or a
// page that lost its content fails the step, while a wrong line, a stale
// table, an early release, an off-by-one position or a page of another
// prefix changes the tokens; fake_next_token() predicts every greedy token
// from the view's token ids alone. A write to a line that another sequence
// of the step sees, or (with holds_line) to any line the sequence does not
// hold, fails the step too. Every step record is checked on entry; a
// violation throws std::logic_error ("fake model: ..."), which stops the
// engine's loop.
//
// Test code: plain torch operators, most of the work on CPU copies.
#include "device/tensor.h"
#include "model/model.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vantorel::testing {

// A KV layer description for tests.
inline kv_layer fake_layer(std::int64_t n_kv_heads, std::int64_t head_dim, std::int64_t n_q_heads, bool k_eq_v = false,
                           std::optional<std::int64_t> sliding_window = std::nullopt) {
    kv_layer layer;
    layer.n_kv_heads = n_kv_heads;
    layer.head_dim = head_dim;
    layer.n_q_heads = n_q_heads;
    layer.k_eq_v = k_eq_v;
    layer.sliding_window = sliding_window;
    return layer;
}

// What the pools hold for token t at KV head h, channel d: keys t + 1000h + d
// (so head 0, channel 0 holds the token itself), values the negative of
// 3t + layer + 1 + 1000h + d; a k_eq_v layer's values are its keys. Exact in
// float32, and in the half types for the small vocabularies, heads and
// channels of the tests.
inline double fake_key(std::int64_t t, std::int64_t head = 0, std::int64_t channel = 0) {
    return static_cast<double>(t + 1000 * head + channel);
}
inline double fake_value(std::int64_t t, std::size_t layer, bool k_eq_v, std::int64_t head = 0,
                         std::int64_t channel = 0) {
    if (k_eq_v) return fake_key(t, head, channel);
    return -static_cast<double>(3 * t + static_cast<std::int64_t>(layer) + 1 + 1000 * head + channel);
}

// What a slot holding token t adds to a score in KV layer `layer`, beside its
// position term: minus its value at head 0, channel 0 (t for a k_eq_v layer).
inline std::int64_t fake_weight(std::int64_t t, std::size_t layer, bool k_eq_v) {
    return static_cast<std::int64_t>(k_eq_v ? fake_key(t) : -fake_value(t, layer, false));
}

struct fake_model_options {
    std::vector<kv_layer> layers{fake_layer(1, 4, 1)};
    std::int64_t vocab_size = 97;
    std::int64_t page_size = 16;
    // The predicted token's logit; every other logit is 0.
    double peak = 10.0;
    // Check the engine's choice of logit rows: the last row of each sequence
    // in a prefill group, none (every row) in a decode group.
    bool engine_logit_rows = true;
    // Attention mass of a view page that a step's rows see, in a relevance
    // layer of a group with cu_view_pages: by the token in the page's first
    // slot and the view page index. Empty: no mass.
    std::function<float(std::int64_t first_token, std::int64_t view_page)> mass{};
    std::vector<std::int64_t> relevance_layers{};  // model layer i reads KV layer i
    // Whether sequence s of the step's prefill or decode group holds `line`
    // of KV layer `layer` for view page `page`; every page a row writes or
    // reads must pass. Set by rigs that know the step's sequences; empty:
    // only the step's own tables are checked.
    std::function<bool(bool prefill, std::int64_t s, std::size_t layer, std::int64_t page, std::int64_t line)>
        holds_line{};
};

// The token that follows a view whose slot j holds token view[j], as the
// model computes it for the row at the view's last slot:
//   sum over KV layers l, over the slots j the row sees in l, of
//   (view[j] + 1) * (j + 1) + fake_weight(view[j], l), modulo the vocabulary.
inline std::int64_t fake_next_token(const fake_model_options& options, std::span<const std::int64_t> view) {
    const auto n = static_cast<std::int64_t>(view.size());
    std::int64_t score = 0;
    for (std::size_t l = 0; l < options.layers.size(); ++l) {
        const kv_layer& layer = options.layers[l];
        std::int64_t lo = 0;
        if (layer.sliding_window && *layer.sliding_window > 0) lo = std::max<std::int64_t>(0, n - *layer.sliding_window);
        for (std::int64_t j = lo; j < n; ++j)
            score += (view[j] + 1) * (j + 1) + fake_weight(view[j], l, layer.k_eq_v);
    }
    return score % options.vocab_size;
}

// What the test keeps of a model that the engine owns: the planned failures
// and a host copy of every step record received.
class fake_model_controls {
public:
    // Step k (from 0) throws std::runtime_error before touching anything.
    std::atomic<std::int64_t> throw_at_step{-1};
    // Step k counts `blocked` down and waits for `release` before it runs.
    std::atomic<std::int64_t> block_at_step{-1};
    std::latch blocked{1};
    std::latch release{1};

    std::uint64_t steps_started() const { return started_.load(); }
    // Host copies of the step records, in call order.
    std::vector<StepBatch> steps() const {
        std::lock_guard lock(mutex_);
        return steps_;
    }

private:
    friend class fake_model;
    std::atomic<std::uint64_t> started_{0};
    mutable std::mutex mutex_;
    std::vector<StepBatch> steps_;
};

class fake_model final : public Model {
public:
    explicit fake_model(fake_model_options options = {})
        : options_(std::move(options)), controls_(std::make_shared<fake_model_controls>()) {
        set_relevance_layers(options_.relevance_layers);
    }

    std::shared_ptr<fake_model_controls> controls() const { return controls_; }
    const fake_model_options& options() const { return options_; }

    std::vector<kv_layer> kv_layers() const override { return options_.layers; }

    void set_relevance_layers(const std::vector<std::int64_t>& layers) override {
        const std::set<std::int64_t> distinct(layers.begin(), layers.end());
        relevance_.assign(distinct.begin(), distinct.end());
    }
    bool has_relevance_layers() const override { return !relevance_.empty(); }

    StepLogits forward(const StepBatch& step, std::span<const kv> pools) override {
        const auto index = static_cast<std::int64_t>(controls_->started_++);
        if (controls_->throw_at_step.load() == index)
            throw std::runtime_error("fake model: failure planned at step " + std::to_string(index));
        if (controls_->block_at_step.load() == index) {
            controls_->blocked.count_down();
            controls_->release.wait();
        }
        check_pools(pools);
        if (step.prefill) check_group(*step.prefill, true, pools);
        if (step.decode) check_group(*step.decode, false, pools);
        {
            std::lock_guard lock(controls_->mutex_);
            controls_->steps_.push_back(host_copy(step));
        }
        StepLogits logits;
        if (step.prefill) logits.prefill = run_group(*step.prefill, pools);
        if (step.decode) logits.decode = run_group(*step.decode, pools);
        return logits;
    }

private:
    [[noreturn]] static void fail(const std::string& what) { throw std::logic_error("fake model: " + what); }
    static void require(bool ok, const std::string& what) {
        if (!ok) fail(what);
    }

    static at::Tensor host(const at::Tensor& t) { return t.defined() ? t.to(at::kCPU).clone() : t; }

    static StepBatch host_copy(const StepBatch& step) {
        auto copy = [](const GroupBatch& g) {
            GroupBatch h;
            h.token_ids = host(g.token_ids);
            h.positions = host(g.positions);
            h.page_tables = host(g.page_tables);
            h.cu_seqlens_q = host(g.cu_seqlens_q);
            h.prefill_seqlens_k = host(g.prefill_seqlens_k);
            h.decode_seqlens_k = host(g.decode_seqlens_k);
            h.rope_layout = host(g.rope_layout);
            h.cu_view_pages = host(g.cu_view_pages);
            h.page_mass = host(g.page_mass);
            h.attention_mass_decay = host(g.attention_mass_decay);
            h.mass_base = g.mass_base;
            h.logit_rows = host(g.logit_rows);
            return h;
        };
        StepBatch h;
        if (step.prefill) h.prefill = copy(*step.prefill);
        if (step.decode) h.decode = copy(*step.decode);
        return h;
    }

    static std::vector<std::int64_t> values64(const at::Tensor& t) {
        const at::Tensor c = t.to(at::kCPU).to(at::kLong).contiguous();
        return {c.data_ptr<std::int64_t>(), c.data_ptr<std::int64_t>() + c.numel()};
    }

    void check_tensor(const at::Tensor& t, const char* name, at::ScalarType dtype, std::vector<std::int64_t> sizes,
                      const at::Device& device) const {
        require(t.defined(), std::string(name) + " is undefined");
        require(t.scalar_type() == dtype, std::string(name) + " has dtype " + std::string(c10::toString(t.scalar_type())));
        require(t.sizes() == at::IntArrayRef(sizes), std::string(name) + " has the wrong sizes");
        require(device::is_device_tensor(t) && t.device() == device, std::string(name) + " is not on the pools' device");
    }

    void check_pools(std::span<const kv> pools) const {
        require(pools.size() == options_.layers.size(), "the pool list does not have one kv per KV layer");
        for (std::size_t l = 0; l < pools.size(); ++l) {
            const kv_layer& layer = options_.layers[l];
            const at::Tensor& k = pools[l].k_pool;
            require(k.defined() && pools[l].v_pool.defined() && k.dim() == 4 && k.size(1) == options_.page_size &&
                        k.size(2) == layer.n_kv_heads && k.size(3) == layer.head_dim &&
                        pools[l].v_pool.sizes() == k.sizes(),
                    "the pools of KV layer " + std::to_string(l) + " have the wrong shape");
            require(!layer.k_eq_v || k.is_same(pools[l].v_pool), "a k_eq_v layer's pools differ");
        }
    }

    void check_group(const GroupBatch& g, bool prefill, std::span<const kv> pools) const {
        const at::Device dev = pools[0].k_pool.device();
        const std::string kind = prefill ? "prefill group: " : "decode group: ";
        auto need = [&](bool ok, const std::string& what) { require(ok, kind + what); };
        need(g.token_ids.defined() && g.token_ids.dim() == 1, "token_ids is not 1-D");
        const std::int64_t T = g.token_ids.size(0);
        need(T > 0, "no query row");
        need(g.rope_layout.defined() && g.rope_layout.dim() == 2, "rope_layout is not 2-D");
        const std::int64_t S = g.rope_layout.size(0);
        const auto L = static_cast<std::int64_t>(options_.layers.size());
        check_tensor(g.token_ids, "token_ids", at::kLong, {T}, dev);
        check_tensor(g.positions, "positions", at::kLong, {T}, dev);
        check_tensor(g.rope_layout, "rope_layout", at::kInt, {S, 3}, dev);
        need(g.page_tables.defined() && g.page_tables.dim() == 3, "page_tables is not 3-D");
        check_tensor(g.page_tables, "page_tables", at::kInt, {L, S, g.page_tables.size(2)}, dev);
        need(g.mass_base == 0.0, "mass_base is not 0");

        std::vector<std::int64_t> cu(S + 1);
        std::vector<std::int64_t> seqlens;
        if (prefill) {
            need(!g.decode_seqlens_k.defined(), "decode_seqlens_k is defined");
            check_tensor(g.cu_seqlens_q, "cu_seqlens_q", at::kInt, {S + 1}, dev);
            check_tensor(g.prefill_seqlens_k, "prefill_seqlens_k", at::kInt, {S}, dev);
            cu = values64(g.cu_seqlens_q);
            seqlens = values64(g.prefill_seqlens_k);
            need(cu[0] == 0 && cu[S] == T, "cu_seqlens_q does not run from 0 to T");
            for (std::int64_t s = 0; s < S; ++s) need(cu[s + 1] > cu[s], "a sequence has no row");
        } else {
            need(!g.cu_seqlens_q.defined() && !g.prefill_seqlens_k.defined(), "prefill fields are defined");
            check_tensor(g.decode_seqlens_k, "decode_seqlens_k", at::kInt, {S}, dev);
            need(T == S, "not one row per sequence");
            for (std::int64_t s = 0; s <= S; ++s) cu[s] = s;
            seqlens = values64(g.decode_seqlens_k);
        }

        const std::vector<std::int64_t> tokens = values64(g.token_ids);
        const std::vector<std::int64_t> positions = values64(g.positions);
        const std::vector<std::int64_t> layout = values64(g.rope_layout);
        const std::int64_t capacity = g.page_tables.size(2);
        for (std::int64_t r = 0; r < T; ++r)
            need(tokens[r] >= 0 && tokens[r] < options_.vocab_size, "token id " + std::to_string(tokens[r]) + " is outside the vocabulary");
        for (std::int64_t s = 0; s < S; ++s) {
            const std::int64_t q = cu[s + 1] - cu[s];
            need(seqlens[s] >= q, "a sequence has more rows than keys");
            need(seqlens[s] <= capacity * options_.page_size, "a sequence's keys reach beyond its page table");
            for (std::int64_t i = 0; i < q; ++i)
                need(positions[cu[s] + i] == seqlens[s] - q + i,
                     "row " + std::to_string(cu[s] + i) + " has position " + std::to_string(positions[cu[s] + i]) +
                         ", expected " + std::to_string(seqlens[s] - q + i));
            need(layout[3 * s] == 0 && layout[3 * s + 1] == 0 && layout[3 * s + 2] == -1,
                 "rope_layout is not the identity (0, 0, -1)");
        }

        if (options_.engine_logit_rows) {
            if (prefill) {
                check_tensor(g.logit_rows, "logit_rows", at::kLong, {S}, dev);
                const std::vector<std::int64_t> rows = values64(g.logit_rows);
                for (std::int64_t s = 0; s < S; ++s) need(rows[s] == cu[s + 1] - 1, "logit_rows is not the last row of each sequence");
            } else {
                need(!g.logit_rows.defined(), "logit_rows is defined");
            }
        } else if (g.logit_rows.defined()) {
            need(g.logit_rows.dim() == 1 && g.logit_rows.scalar_type() == at::kLong, "logit_rows is not int64 1-D");
            for (std::int64_t r : values64(g.logit_rows)) need(r >= 0 && r < T, "a logit row is out of range");
        }

        const bool mass = g.cu_view_pages.defined();
        need(mass == g.page_mass.defined() && mass == g.attention_mass_decay.defined(),
             "cu_view_pages, page_mass and attention_mass_decay are not defined together");
        if (mass) {
            check_tensor(g.cu_view_pages, "cu_view_pages", at::kInt, {S + 1}, dev);
            const std::vector<std::int64_t> pages = values64(g.cu_view_pages);
            need(pages[0] == 0, "cu_view_pages does not start at 0");
            for (std::int64_t s = 0; s < S; ++s) {
                need(pages[s + 1] >= pages[s], "cu_view_pages decreases");
                need((pages[s + 1] - pages[s]) * options_.page_size >= seqlens[s],
                     "a sequence's keys reach beyond its mass rows");
            }
            check_tensor(g.page_mass, "page_mass", at::kFloat, {pages[S]}, dev);
            need(g.page_mass.count_nonzero().item<std::int64_t>() == 0, "page_mass is not zeroed");
            check_tensor(g.attention_mass_decay, "attention_mass_decay", at::kFloat, {S}, dev);
            const at::Tensor d = g.attention_mass_decay.to(at::kCPU);
            need((d > 0).all().item<bool>() && (d <= 1).all().item<bool>(), "a decay is outside (0, 1]");
        }
    }

    // Writes the group's keys and values, then computes its logits (and
    // mass) from the pools.
    at::Tensor run_group(const GroupBatch& g, std::span<const kv> pools) {
        const std::int64_t P = options_.page_size;
        const std::int64_t T = g.token_ids.size(0);
        const std::int64_t S = g.rope_layout.size(0);
        const bool prefill = g.cu_seqlens_q.defined();
        const std::vector<std::int64_t> tokens = values64(g.token_ids);
        const std::vector<std::int64_t> positions = values64(g.positions);
        const std::vector<std::int64_t> seqlens = values64(prefill ? g.prefill_seqlens_k : g.decode_seqlens_k);
        std::vector<std::int64_t> cu(S + 1);
        if (prefill) cu = values64(g.cu_seqlens_q);
        else
            for (std::int64_t s = 0; s <= S; ++s) cu[s] = s;
        const at::Tensor tables = g.page_tables.to(at::kCPU).contiguous();
        const auto table = tables.accessor<std::int32_t, 3>();
        const std::int64_t capacity = tables.size(2);

        // The slots each sequence's first row sees in a layer, and everything after them.
        auto first_seen = [&](std::size_t l, std::int64_t pos) {
            const std::int64_t w = options_.layers[l].sliding_window.value_or(0);
            return w > 0 ? std::max<std::int64_t>(0, pos - w + 1) : 0;
        };
        std::vector<std::vector<std::int64_t>> lowest(pools.size(), std::vector<std::int64_t>(S, 0));
        for (std::size_t l = 0; l < pools.size(); ++l)
            for (std::int64_t s = 0; s < S; ++s) lowest[l][s] = first_seen(l, positions[cu[s]]);

        auto line_of = [&](std::size_t l, std::int64_t s, std::int64_t slot) {
            const std::int64_t page = slot / P;
            require(page < capacity, "slot " + std::to_string(slot) + " lies beyond the page table");
            const std::int64_t line = table[l][s][page];
            require(line >= 0 && line < pools[l].k_pool.size(0), "a page table names line " + std::to_string(line) +
                                                                         ", outside the pool");
            if (options_.holds_line)
                require(options_.holds_line(prefill, s, l, page, line),
                        "sequence " + std::to_string(s) + " does not hold line " + std::to_string(line) +
                            " of KV layer " + std::to_string(l) + " for its view page " + std::to_string(page));
            return line;
        };
        check_exclusive_writes(table, lowest, positions, seqlens, cu, pools.size());
        const at::TensorOptions index_options = at::TensorOptions().dtype(at::kLong);

        // Writes, every KV layer: every head and channel its own value.
        for (std::size_t l = 0; l < pools.size(); ++l) {
            const kv_layer& layer = options_.layers[l];
            std::vector<std::int64_t> lines, slots, written;
            for (std::int64_t s = 0; s < S; ++s)
                for (std::int64_t r = cu[s]; r < cu[s + 1]; ++r) {
                    lines.push_back(line_of(l, s, positions[r]));
                    slots.push_back(positions[r] % P);
                    written.push_back(tokens[r]);
                }
            const at::Device dev = pools[l].k_pool.device();
            const at::Tensor li = at::tensor(lines, index_options).to(dev);
            const at::Tensor si = at::tensor(slots, index_options).to(dev);
            const at::Tensor t = at::tensor(written, at::TensorOptions().dtype(at::kDouble));
            pools[l].k_pool.index_put_({li, si}, expected_keys(t, layer).to(pools[l].k_pool.scalar_type()).to(dev));
            if (!layer.k_eq_v)
                pools[l].v_pool.index_put_({li, si}, expected_values(t, l, layer).to(pools[l].v_pool.scalar_type()).to(dev));
        }

        // Reads: per sequence and layer, from the slots its first row sees.
        std::vector<double> score(T, 0.0);
        for (std::size_t l = 0; l < pools.size(); ++l) {
            const kv_layer& layer = options_.layers[l];
            for (std::int64_t s = 0; s < S; ++s) {
                const std::int64_t lo = lowest[l][s];
                const std::int64_t n = seqlens[s];
                std::vector<std::int64_t> lines, slots;
                for (std::int64_t t = lo; t < n; ++t) {
                    lines.push_back(line_of(l, s, t));
                    slots.push_back(t % P);
                }
                const std::vector<std::int64_t> seen = read_tokens(pools, l, s, lo, lines, slots);
                // prefix[i] = contributions of slots lo .. lo + i - 1
                std::vector<double> prefix(n - lo + 1, 0.0);
                for (std::int64_t t = lo; t < n; ++t) {
                    const std::int64_t token = seen[t - lo];
                    prefix[t - lo + 1] = prefix[t - lo] + static_cast<double>((token + 1) * (t + 1) +
                                                                              fake_weight(token, l, layer.k_eq_v));
                }
                for (std::int64_t r = cu[s]; r < cu[s + 1]; ++r)
                    score[r] += prefix[positions[r] - lo + 1] - prefix[first_seen(l, positions[r]) - lo];
            }
        }

        if (g.cu_view_pages.defined() && options_.mass) add_mass(g, pools, lowest, seqlens, line_of);

        // Logits of the wanted rows.
        std::vector<std::int64_t> rows;
        if (g.logit_rows.defined()) rows = values64(g.logit_rows);
        else
            for (std::int64_t r = 0; r < T; ++r) rows.push_back(r);
        const auto R = static_cast<std::int64_t>(rows.size());
        at::Tensor logits = at::zeros({R, options_.vocab_size}, at::TensorOptions().dtype(at::kFloat));
        for (std::int64_t i = 0; i < R; ++i) logits[i][next_of(score[rows[i]])] = options_.peak;
        return logits.to(pools[0].k_pool.scalar_type()).to(pools[0].k_pool.device());
    }

    // [n, H, D] in double: what tokens t (double [n]) write as keys, or as
    // values, of a layer.
    static at::Tensor head_channel_offsets(const kv_layer& layer) {
        const at::TensorOptions f64 = at::TensorOptions().dtype(at::kDouble);
        return at::arange(layer.n_kv_heads, f64).mul(1000).view({1, -1, 1}) +
               at::arange(layer.head_dim, f64).view({1, 1, -1});
    }
    static at::Tensor expected_keys(const at::Tensor& t, const kv_layer& layer) {
        return t.view({-1, 1, 1}) + head_channel_offsets(layer);
    }
    static at::Tensor expected_values(const at::Tensor& t, std::size_t l, const kv_layer& layer) {
        if (layer.k_eq_v) return expected_keys(t, layer);
        return -(t.view({-1, 1, 1}) * 3 + static_cast<double>(l + 1) + head_channel_offsets(layer));
    }

    // The tokens in the slots of one sequence's view in layer l (from view
    // slot lo on), after checking that every head and channel of every slot
    // holds what that token wrote.
    std::vector<std::int64_t> read_tokens(std::span<const kv> pools, std::size_t l, std::int64_t s, std::int64_t lo,
                                          const std::vector<std::int64_t>& lines, const std::vector<std::int64_t>& slots) const {
        const kv_layer& layer = options_.layers[l];
        const at::ScalarType dtype = pools[l].k_pool.scalar_type();
        const at::Device dev = pools[l].k_pool.device();
        const at::TensorOptions index_options = at::TensorOptions().dtype(at::kLong);
        const at::Tensor li = at::tensor(lines, index_options).to(dev);
        const at::Tensor si = at::tensor(slots, index_options).to(dev);
        const at::Tensor k = pools[l].k_pool.index({li, si}).to(at::kCPU).to(at::kDouble);
        const at::Tensor v = pools[l].v_pool.index({li, si}).to(at::kCPU).to(at::kDouble);
        const at::Tensor t = k.select(2, 0).select(1, 0).contiguous();
        // What the pools would hold, rounded as they round it.
        const at::Tensor want_k = expected_keys(t, layer).to(dtype).to(at::kDouble);
        const at::Tensor want_v = expected_values(t, l, layer).to(dtype).to(at::kDouble);
        const at::Tensor wrong = k.ne(want_k).logical_or(v.ne(want_v)).logical_or(t.ne(t.round()).view({-1, 1, 1}));
        if (wrong.any().item<bool>()) {
            const at::Tensor at = wrong.nonzero()[0];
            const std::int64_t j = at[0].item<std::int64_t>(), h = at[1].item<std::int64_t>(), d = at[2].item<std::int64_t>();
            const auto number = [](const at::Tensor& x) {
                std::ostringstream out;
                out << x.item<double>();
                return out.str();
            };
            fail("KV layer " + std::to_string(l) + ", sequence " + std::to_string(s) + ", view slot " +
                 std::to_string(lo + j) + " (line " + std::to_string(lines[j]) + "): head " + std::to_string(h) +
                 ", channel " + std::to_string(d) + " holds key " + number(k[j][h][d]) + " and value " +
                 number(v[j][h][d]) + ", not what token " + number(t[j]) + " wrote");
        }
        const at::Tensor ids = t.to(at::kLong).contiguous();
        return {ids.data_ptr<std::int64_t>(), ids.data_ptr<std::int64_t>() + ids.numel()};
    }

    // A line that a sequence writes in this step is that sequence's page
    // alone: no other page that a row of the step reads or writes, of the
    // same or another sequence, may name it.
    template <class Table>
    void check_exclusive_writes(const Table& table, const std::vector<std::vector<std::int64_t>>& lowest,
                                const std::vector<std::int64_t>& positions, const std::vector<std::int64_t>& seqlens,
                                const std::vector<std::int64_t>& cu, std::size_t n_layers) const {
        const std::int64_t P = options_.page_size;
        const auto S = static_cast<std::int64_t>(seqlens.size());
        for (std::size_t l = 0; l < n_layers; ++l) {
            std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> writer;  // line -> (sequence, page)
            for (std::int64_t s = 0; s < S; ++s)
                for (std::int64_t r = cu[s]; r < cu[s + 1]; ++r) writer.try_emplace(table[l][s][positions[r] / P], s, positions[r] / P);
            for (std::int64_t s = 0; s < S; ++s)
                for (std::int64_t page = lowest[l][s] / P; page <= (seqlens[s] - 1) / P; ++page) {
                    const auto w = writer.find(table[l][s][page]);
                    if (w != writer.end() && w->second != std::pair{s, page})
                        fail("KV layer " + std::to_string(l) + ": line " + std::to_string(w->first) +
                             " is written by sequence " + std::to_string(w->second.first) + " for its view page " +
                             std::to_string(w->second.second) + " and seen by sequence " + std::to_string(s) +
                             " as its view page " + std::to_string(page));
                }
        }
    }

    std::int64_t next_of(double score) const {
        if (!std::isfinite(score)) return 0;
        double m = std::fmod(score, static_cast<double>(options_.vocab_size));
        if (m < 0) m += static_cast<double>(options_.vocab_size);
        return static_cast<std::int64_t>(m);
    }

    // Every page that a sequence's rows see in a relevance layer gets the
    // rule's mass for it (the largest over the layers), as the model glue
    // keeps the largest per page.
    template <class LineOf>
    void add_mass(const GroupBatch& g, std::span<const kv> pools, const std::vector<std::vector<std::int64_t>>& lowest,
                  const std::vector<std::int64_t>& seqlens, LineOf&& line_of) {
        const std::int64_t P = options_.page_size;
        const std::vector<std::int64_t> pages = values64(g.cu_view_pages);
        at::Tensor mass = g.page_mass.to(at::kCPU).clone();
        float* m = mass.data_ptr<float>();
        const auto S = static_cast<std::int64_t>(seqlens.size());
        for (std::int64_t layer : relevance_) {
            if (layer < 0 || layer >= static_cast<std::int64_t>(pools.size())) continue;
            const auto l = static_cast<std::size_t>(layer);
            for (std::int64_t s = 0; s < S; ++s)
                for (std::int64_t j = lowest[l][s] / P; j <= (seqlens[s] - 1) / P; ++j) {
                    const std::int64_t line = line_of(l, s, j * P);
                    const auto token = static_cast<std::int64_t>(pools[l].k_pool[line][0][0][0].item<double>());
                    float& entry = m[pages[s] + j];
                    entry = std::max(entry, options_.mass(token, j));
                }
        }
        g.page_mass.copy_(mass);
    }

    fake_model_options options_;
    std::vector<std::int64_t> relevance_;
    std::shared_ptr<fake_model_controls> controls_;
};

}  // namespace vantorel::testing
