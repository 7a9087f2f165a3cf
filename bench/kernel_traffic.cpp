// Memory traffic, bank conflicts and tensor-core work of the attention entry
// points at the shapes users run, counted by the SIMT emulator (nothing here
// is timed: one iteration of each case is as good as many). Per case:
//   kv_read_ratio       K and V pool bytes read over the minimum: every byte
//                       of the slots in view read once per KV head (decode
//                       and split decode: at most 1.02; prefill: at most
//                       kv_read_goal, the query tiles of a KV head times its
//                       group, each of which reads the keys it sees)
//   other_global_bytes  every other global byte counted, read or written:
//                       the kernels' vector and tile accesses (queries,
//                       outputs, partials, rotated keys), not the scalar
//                       reads of parameters that every thread repeats (page
//                       tables, lengths, rotary tables), which a cache serves
//   wavefront_ratio     shared-memory wavefronts over the conflict-free
//                       minimum; ldmatrix_ratio, cp_async_ratio and
//                       access_ratio the same for ldmatrix (whose tiles are
//                       swizzled so that it has no excess), cp.async
//                       destinations and the other counted shared accesses
//   mma_ratio           mma.sync m16n8k16 issued over the fewest the FLOPs of
//                       Q K^T and P V need
//   roofline_us         an estimate, not a measurement: the counted bytes at
//                       3.35 TB/s or the issued mma at 989 TFLOP/s (bf16
//                       dense), whichever takes longer
// Names: entry point (prefill; decode: the single pass; split: attn_decode_cuda
// as the planner chooses, where it splits), page size, head dimension, context, batch (prefill: the chunk's query
// rows, one sequence). bfloat16 throughout; Llama-3-8B-like heads (32 query,
// 8 KV) at head dimension 128, 16 query and 8 KV heads at Gemma 4's 256 and
// 512. Pages of different sequences share pool lines, so 64 sequences of
// 32768 tokens fit in memory; the counts do not depend on the data. Every
// block of the decode kernels serves one KV head (or one query head of its
// group), every prefill block one query head, and the view-key rotation's
// threads go over the KV heads alike; so decode runs one KV head with its
// group and prefill one query head with its KV head, and each launch's
// counts are multiplied by the heads it left out: the figures are those of
// the whole layer, in an eighth (decode) or a 32nd (prefill) of the time.
// The split path is called with the split count the planner picks for the
// whole layer.
//   bench_kernel_traffic --benchmark_filter=decode/p16
#include "device/device.h"
#include "kernels/attn_common.h"
#include "kernels/paged_attention.h"
#include "kernels/paged_common.h"
#include "kernels/paged_decode_launch.h"
#include "kernels/paged_prefill.h"
#include "simt/traffic.h"

#include <ATen/ops/full.h>
#include <ATen/ops/randn.h>
#include <ATen/ops/tensor.h>
#include <ATen/ops/zeros.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace vantorel;

enum class entry { prefill, decode, split };

struct traffic_case {
    entry kind;
    std::int64_t page_size;
    std::int64_t head_dim;
    std::int64_t context;
    std::int64_t batch;  // decode: sequences; prefill: query rows of the one sequence
    std::int64_t n_q_heads;
    std::int64_t n_kv_heads;
    std::int64_t splits = 0;  // split: the planner's choice for the whole shape
};

constexpr double kBandwidth = 3.35e12;  // bytes/s
constexpr double kTensorFlops = 989e12;
constexpr double kMmaFlops = 2.0 * 16 * 8 * 16;
constexpr std::int64_t kPrefillTileRows = 16;
// Pool lines shared by all sequences: enough for one sequence of the
// longest context.
constexpr std::int64_t kMaxPoolTokens = 32768;

struct inputs {
    at::Tensor q, k_pool, v_pool, page_tables, cu_seqlens_q, seqlens_k, rope_layout;
};

