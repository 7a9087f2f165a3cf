#pragma once
// The owner of everything one model instance needs, and the core library's
// only entry point. It runs one engine thread with an event loop that drives
// every request through the scheduler's coroutines, accepts requests from any
// thread, answers digest questions and reports why its thread stopped.
#include "device/device.h"
#include "digest.h"
#include "engine_config.h"
#include "model/model.h"
#include "page_shape.h"
#include "page_store.h"
#include "request.h"
#include "request_callbacks.h"
#include "scheduler.h"
#include "state.h"

#include <c10/core/Device.h>

#include <cstdint>
#include <exception>
#include <latch>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace vantorel {

class event_loop;

// The device an engine configured for `configured` runs on (index -1 is the
// calling thread's current device); std::invalid_argument for one it cannot
// run on.
c10::Device engine_device(const c10::Device& configured);

class engine {
public:
    // Builds everything and starts the engine thread; returns once the
    // thread runs its loop. The engine stream's work follows everything
    // queued on the constructing thread's current stream by then (the
    // model's weights, say). Throws std::invalid_argument for a
    // configuration or KV layer it cannot serve; the model and the store are
    // then gone.
    engine(std::unique_ptr<Model> model, const engine_config& config, std::unique_ptr<page_store>&& store);
    engine(const engine&) = delete;
    engine& operator=(const engine&) = delete;
    // Stops and joins the engine thread; every request still in flight ends
    // with LOOP_EXITED before this returns. Never on the engine thread.
    ~engine();

    // Stops the loop after its current pass, without waiting for the thread:
    // every request still in flight then ends with LOOP_EXITED on the engine
    // thread. Any thread.
    void stop();
    // Whether the caller runs on the engine thread, which cannot destroy the
    // engine.
    bool on_engine_thread() const noexcept { return std::this_thread::get_id() == thread.get_id(); }

    // Validates on the caller's thread (std::invalid_argument, and the
    // callbacks are destroyed without any call), then hands the request to
    // the engine thread. Once it returns, exactly one on_end reaches the
    // callbacks: at once with LOOP_EXITED when the engine thread has exited.
    void submit(request&& req, std::unique_ptr<request_callbacks> callbacks);

    // What stopped the engine thread; empty while it runs or after a clean stop.
    std::exception_ptr exception() const;

    // The chained digests of the full pages of a token list.
    std::vector<digest> page_digests(std::span<const std::int64_t> tokens) const;
    // The store keys that admitting the state would fetch if nothing were
    // resident: layer-major, per layer the pages inside its window.
    std::vector<digest> page_keys(const state& s) const;

private:
    // The engine device's guard over the whole construction, and the checks
    // that come before anything is built on that device.
    struct device_scope;
    engine(const device_scope& scope, std::unique_ptr<Model> model, const engine_config& config,
           std::unique_ptr<page_store>&& store);

    void run_loop(std::latch& started);

    std::unique_ptr<Model> model;
    c10::Device device;
    ::vantorel::device::stream stream;
    std::uint64_t page_size;
    std::uint64_t vocab_size;
    // Whether the model collects attention mass, which eviction goes by.
    bool relevance_layers;
    // Only while building: what the model says of its KV layers.
    std::vector<kv_layer> layers;
    std::vector<page_shape> shapes;
    digest root;
    std::unique_ptr<page_store> store;
    scheduler sched;
    mutable std::mutex mutex;  // guards loop and loop_exception
    event_loop* loop = nullptr;
    std::exception_ptr loop_exception;
    // Set by the engine thread when it fails before running its loop; read
    // by the constructor once the latch has been counted down.
    std::exception_ptr start_failure;
    std::thread thread;
};

}  // namespace vantorel
