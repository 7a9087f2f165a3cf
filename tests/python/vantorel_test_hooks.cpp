// Test hooks: the engine's side of the Python page store and the wake
// descriptor, driven from pytest without an engine. StoreDriver plays the
// engine: a thread of its own runs an event loop and calls the store there
// without the GIL, and the driver destroys the python_store with the GIL
// released, as the engine does. Beside them, the host backend's test
// controls that the engine tests need: they reach the module's own copy of
// the core when the module was loaded with global symbols first (as
// conftest.py does), since the hooks' calls into the core then bind there.
#include "check.h"
#include "device/device.h"
#include "device/tensor.h"
#if defined(VANTOREL_BACKEND_HOST)
#include "device/host_control.h"
#endif
#include "digest_bytes.h"
#include "interpreter.h"
#include "model_configs.h"
#include "python_engine.h"
#include "python_store.h"
#include "wake_fd.h"

#include <vantorel/event_loop.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <torch/csrc/utils/pybind.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace vantorel {
namespace {

using page_pair = std::pair<at::Tensor, at::Tensor>;
using owner_pair = std::pair<std::uint64_t, std::uint64_t>;

struct put_args {
    std::vector<digest> keys;
    std::vector<page> pages;
    std::vector<page_owner> owners;
};

put_args make_put_args(const std::vector<py::bytes>& keys, const std::vector<page_pair>& pages,
                       const std::vector<owner_pair>& owners) {
    put_args args{digests_from_bytes(keys), {}, {}};
    for (const auto& [k, v] : pages) args.pages.push_back({k, v});
    for (const auto& [owner, index] : owners) args.owners.push_back({owner, index});
    return args;
}

py::object rope_fields(const rope_parameters& r) {
    py::object scaling = py::none();
    if (const auto& s = r.llama3_scaling)
        scaling = py::make_tuple(s->factor, s->low_freq_factor, s->high_freq_factor, s->original_max_position_embeddings);
    return py::make_tuple(r.theta, r.partial_rotary_factor, scaling);
}

py::list pages_to_answer(fetched_pages&& pages) {
    py::list out(pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i)
        out[i] = pages[i] ? py::object(py::make_tuple(pages[i]->k, pages[i]->v)) : py::object(py::none());
    return out;
}

// Work that runs while the interpreter finalises, and how long the exit hook
// holds the process open for it.
struct exit_hold {
    std::mutex mutex;
    std::condition_variable changed;
    int pending = 0;
    double linger_seconds = 0;
};

exit_hold& hold() {
    static exit_hold* const h = new exit_hold;  // outlives every other static
    return *h;
}

// Runs at the very end of finalisation: waits for the pending work (bounded),
// then lingers, so threads that would still touch Python do it while the
// process is alive.
void wait_at_exit() {
    exit_hold& h = hold();
    std::unique_lock lock(h.mutex);
    h.changed.wait_for(lock, std::chrono::seconds(10), [&] { return h.pending == 0; });
    const auto linger = std::chrono::duration<double>(h.linger_seconds);
    lock.unlock();
    std::this_thread::sleep_for(linger);
}

class store_driver {
public:
    // GIL held.
    explicit store_driver(py::object store)
        : store(std::make_unique<python_store>(std::move(store))), engine_thread([this] { run(); }) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return loop != nullptr; });
    }
    store_driver(const store_driver&) = delete;
    store_driver& operator=(const store_driver&) = delete;
    ~store_driver() { close(); }

    // Starts a fetch on the engine thread; its answer joins the queue that
    // wait_answer reads.
    void start_fetch(const std::vector<py::bytes>& keys) {
        spawn(fetch_into(*store, digests_from_bytes(keys), *this));
    }

    // The next answer (a list of None or (k, v)), or None after `timeout`
    // seconds. Waits without the GIL.
    py::object wait_answer(double timeout) {
        std::optional<fetched_pages> answer;
        {
            py::gil_scoped_release nogil;
            std::unique_lock lock(mutex);
            if (changed.wait_for(lock, std::chrono::duration<double>(timeout), [&] { return !answers.empty(); })) {
                answer = std::move(answers.front());
                answers.pop_front();
            }
        }
        if (!answer) return py::none();
        return pages_to_answer(std::move(*answer));
    }

    // Runs the store's put on the engine thread and waits for it to return.
    void put(const std::vector<py::bytes>& keys, const std::vector<page_pair>& pages,
             const std::vector<owner_pair>& owners) {
        put_args args = make_put_args(keys, pages, owners);
        py::gil_scoped_release nogil;
        std::promise<void> done;
        auto returned = done.get_future();
        spawn(put_then(*store, std::move(args), done));
        returned.get();
    }

    // Starts a put on the engine thread without waiting for it.
    void start_put(const std::vector<py::bytes>& keys, const std::vector<page_pair>& pages,
                   const std::vector<owner_pair>& owners) {
        spawn(put_once(*store, make_put_args(keys, pages, owners)));
    }

    // A put, or a fetch, on the engine thread as soon as the interpreter has
    // begun to finalise; each reports on stderr how it went, since nothing
    // reaches Python any more. The module's exit hook waits for them.
    void put_when_finalizing(const std::vector<py::bytes>& keys, const std::vector<page_pair>& pages,
                             const std::vector<owner_pair>& owners) {
        add_pending();
        spawn(put_once_finalizing(*store, make_put_args(keys, pages, owners)));
    }

    void fetch_when_finalizing(const std::vector<py::bytes>& keys) {
        add_pending();
        spawn(fetch_once_finalizing(*store, digests_from_bytes(keys)));
    }

    // GIL held on entry; released while the engine thread ends and the
    // store goes.
    void close() {
        if (!engine_thread.joinable()) return;
        py::gil_scoped_release nogil;
        loop->stop();
        engine_thread.join();
        store.reset();
    }

