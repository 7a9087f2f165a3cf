#pragma once
// The order in which a block's threads resume after each synchronisation
// point. A GPU runs the warps of a block in no defined order between
// barriers, and the lanes of a warp in none between warp collectives: a
// kernel that is right in one order only has a race. The order is
// deterministic, so a failure reproduces.
#include <cstdint>
#include <utility>

namespace vantorel::simt {

enum class schedule_order : std::uint8_t {
    index,    // thread-index order, as a naive emulator would run them
    reverse,  // warps last to first, each warp's lanes 31 down to 0
    shuffle,  // warps and lanes permuted afresh per block and barrier phase,
              // lanes again at every warp collective, from the seed
};

struct schedule {
    schedule_order order = schedule_order::shuffle;
    std::uint64_t seed = 0;
};

namespace detail {

// splitmix64's finaliser: a bijection that scatters nearby inputs.
constexpr std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// The resume order of one block: whole warps in warp(0), warp(1), ...; within
// a warp, lanes in lane(0, key), lane(1, key), ... for the key of that release.
class resume_order {
public:
    void begin_block(const schedule& s, const char* kernel, std::uint64_t block, unsigned warps) {
        order_ = s.order;
        warps_ = warps;
        std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a of the name: kernels differ, runs repeat
        for (const char* c = kernel != nullptr ? kernel : ""; *c != '\0'; ++c)
            h = (h ^ static_cast<unsigned char>(*c)) * 0x100000001b3ull;
        block_seed_ = mix64(mix64(s.seed ^ h) + block);
        phase_ = 0;
        ahead_ = 0;
        const bool reverse = order_ == schedule_order::reverse;
        for (unsigned i = 0; i < warps; ++i) warp_[i] = static_cast<std::uint8_t>(reverse ? warps - 1 - i : i);
        for (unsigned i = 0; i < 32; ++i) lane_[i] = static_cast<std::uint8_t>(reverse ? 31 - i : i);
        if (order_ == schedule_order::shuffle) permute();
    }

    // Every thread passed a barrier.
    void next_phase() {
        ++phase_;
        if (order_ == schedule_order::shuffle) permute();
    }

    unsigned warp(unsigned i) const { return warp_[i]; }
    // The key of a warp's release_count-th release in the block.
    std::uint32_t key(unsigned warp, std::uint32_t release_count) const {
        if (order_ != schedule_order::shuffle) return 0;
        return static_cast<std::uint32_t>(mix64(phase_seed_ + (std::uint64_t{warp} << 32 | release_count))) & 31;
    }
    unsigned lane(unsigned i, std::uint32_t key) const { return lane_[i] ^ key; }
    // Whether a warp resumes from its collectives before the threads already
    // waiting to run, in this phase.
    bool runs_ahead(unsigned warp) const { return (ahead_ >> warp & 1) != 0; }

private:
    // Fisher-Yates over the warps and over the lanes, from the phase's seed.
    void permute() {
        phase_seed_ = mix64(block_seed_ + phase_);
        std::uint64_t state = phase_seed_;
        const auto below = [&](unsigned n) {
            state += 0x9e3779b97f4a7c15ull;
            return static_cast<unsigned>((mix64(state) >> 32) * n >> 32);
        };
        for (unsigned i = 0; i < warps_; ++i) warp_[i] = static_cast<std::uint8_t>(i);
        for (unsigned i = 0; i < 32; ++i) lane_[i] = static_cast<std::uint8_t>(i);
        for (unsigned i = warps_; i > 1; --i) std::swap(warp_[i - 1], warp_[below(i)]);
        for (unsigned i = 32; i > 1; --i) std::swap(lane_[i - 1], lane_[below(i)]);
        ahead_ = static_cast<std::uint32_t>(mix64(state + 0x9e3779b97f4a7c15ull));
    }

    schedule_order order_ = schedule_order::shuffle;
    unsigned warps_ = 0;
    std::uint64_t block_seed_ = 0;
    std::uint64_t phase_seed_ = 0;
    std::uint64_t phase_ = 0;
    std::uint32_t ahead_ = 0;  // a bit per warp
    std::uint8_t warp_[32] = {};
    std::uint8_t lane_[32] = {};
};

}  // namespace detail
}  // namespace vantorel::simt
