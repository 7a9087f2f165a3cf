// Shuffles, votes, matches and warp reductions against their definitions in
// the CUDA programming guide.
#include "simt_kernels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace simt_test {
namespace {

struct shuffle_case {
    shuffle_kind kind;
    int arg;
    int width;
};

// Lane `lane` of a warp reads from this lane (or keeps its own value).
unsigned expected_source(const shuffle_case& c, unsigned lane) {
    const unsigned w = static_cast<unsigned>(c.width);
    // start is the first lane of the lane's segment: width 8 and lane 13 give 13 / 8 * 8 = 8.
    const unsigned start = lane / w * w;
    switch (c.kind) {
        case shuffle_kind::idx:
            // The index wraps inside the segment: arg 35 with width 16 makes lane 20 read 16 + 35
            // % 16 = 19.
            return start + static_cast<unsigned>(c.arg) % w;
        case shuffle_kind::up:
            // A lane whose position in its segment is below the offset keeps its own value: up 3
            // with width 8 makes lane 10 (position 2) keep its own, while lane 13 reads lane 10.
            return lane % w >= static_cast<unsigned>(c.arg) ? lane - c.arg : lane;
        case shuffle_kind::down:
            // Reading past the segment's end keeps the own value: down 1 with width 32 makes lane
            // 30 read lane 31, and lane 31 keep its own.
            return lane % w + c.arg < w ? lane + c.arg : lane;
        case shuffle_kind::bfly: {
            // Earlier segments may be read; a later one gives the own value.
            const unsigned src = lane ^ static_cast<unsigned>(c.arg);
            // With bfly 31 and width 16, lane 3 would read lane 28, past its segment, so it keeps
            // its own value, while lane 20 reads lane 11 from the earlier segment.
            return src >= start + w ? lane : src;
        }
    }
    // Reached only for a kind that none of the four cases handles.
    return lane;
}

// The cases include an index beyond the width (35 with 16), an up offset equal to the width (every
// lane keeps its own value) and xor masks wider than the width (31 with 16).
const shuffle_case shuffle_cases[] = {
    {shuffle_kind::idx, 0, 32},  {shuffle_kind::idx, 17, 32}, {shuffle_kind::idx, 5, 8},
    {shuffle_kind::idx, 35, 16}, {shuffle_kind::up, 1, 32},   {shuffle_kind::up, 3, 8},
    {shuffle_kind::up, 16, 16},  {shuffle_kind::down, 1, 32}, {shuffle_kind::down, 16, 32},
    {shuffle_kind::down, 2, 4},  {shuffle_kind::bfly, 1, 32}, {shuffle_kind::bfly, 16, 32},
    {shuffle_kind::bfly, 3, 4},  {shuffle_kind::bfly, 8, 8},  {shuffle_kind::bfly, 31, 16},
};

TEST(WarpShuffle, ThirtyTwoAndSixtyFourBitValuesFollowTheDefinition) {
    constexpr unsigned threads = 64;  // two warps: lanes never cross a warp
    std::mt19937_64 rng(7);
    std::vector<std::uint64_t> in64(threads);
    std::vector<std::uint32_t> in32(threads);
    for (unsigned i = 0; i < threads; ++i) in64[i] = rng(), in32[i] = static_cast<std::uint32_t>(rng());
    for (const shuffle_case& c : shuffle_cases) {
        std::vector<std::uint32_t> out32(threads);
        std::vector<std::uint64_t> out64(threads);
        shuffle32(in32.data(), out32.data(), c.kind, c.arg, c.width, threads);
        shuffle64(in64.data(), out64.data(), c.kind, c.arg, c.width, threads);
        for (unsigned t = 0; t < threads; ++t) {
            // expected_source works on a lane within one warp, so the warp's first thread index is
            // added back.
            const unsigned src = t / 32 * 32 + expected_source(c, t % 32);
            EXPECT_EQ(out32[t], in32[src])
                << "kind " << int(c.kind) << " arg " << c.arg << " width " << c.width << " thread " << t;
            EXPECT_EQ(out64[t], in64[src])
                << "kind " << int(c.kind) << " arg " << c.arg << " width " << c.width << " thread " << t;
        }
    }
}

TEST(WarpVote, BallotAllAnyMatchAndReduce) {
    std::vector<int> predicate(64);
    std::vector<unsigned> keys(64);
    for (unsigned t = 0; t < 64; ++t) {
        // In warp 0 only lanes that are multiples of 3 are true, so its ballot is neither empty
        // nor full.
        predicate[t] = t < 32 ? (t % 3 == 0) : 1;  // warp 1: all true
        // Keys take all five values 0 to 4 in each warp, so the match masks split a warp into five
        // groups.
        keys[t] = (t * 7) % 5;
    }
    predicate[40] = 0;  // warp 1 not all true after all, but any
    vote_results r{};
    votes(predicate.data(), keys.data(), &r);
    for (unsigned w = 0; w < 2; ++w) {
        unsigned ballot = 0, sum = 0;
        // The expected ballot has bit l set for each true lane l; sum is the warp's key total,
        // which every lane must receive.
        for (unsigned l = 0; l < 32; ++l) ballot |= predicate[w * 32 + l] ? 1u << l : 0u, sum += keys[w * 32 + l];
        for (unsigned l = 0; l < 32; ++l) {
            const unsigned t = w * 32 + l;
            EXPECT_EQ(r.ballot[t], ballot) << t;
            EXPECT_EQ(r.all[t], ballot == 0xffffffffu) << t;
            EXPECT_EQ(r.any[t], ballot != 0) << t;
            // half_ballot is each lane's view of its own 16-lane half only: lanes 0 to 15 see the
            // low 16 bits, lanes 16 to 31 the high ones.
            EXPECT_EQ(r.half_ballot[t], ballot & (l < 16 ? 0x0000ffffu : 0xffff0000u)) << t;
            unsigned match = 0;
            // A lane's match mask holds every lane with an equal key, its own bit included.
            for (unsigned k = 0; k < 32; ++k) match |= keys[w * 32 + k] == keys[t] ? 1u << k : 0u;
            EXPECT_EQ(r.match[t], match) << t;
            EXPECT_EQ(r.sum[t], sum) << t;
        }
    }
}

TEST(WarpShuffle, DivergentHalfWarpsWithTheirOwnMasks) {
    std::vector<std::uint32_t> in(32), out(64, 0);
    for (unsigned l = 0; l < 32; ++l) in[l] = 1000 + l * l;
    divergent_groups(in.data(), out.data());
    constexpr std::uint32_t outside = 0x7fbadbad;  // what a lane outside the collective gives
    for (unsigned l = 0; l < 16; ++l) {
        // The lower half's first output is an exchange with partner l ^ 1 inside that half.
        EXPECT_EQ(out[l], in[l ^ 1]) << l;
        // The lower half's second output reads 8 lanes down; lanes 8 to 15 would read from the
        // upper half, outside their mask, and get the marker.
        EXPECT_EQ(out[32 + l], l + 8 < 16 ? in[l + 8] : outside) << l;
    }
    for (unsigned l = 16; l < 32; ++l) {
        // The upper half's first output reads 2 lanes down, with lanes 30 and 31 keeping their
        // own; its second output is lane 31's value for every lane.
        EXPECT_EQ(out[l], l + 2 < 32 ? in[l + 2] : in[l]) << l;
        EXPECT_EQ(out[32 + l], in[31]) << l;
    }
}

TEST(WarpShuffle, EndedLanesAreLeftOutOfAFullMask) {
    std::vector<std::uint32_t> out(32, 0);
    shuffle_after_exit(out.data());
    // Only the first 16 outputs are checked: lane t gets its xor-1 partner's index times ten, so
    // lane 4 gets 50.
    for (unsigned t = 0; t < 16; ++t) EXPECT_EQ(out[t], (t ^ 1) * 10) << t;
}

}  // namespace
}  // namespace simt_test
