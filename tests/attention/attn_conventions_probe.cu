#include "device/kernel.cuh"

#include "attn_conventions_probe.h"
#include "device/launch.cuh"
#include "kernels/attn_conventions.cuh"

namespace vantorel::testing {
namespace {

using namespace attn;

device::launch_config one_block(const char* name, int threads) {
    return {.name = name, .grid = {1}, .block = {static_cast<unsigned>(threads)}, .on = device::current_stream()};
}

__global__ void key_rotation_probe(const std::int64_t* turns, const std::int64_t* positions, float* out,
                                   int cases) {
    for (int i = threadIdx.x; i < cases; i += blockDim.x) {
        const rotation r = key_rotation(turns[i], positions[i]);
        out[2 * i] = r.sin;
        out[2 * i + 1] = r.cos;
    }
}

template <class T>
__global__ void prepare_keys_probe(const T* keys, const float* weight, const std::int64_t* turns,
                                   const std::int64_t* positions, float* out, int head_dim) {
    const int r = blockIdx.x;
    const int half = head_dim / 2;
    for (int j = threadIdx.x; j < half; j += blockDim.x) {
        const float2 k = prepare_key_pair(keys + r * head_dim, weight, j, half, turns[j], positions[r]);
        out[r * head_dim + j] = k.x;
        out[r * head_dim + j + half] = k.y;
    }
}

__global__ void rotary_positions_probe(const std::int32_t* layout, std::int64_t* out, int slots) {
    const rotary_layout l = load_rotary_layout(layout, 0);
    for (int t = threadIdx.x; t < slots; t += blockDim.x) out[t] = l.position(t);
}

__global__ void query_rows_probe(PagedAttnParams<float> p, std::int64_t* out, int rows) {
    for (int row = threadIdx.x; row < rows; row += blockDim.x) {
        const query_row q = locate_query_row(p, row);
        std::int64_t* o = out + 6 * row;
        o[0] = q.seq;
        o[1] = q.q_start;
        o[2] = q.q_count;
        o[3] = q.pos;
        o[4] = q.first;
        o[5] = view_slot_offset<16>(p, q.seq, q.pos, 1);
    }
}

__global__ void online_softmax_probe(const float* logits, const float* values, float* out, int n) {
    if (threadIdx.x != 0) return;
    online_softmax all;
    float acc = 0;
    for (int t = 0; t < n; ++t) {
        const float2 f = all.add(logits[t]);
        acc = f.x * acc + f.y * values[t];
    }
    out[0] = all.m;
    out[1] = all.l;
    out[2] = acc / all.l;
    out[3] = log_sum_exp(all.m, all.l);

    // Two parts merged under the larger maximum, as a block merges its threads.
    online_softmax part[2];
    float part_acc[2] = {0, 0};
    for (int t = 0; t < n; ++t) {
        const float2 f = part[t % 2].add(logits[t]);
        part_acc[t % 2] = f.x * part_acc[t % 2] + f.y * values[t];
    }
    const float m = part[0].m > part[1].m ? part[0].m : part[1].m;
    float l = 0, o = 0;
    for (int i = 0; i < 2; ++i) {
        const float w = part[i].weight_under(m);
        l += w * part[i].l;
        o += w * part_acc[i];
    }
    out[4] = l;
    out[5] = o / l;
}

__global__ void mass_weights_probe(const float* d, const std::int32_t* rows_after, const float* base,
                                   const std::int32_t* pos, const std::int32_t* first, float* out, int cases) {
    for (int i = threadIdx.x; i < cases; i += blockDim.x)
        out[i] = mass_row_weight(d[i], rows_after[i], mass_row_base(base[i], pos[i], first[i]));
}

__global__ void mass_first_page_probe(PagedAttnParams<float> p, std::int32_t* out) {
    for (int s = threadIdx.x; s < p.num_seqs; s += blockDim.x) out[s] = mass_first_page<16>(p, s);
}

}  // namespace

void run_key_rotation(const std::int64_t* turns, const std::int64_t* positions, float* out, int cases) {
    device::launch(key_rotation_probe, one_block("key_rotation_probe", 64), turns, positions, out, cases);
}

void run_prepare_keys(element_type type, const void* keys, const float* weight, const std::int64_t* turns,
                      const std::int64_t* positions, float* out, int n, int head_dim) {
    with_element_type(type, [&]<class T>(std::type_identity<T>) {
        device::launch(prepare_keys_probe<T>,
                       {.name = "prepare_keys_probe", .grid = {static_cast<unsigned>(n)}, .block = {32},
                        .on = device::current_stream()},
                       static_cast<const T*>(keys), weight, turns, positions, out, head_dim);
    });
}

void run_rotary_positions(const std::int32_t* layout, std::int64_t* out, int slots) {
    device::launch(rotary_positions_probe, one_block("rotary_positions_probe", 32), layout, out, slots);
}

void run_query_rows(const attn::PagedAttnParams<float>& p, std::int64_t* out, int rows) {
    device::launch(query_rows_probe, one_block("query_rows_probe", 32), p, out, rows);
}

void run_online_softmax(const float* logits, const float* values, float* out, int n) {
    device::launch(online_softmax_probe, one_block("online_softmax_probe", 1), logits, values, out, n);
}

void run_mass_weights(const float* d, const std::int32_t* rows_after, const float* base, const std::int32_t* pos,
                      const std::int32_t* first, float* out, int cases) {
    device::launch(mass_weights_probe, one_block("mass_weights_probe", 32), d, rows_after, base, pos, first, out,
                   cases);
}

void run_mass_first_page(const attn::PagedAttnParams<float>& p, std::int32_t* out) {
    device::launch(mass_first_page_probe, one_block("mass_first_page_probe", 32), p, out);
}

void conventions_constants(float* out) {
    out[0] = attn::kLog2e;
    out[1] = attn::kTurnUnitRadians;
}

}  // namespace vantorel::testing
