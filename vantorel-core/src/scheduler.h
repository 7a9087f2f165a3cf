#pragma once
// The state that the engine thread's coroutines share: admission
// (submit, take_lines), batch building and the steps. The engine builds it
// before its thread starts; from then on only the engine thread touches it.
#include "device/device.h"
#include "digest.h"
#include "kv_cache.h"
#include "model/model.h"
#include "page.h"
#include "page_shape.h"
#include "request.h"
#include "request_error.h"
#include "result_writer.h"
#include "staging_views.h"

#include <vantorel/one_shot_event.h>
#include <vantorel/task.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace vantorel {

struct batch;
struct engine_config;
struct sequence;
class page_store;

struct scheduler {
    // Builds the KV cache (with its host page pool) from one shape per KV
    // layer and fills everything else; `layers` gives the windows. Refuses a
    // zero prefill budget, with which no prompt would ever advance.
    scheduler(Model& model, std::span<const kv_layer> layers, std::span<const page_shape> shapes,
              const engine_config& config, page_store* store, device::stream stream, const digest& root);
    scheduler(const scheduler&) = delete;
    scheduler& operator=(const scheduler&) = delete;

    Model* model;
    kv_cache cache;
    std::vector<kv> kvs;  // one per KV layer, the cache's pool views
    // The sliding window in tokens of each KV layer; empty without one.
    std::vector<std::optional<std::uint64_t>> windows;
    // The most pages any window needs: max (W + page_size - 2) / page_size.
    std::uint64_t max_window_pages = 0;
    device::stream stream;
    std::uint64_t page_size;
    digest root;
    std::vector<std::int64_t> stop_ids;
    std::int64_t vocab_size;  // the logits' columns from here on are no tokens
    std::uint64_t prefill_tokens_per_step;
    std::vector<sequence*> active;  // admitted and unfinished, in admission order
    // What batch building waits on while nothing is active; admission signals it.
    std::optional<one_shot_event> work_available;
    // The last step's staging memory, host and device, for the next step to
    // reuse once that step's batch is gone (one batch is in flight at a time).
    at::Tensor staging_memory;
    at::Tensor staging_device_memory;
    staging_views staged_views;  // of those two, kept for the next step

    // The window rule: the first page that KV layer `layer` still needs when
    // the sequence has `tokens` tokens in its cache (0 without a window).
    std::uint64_t first_needed_page(std::size_t layer, std::uint64_t tokens) const;

    // One request's coroutine: admits it, waits until it has finished, gives
    // its lines back and ends it through the writer.
    task<void> submit(request req, result_writer writer);
    // Brings the sequence's state pages into held lines (only those inside
    // each layer's window) and adds n fresh lines per layer. On failure
    // everything taken is given back: MISS, OOM, or CANCELLED when
    // `cancellation` stops while the pages are on their way.
    task<std::expected<void, request_error>> take_lines(sequence& seq, std::uint64_t n,
                                                        std::stop_token cancellation = {});
    // Waits while nothing is active, then chooses the next step's chunks.
    task<batch> build_batch();
    // Runs the step on the device, folds the step masses into the running
    // masses and waits for the stream.
    task<void> launch(batch& b);
    // Applies the finished step: tokens, new pages and their hand-over, stop
    // rules, cancellation, windows, cycle ends and lines for the cycle; then
    // retires the finished sequences.
    task<void> write_back(batch& b);
    // The engine thread's main coroutine: build a batch, launch it, write it
    // back, forever. It ends only when the loop is destroyed.
    task<void> run();
};

}  // namespace vantorel