private:
    static task<void> fetch_into(python_store& s, std::vector<digest> keys, store_driver& driver) {
        fetched_pages pages = co_await s.fetch(keys);
        std::lock_guard lock(driver.mutex);
        driver.answers.push_back(std::move(pages));
        driver.changed.notify_all();
    }

    static task<void> put_then(python_store& s, put_args args, std::promise<void>& done) {
        s.put(std::move(args.keys), std::move(args.pages), std::move(args.owners));
        done.set_value();
        co_return;
    }

    static task<void> put_once(python_store& s, put_args args) {
        s.put(std::move(args.keys), std::move(args.pages), std::move(args.owners));
        co_return;
    }

    static void await_finalizing() {
        while (interpreter_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    static void add_pending() {
        std::lock_guard lock(hold().mutex);
        ++hold().pending;
    }

    static void done_pending() {
        std::lock_guard lock(hold().mutex);
        --hold().pending;
        hold().changed.notify_all();
    }

    static task<void> put_once_finalizing(python_store& s, put_args args) {
        await_finalizing();
        s.put(std::move(args.keys), std::move(args.pages), std::move(args.owners));
        std::fprintf(stderr, "put while finalizing returned\n");
        done_pending();
        co_return;
    }

    static task<void> fetch_once_finalizing(python_store& s, std::vector<digest> keys) {
        await_finalizing();
        const fetched_pages pages = co_await s.fetch(keys);
        std::size_t missing = 0;
        for (const auto& p : pages) missing += !p;
        std::fprintf(stderr, "fetch while finalizing answered: %zu of %zu missing\n", missing, pages.size());
        done_pending();
    }

    void spawn(task<void> work) { loop->spawn(std::move(work)); }

    void run() {
        event_loop own;
        {
            std::lock_guard lock(mutex);
            loop = &own;
            changed.notify_all();
        }
        // The store never lets an exception out, so the loop ends only when
        // the driver closes.
        VANTOREL_CHECK(own.run() == nullptr);
    }

    std::unique_ptr<python_store> store;
    std::mutex mutex;
    std::condition_variable changed;
    event_loop* loop = nullptr;
    std::deque<fetched_pages> answers;
    std::thread engine_thread;
};

}  // namespace
}  // namespace vantorel