inputs make_inputs(const traffic_case& c) {
    const bool decode = c.kind != entry::prefill;
    const std::int64_t seqs = decode ? c.batch : 1;
    const std::int64_t rows = c.batch;  // one query row per sequence, or the chunk's rows
    const std::int64_t pages = (c.context + c.page_size - 1) / c.page_size;
    const std::int64_t lines = std::min(seqs * pages, kMaxPoolTokens / c.page_size);
    const auto bf16 = at::dtype(at::kBFloat16);
    inputs in;
    in.q = at::randn({rows, decode ? c.n_q_heads / c.n_kv_heads : 1, c.head_dim}, bf16);
    in.k_pool = at::randn({lines, c.page_size, 1, c.head_dim}, bf16);
    in.v_pool = at::randn({lines, c.page_size, 1, c.head_dim}, bf16);
    std::vector<std::int32_t> table(seqs * pages);
    for (std::int64_t i = 0; i < seqs * pages; ++i) table[i] = static_cast<std::int32_t>(i % lines);
    in.page_tables = at::tensor(table, at::kInt).view({seqs, pages});
    in.seqlens_k = at::full({seqs}, c.context, at::kInt);
    std::vector<std::int32_t> layout;
    for (std::int64_t s = 0; s < seqs; ++s) layout.insert(layout.end(), {0, 0, -1});
    in.rope_layout = at::tensor(layout, at::kInt).view({seqs, 3});
    if (!decode) in.cu_seqlens_q = at::tensor(std::vector<std::int32_t>{0, static_cast<std::int32_t>(rows)}, at::kInt);
    return in;
}

// What the call must do at the least: K and V bytes, and FLOPs of both products.
struct minimum {
    double kv_bytes;
    double flops;
};

minimum minimum_of(const traffic_case& c) {
    const double element = 2;
    if (c.kind != entry::prefill) {
        const double kv = 2.0 * c.batch * c.context * c.n_kv_heads * c.head_dim * element;
        return {kv, 4.0 * c.batch * c.n_q_heads * c.context * c.head_dim};
    }
    // One sequence: row i of the chunk sees context - batch + i + 1 keys.
    const double kv = 2.0 * c.context * c.n_kv_heads * c.head_dim * element;
    double seen = 0;
    for (std::int64_t i = 0; i < c.batch; ++i) seen += static_cast<double>(c.context - c.batch + i + 1);
    return {kv, 4.0 * c.n_q_heads * seen * c.head_dim};
}

// The single pass, as attn_decode_cuda launches it when the planner keeps
// one split (on this virtual device, with 132 multiprocessors, it splits
// every batch here).
at::Tensor decode_single_pass(const inputs& in, const rope_parameters& rope, double scale) {
    const attn::PagedAttnBatch batch =
        attn::paged_attn_batch("attn_decode", in.q, in.k_pool, in.v_pool, in.page_tables, std::nullopt, in.seqlens_k,
                               in.rope_layout, rope, scale, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                               std::nullopt, 0.0, std::nullopt);
    attn::dispatch_page_head("attn_decode", batch.page_size, batch.head_dim,
                             [&]<int P, int D>(attn::int_constant<P>, attn::int_constant<D>) {
                                 launch_decode_single<true, P, D>(
                                     batch.params<void>(), decode_scratch{},
                                     static_cast<unsigned>(batch.num_seqs * batch.n_kv_heads),
                                     device::current_stream());
                             });
    return batch.out;
}

