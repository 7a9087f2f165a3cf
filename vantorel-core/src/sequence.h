#pragma once
// The engine-side state of one admitted request while it runs. It lives in
// its request's coroutine frame (scheduler::submit); the scheduler's active
// list and the batches in flight point at it.
#include "check.h"
#include "device/device.h"
#include "eviction_policy.h"
#include "outcome.h"
#include "sampling_params.h"
#include "saturating.h"
#include "state.h"

#include <vantorel/one_shot_event.h>

#include <ATen/core/Tensor.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace vantorel {

class result_writer;

// How a finished sequence ended. The numbering is the sequence's own, not
// request_error's: convert with final_outcome, never by a cast.
enum class sequence_outcome : std::int32_t {
    ended = 0,      // ends with its state
    cancelled = 1,  // CANCELLED
    no_room = 2,    // OOM
};

struct sequence {
    // What the page-table gathering reads of `table`: its address and width.
    struct table_words {
        std::int64_t address = 0;
        std::int32_t width = 0;
    };

    // The fields that a step reads of every sequence come first, each pass's
    // together: a step's passes over hundreds of sequences do not fit the L1
    // cache, so each pass pays for every cache line it touches.
    std::vector<std::int64_t> pending;  // still to forward, oldest first
    vantorel::state state;              // full pages by digest, then the tail
    std::optional<std::uint64_t> max_tokens;
    std::uint64_t generated = 0;        // tokens sampled and reported
    std::uint64_t cycle_start = 0;      // tokens in the cache when the cycle began
    result_writer* writer = nullptr;    // in the same coroutine frame
    std::uint64_t token_count = 0;      // forwarded since admission, tail included
    sequence_outcome outcome = sequence_outcome::ended;  // once finished
    bool finished = false;
    eviction_policy eviction;  // n_working raised to the window pages
    // lines[l][i]: the cache line holding view page i of KV layer l, or
    // kv_cache::no_line before the layer's window. All lists have the view's
    // length: full pages, the tail page and the pages reserved for the cycle.
    std::vector<std::vector<std::uint32_t>> lines;
    // int32 [KV layers, capacity] on the device: lines as of the last upload,
    // 0 for no_line. Columns outside the windows may be stale. Replaced when
    // it grows: its shape and storage never change in place.
    at::Tensor table;

private:
    at::Tensor table_seen_;  // the table table_words_ were read from, see staged_table
    table_words table_words_;

public:
    sampling_params sampling;
    std::uint64_t seed = 0;        // resolved at admission
    std::uint64_t draw_count = 0;  // tokens sampled so far: the next draw's counter
    std::uint64_t request_id = 0;
    // lines[l] holds no_line before first_held[l] and held lines from it on.
    std::vector<std::uint64_t> first_held;
    std::optional<one_shot_event> done;  // signalled when finished
    at::Tensor mass;                     // float32 [view pages] for this cycle, or undefined

    // c: the tokens in the cache.
    std::uint64_t tokens_in_cache(std::uint64_t page_size) const noexcept {
        return state.page_hashes.size() * page_size + state.tail.size();
    }
    // Tokens still to forward under max_tokens (which must be set); the last
    // generated token is never forwarded. Saturates.
    std::uint64_t forward_limit() const noexcept {
        VANTOREL_CHECK(max_tokens.has_value());
        if (*max_tokens <= generated) return pending.size();
        return saturating_add(pending.size(), *max_tokens - generated - 1);
    }
    // Tokens left in the current cycle. Saturates.
    std::uint64_t cycle_room(std::uint64_t page_size) const noexcept {
        // cycle_tokens - (c - cycle_start): never forms cycle_start + cycle_tokens,
        // which wraps for a cycle length near 2^64.
        return saturating_sub(eviction.cycle_tokens, saturating_sub(tokens_in_cache(page_size), cycle_start));
    }
    // The tokens that lines must be held for beyond the cache: the cycle's
    // room, capped by the forward limit when max_tokens is set.
    std::uint64_t line_room(std::uint64_t page_size) const noexcept {
        const std::uint64_t room = cycle_room(page_size);
        return max_tokens ? std::min(room, forward_limit()) : room;
    }
    // Whether lines are held for the cache and the line room, which is
    // have >= ceil(tokens / P) without the division: most steps need no more.
    bool holds_line_room(std::uint64_t page_size) const noexcept {
        const std::uint64_t tokens = saturating_add(tokens_in_cache(page_size), line_room(page_size));
        return static_cast<unsigned __int128>(lines[0].size()) * page_size >= tokens;
    }
    // Whether the step that forwards the next token may sample one.
    bool may_sample() const noexcept { return !max_tokens || generated < *max_tokens; }
    // Eviction, and so attention mass, is asked for.
    bool tracks_mass() const noexcept { return eviction.evicts(); }

    void finish(sequence_outcome how) noexcept {
        outcome = how;
        finished = true;
    }

    // Those of the current table, checked against `device` and `n_layers` and
    // read once per table: the step asks for every sequence's, and reading a
    // tensor's metadata costs cache misses that a field of the sequence does not.
    table_words staged_table(const c10::Device& device, std::int64_t n_layers) {
        if (!table.defined() || !table_seen_.is_same(table)) read_table(device, n_layers);
        return table_words_;
    }

    // Copies columns from `start` on of the line lists into the device
    // table, on `stream`. A table too narrow for the lists is replaced by one
    // of at least twice its capacity, and then written whole.
    void upload_table(std::uint64_t start, device::stream stream);

private:
    void read_table(const c10::Device& device, std::int64_t n_layers);
};

// The request's outcome for a finished sequence: its state (moved out) or
// the request_error its outcome stands for.
vantorel::outcome final_outcome(sequence& s);

}  // namespace vantorel
