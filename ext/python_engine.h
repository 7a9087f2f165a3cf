#pragma once
// The object behind Python's Engine: the engine and the wake descriptor that
// the callbacks of all its requests share, and the factory that builds them
// from the constructor's arguments.
#include "arguments.h"
#include "engine.h"
#include "engine_config.h"
#include "model_configs.h"
#include "owning_process.h"
#include "request_buffer.h"
#include "wake_fd.h"

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>
#include <c10/core/ScalarType.h>

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace vantorel {

class python_store;

class python_engine {
public:
    // The wake descriptor first, then the engine, whose thread runs once
    // this returns. Runs without the GIL.
    python_engine(std::unique_ptr<Model> model, const engine_config& config, std::unique_ptr<page_store>&& store);
    python_engine(const python_engine&) = delete;
    python_engine& operator=(const python_engine&) = delete;
    // GIL held; released while the engine stops and joins its thread, which
    // may need it for the store meanwhile. On the engine thread itself the
    // loop is stopped and another thread destroys the engine. Once the
    // interpreter's exit has begun its wait for work without the GIL, a
    // thread other than the exiting one keeps the GIL: it stops the engine
    // and leaves it.
    ~python_engine();

    // GIL held; released while the engine validates and takes the request,
    // unless the interpreter's exit has begun its wait for work without the
    // GIL. An invalid request throws std::invalid_argument and leaves nothing.
    request_handle submit(const state& initial_state, std::vector<std::int64_t>&& tokens,
                          const sampling_params& sampling, std::optional<std::uint64_t> max_tokens,
                          const eviction_policy& eviction, std::uint64_t request_id);

    std::vector<digest> page_digests(std::span<const std::int64_t> tokens) const {
        return engine->page_digests(tokens);
    }
    std::vector<digest> page_keys(const state& s) const { return engine->page_keys(s); }
    int fileno() const noexcept { return wake->fileno(); }
    void clear_wake() noexcept { wake->clear(); }
    // The text of what stopped the engine thread; empty while it runs.
    std::optional<std::string> exception() const;

    // The cyclic garbage collector's view, GIL held: the store object, which
    // may hold this engine (a store that keeps its engine is a cycle), and
    // letting go of it. `store` is the engine's own.
    void collect_through(python_store* store) noexcept { this->store = store; }
    int traverse(visitproc visit, void* arg) const;
    void clear();

private:
    // Throws std::runtime_error in a child of fork() that inherited this
    // engine: its thread stayed with the parent.
    void check_thread_here() const;

    std::shared_ptr<wake_fd> wake;
    std::unique_ptr<vantorel::engine> engine;
    python_store* store = nullptr;  // the engine's, when it is one
    owning_process origin;          // built the engine and runs its thread
};

// The engine's settings. Throws std::invalid_argument for a kv_dtype that the
// attention kernels do not take, and unless kv_cache_gib is above 0 and
// store_gib not below 0, each a byte count that 64 bits hold.
engine_config make_engine_config(std::string model_name, std::uint64_t page_size, c10::ScalarType kv_dtype,
                                 double kv_cache_gib, double store_gib, c10::Device device,
                                 std::vector<std::int64_t> stop_ids, std::uint64_t vocab_size,
                                 std::uint64_t prefill_tokens_per_step);

// Engine(...): GIL held on entry; the model and the engine are built
// without it, unless the interpreter's exit has begun its wait for work
// without the GIL.
std::unique_ptr<python_engine> make_engine(pybind11::object store, const model_configuration& model,
                                           const weights_by_name& weights, std::string model_name,
                                           std::uint64_t page_size, c10::ScalarType kv_dtype, double kv_cache_gib,
                                           double store_gib, c10::Device device, std::vector<std::int64_t> stop_ids,
                                           std::uint64_t prefill_tokens_per_step);

}  // namespace vantorel