void run_case(benchmark::State& state, traffic_case c) {
    const inputs in = make_inputs(c);
    const rope_parameters rope{.theta = 500000.0};
    const double scale = 1.0 / std::sqrt(static_cast<double>(c.head_dim));
    const auto bytes_of = [](const at::Tensor& t) { return t.numel() * t.element_size(); };
    std::vector<simt::launch_traffic> launches;
    for (auto _ : state) {
        simt::traffic_recorder recorder({{in.k_pool.const_data_ptr(), static_cast<std::size_t>(bytes_of(in.k_pool))},
                                         {in.v_pool.const_data_ptr(), static_cast<std::size_t>(bytes_of(in.v_pool))}});
        at::Tensor out;
        if (c.kind == entry::prefill)
            out = attn_prefill_cuda(in.q, in.k_pool, in.v_pool, in.page_tables, in.cu_seqlens_q, in.seqlens_k,
                                    in.rope_layout, rope, scale, std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, std::nullopt, 0.0, std::nullopt);
        else if (c.kind == entry::split)
            out = attn_decode_cuda(in.q, in.k_pool, in.v_pool, in.page_tables, in.seqlens_k, in.rope_layout, rope,
                                   scale, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0.0,
                                   std::nullopt, c.splits);
        else
            out = decode_single_pass(in, rope, scale);
        benchmark::DoNotOptimize(out.const_data_ptr());
        launches = recorder.launches();
    }
    // The whole layer's counts: each launch's times the heads it left out.
    const double kv_factor = static_cast<double>(c.n_kv_heads);
    const double q_factor = c.kind == entry::prefill ? static_cast<double>(c.n_q_heads) : kv_factor;
    double kv_read = 0, bytes = 0, mma = 0;
    struct wavefronts {
        double issued = 0, minimum = 0;
        void add(const simt::shared_wavefronts& w, double f) {
            issued += f * static_cast<double>(w.issued);
            minimum += f * static_cast<double>(w.minimum);
        }
        double ratio() const { return minimum == 0 ? 0.0 : issued / minimum; }
    } shared, ldmatrix, cp_async, access;
    std::string label = "roofline_us is an estimate;";
    for (const simt::launch_traffic& l : launches) {
        const double f = l.kernel.starts_with("rotate_view_keys_kernel") ? kv_factor : q_factor;
        const simt::global_bytes all = l.global();
        kv_read += f * static_cast<double>(l.ranges[0].read + l.ranges[1].read);
        bytes += f * static_cast<double>(all.read + all.written);
        mma += f * static_cast<double>(l.mma);
        shared.add(l.shared(), f);
        ldmatrix.add(l.ldmatrix, f);
        cp_async.add(l.async_copy, f);
        access.add(l.access, f);
        label += " " + l.kernel;
    }
    const minimum least = minimum_of(c);
    const double other = bytes - kv_read;
    state.counters["kv_read_ratio"] = kv_read / least.kv_bytes;
    state.counters["other_global_bytes"] = other;
    state.counters["wavefront_ratio"] = shared.ratio();
    state.counters["ldmatrix_ratio"] = ldmatrix.ratio();
    state.counters["cp_async_ratio"] = cp_async.ratio();
    state.counters["access_ratio"] = access.ratio();
    state.counters["mma_ratio"] = mma / (least.flops / kMmaFlops);
    state.counters["roofline_us"] = 1e6 * std::max(bytes / kBandwidth, mma * kMmaFlops / kTensorFlops);
    if (c.kind == entry::split) state.counters["splits"] = static_cast<double>(c.splits);
    if (c.kind == entry::prefill) {
        const std::int64_t tiles = (c.batch + kPrefillTileRows - 1) / kPrefillTileRows;
        state.counters["kv_read_goal"] = static_cast<double>(tiles * (c.n_q_heads / c.n_kv_heads));
    }
    state.SetLabel(label);
}

// The planner's split count for a decode batch, as attn_decode_cuda picks it.
int planner_splits(const traffic_case& c) {
    attn::PagedAttnBatch batch;
    batch.page_size = c.page_size;
    batch.head_dim = c.head_dim;
    const std::int64_t pages = (c.context + c.page_size - 1) / c.page_size;
    return attn::auto_splits(c.batch * c.n_kv_heads, pages,
                             attn::resident_split_ctas<c10::BFloat16, true>(batch));
}

std::string name_of(const traffic_case& c) {
    const char* kind = c.kind == entry::prefill ? "prefill" : c.kind == entry::decode ? "decode" : "split";
    return std::string(kind) + "/p" + std::to_string(c.page_size) + "/d" + std::to_string(c.head_dim) + "/ctx" +
           std::to_string(c.context) + "/batch" + std::to_string(c.batch);
}

void add(const traffic_case& c) {
    benchmark::RegisterBenchmark(name_of(c).c_str(), [c](benchmark::State& state) { run_case(state, c); })
        ->Iterations(1)->Unit(benchmark::kMillisecond);
}

// The single pass, forced, and the split path where the planner picks it.
void add_decode(traffic_case c) {
    add(c);
    c.splits = planner_splits(c);
    if (c.splits > 1) {
        c.kind = entry::split;
        add(c);
    }
}

void register_cases() {
    for (const std::int64_t page : {16, 32})
        for (const std::int64_t context : {512, 4096, 32768}) {
            for (const std::int64_t batch : {1, 8, 64}) add_decode({entry::decode, page, 128, context, batch, 32, 8});
            for (const std::int64_t chunk : {512, 2048})
                if (chunk <= context) add({entry::prefill, page, 128, context, chunk, 32, 8});
        }
    for (const std::int64_t head_dim : {256, 512}) {
        for (const std::int64_t batch : {1, 8}) add_decode({entry::decode, 16, head_dim, 4096, batch, 16, 8});
        add({entry::prefill, 16, head_dim, 4096, 512, 16, 8});
    }
}

}  // namespace

// The planner's choice needs the device layer, so the cases are registered
// once main runs, not during static initialisation.
int main(int argc, char** argv) {
    register_cases();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