PYBIND11_MODULE(vantorel_test_hooks, m) {
    using namespace vantorel;
    py::module_::import("torch");
    Py_AtExit(wait_at_exit);

    py::class_<store_driver>(m, "StoreDriver")
        .def(py::init<py::object>(), py::arg("store"))
        .def("start_fetch", &store_driver::start_fetch, py::arg("keys"))
        .def("wait_answer", &store_driver::wait_answer, py::arg("timeout"))
        .def("put", &store_driver::put, py::arg("keys"), py::arg("pages"), py::arg("owners"))
        .def("start_put", &store_driver::start_put, py::arg("keys"), py::arg("pages"), py::arg("owners"))
        .def("put_when_finalizing", &store_driver::put_when_finalizing, py::arg("keys"), py::arg("pages"),
             py::arg("owners"))
        .def("fetch_when_finalizing", &store_driver::fetch_when_finalizing, py::arg("keys"))
        .def("close", &store_driver::close);

    // Keeps the process alive for `seconds` after the interpreter has
    // finalised, so threads woken meanwhile act before the process ends.
    m.def("linger_at_exit", [](double seconds) {
        std::lock_guard lock(hold().mutex);
        hold().linger_seconds = seconds;
    });

    // The two 64-bit words of a digest on the C++ side, both ways.
    m.def("digest_words", [](const py::bytes& b) { return digest_from_bytes(b).words; });
    m.def("digest_from_words", [](std::uint64_t w0, std::uint64_t w1) { return to_bytes(digest{{w0, w1}}); });

    // Every field of a configuration record as the C++ side holds it.
    m.def("model_config_fields", [](const model_config& c) {
        return py::dict(py::arg("architecture") = c.architecture, py::arg("n_layers") = c.n_layers,
                        py::arg("n_heads") = c.n_heads, py::arg("n_kv_heads") = c.n_kv_heads,
                        py::arg("head_dim") = c.head_dim, py::arg("hidden") = c.hidden,
                        py::arg("intermediate") = c.intermediate, py::arg("vocab_size") = c.vocab_size,
                        py::arg("rope") = rope_fields(c.rope), py::arg("rms_eps") = c.rms_eps,
                        py::arg("relevance_layers") = c.relevance_layers);
    });
    m.def("gemma4_config_fields", [](const gemma4_model_config& c) {
        std::vector<int> types;
        for (gemma4_layer_type t : c.layer_types) types.push_back(static_cast<int>(t));
        return py::dict(
            py::arg("vocab_size") = c.vocab_size, py::arg("hidden_size") = c.hidden_size,
            py::arg("n_heads") = c.n_heads, py::arg("n_kv_heads") = c.n_kv_heads, py::arg("head_dim") = c.head_dim,
            py::arg("global_n_kv_heads") = c.global_n_kv_heads, py::arg("global_head_dim") = c.global_head_dim,
            py::arg("attention_k_eq_v") = c.attention_k_eq_v, py::arg("layer_types") = types,
            py::arg("sliding_window") = c.sliding_window, py::arg("sliding_rope") = rope_fields(c.sliding_rope),
            py::arg("full_rope") = rope_fields(c.full_rope), py::arg("rms_norm_eps") = c.rms_norm_eps,
            py::arg("final_logit_softcapping") = c.final_logit_softcapping,
            py::arg("num_kv_shared_layers") = c.num_kv_shared_layers,
            py::arg("hidden_size_per_layer_input") = c.hidden_size_per_layer_input,
            py::arg("enable_moe_block") = c.enable_moe_block, py::arg("top_k_experts") = c.top_k_experts,
            py::arg("relevance_layers") = c.relevance_layers);
    });
    m.def("vocab_size", [](const model_configuration& c) { return vocab_size(c); });

    // The byte sizes an Engine's configuration gets from its GiB arguments.
    m.def(
        "engine_config_bytes",
        [](double kv_cache_gib, double store_gib) {
            const engine_config c = make_engine_config("", 16, at::kFloat, kv_cache_gib, store_gib,
                                                       device::torch_device(0), {}, 1, 1);
            return std::pair(c.kv_cache_bytes, c.store_bytes);
        },
        py::arg("kv_cache_gib"), py::arg("store_gib"));

#if defined(VANTOREL_BACKEND_HOST)
    // The next stream callback cannot be added (illegal address): the
    // engine's next stream wait fails.
    m.def("fail_next_stream_callback",
          [] { device::host::fail_next_add_callback(device::error::illegal_address); });

    // The virtual device's compute capability; (-1, -1) restores the default.
    m.def(
        "set_compute_capability",
        [](int major, int minor) {
            device::properties p = device::host::default_properties();
            if (major >= 0) {
                p.major = major;
                p.minor = minor;
            }
            device::host::set_properties(p);
        },
        py::arg("major"), py::arg("minor"));

    // A sticky error of the virtual device (CUDA's numbering: 3, the
    // initialization error that a child of fork() gets from CUDA that its
    // parent initialised; 700, an illegal address), until cleared.
    m.def(
        "inject_device_error",
        [](int device, int code) { device::host::inject_device_error(device, static_cast<device::error>(code)); },
        py::arg("device"), py::arg("code"));
    m.def("clear_device_error", &device::host::clear_device_error, py::arg("device"));

    // The next n pinned allocations fail, as PyTorch's pinning reports it.
    m.def("fail_next_pinned_allocations", &device::host::fail_next_pinned_allocations, py::arg("n") = 1);
    // Pinned allocations wait for at most `seconds`, or until released.
    m.def("hold_pinned_allocations", &device::host::hold_pinned_allocations, py::arg("seconds"));
    m.def("release_pinned_allocations", &device::host::release_pinned_allocations);
    m.def("held_pinned_allocations", &device::host::held_pinned_allocations);
    // Waits, without the GIL, until an allocation is held; false after `timeout` seconds.
    m.def(
        "wait_for_held_pinned_allocation",
        [](double timeout) {
            py::gil_scoped_release nogil;
            const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
            while (device::host::held_pinned_allocations() == 0)
                if (std::chrono::steady_clock::now() > until) return false;
                else std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return true;
        },
        py::arg("timeout"));
#endif

    py::class_<wake_fd>(m, "WakeFd")
        .def(py::init<>())
        .def("fileno", &wake_fd::fileno)
        .def("notify", &wake_fd::notify)
        .def("clear", &wake_fd::clear)
        // `each` notifies from each of `threads` threads at once, GIL released.
        .def(
            "notify_from_threads",
            [](wake_fd& wake, int threads, int each) {
                py::gil_scoped_release nogil;
                std::vector<std::jthread> notifiers;
                for (int t = 0; t < threads; ++t)
                    notifiers.emplace_back([&] {
                        for (int i = 0; i < each; ++i) wake.notify();
                    });
            },
            py::arg("threads"), py::arg("each"));
}
