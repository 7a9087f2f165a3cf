#include "engine.h"

#include "check.h"
#include "cuda_check.h"
#include "format.h"
#include "kernels/page_copy_launch.h"
#include "kernels/paged_common.h"
#include "result_writer.h"

#include "device/tensor.h"

#include <vantorel/event_loop.h>

#include <ATen/core/grad_mode.h>
#include <c10/core/DeviceType.h>

#include <cmath>
#include <cxxabi.h>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace vantorel {
namespace {

// Set on a thread while engine::submit creates and spawns a request's
// coroutine there: a coroutine destroyed meanwhile could not be created or
// spawned, and its request, which submit then fails, must receive no
// outcome.
thread_local bool spawning = false;

struct spawn_scope {
    spawn_scope() noexcept { spawning = true; }
    ~spawn_scope() { spawning = false; }
    spawn_scope(const spawn_scope&) = delete;
    spawn_scope& operator=(const spawn_scope&) = delete;
};

// The callbacks of a request whose coroutine has not started. When the
// loop's destruction takes the coroutine unstarted, the request ends with
// LOOP_EXITED; when a failed spawn takes it, nothing is reported.
class intake {
public:
    explicit intake(std::unique_ptr<request_callbacks> callbacks) noexcept : callbacks_(std::move(callbacks)) {}
    intake(intake&&) noexcept = default;
    intake& operator=(intake&&) = delete;
    ~intake() {
        if (callbacks_ && !spawning) result_writer{std::move(callbacks_)};  // reports LOOP_EXITED
    }

    result_writer writer() { return result_writer(std::move(callbacks_)); }

private:
    std::unique_ptr<request_callbacks> callbacks_;
};

// The request's root coroutine: from its first resumption on, the writer in
// the scheduler's frame answers for the outcome.
task<void> admit(scheduler& sched, request req, intake callbacks) {
    co_await sched.submit(std::move(req), callbacks.writer());
}

// Clears the engine's published loop when the thread body leaves, however
// it leaves, so that no submit reaches a loop that is being destroyed.
template <class F>
struct on_exit {
    F f;
    ~on_exit() { f(); }
};
template <class F>
on_exit(F) -> on_exit<F>;

// What the engine cannot serve, refused before anything is built.
void check_config(const engine_config& config) {
    if (config.page_size == 0) throw std::invalid_argument("page_size must be at least 1");
    // Page shapes hold signed sizes.
    constexpr auto largest_page = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (config.page_size > largest_page)
        throw std::invalid_argument(format("page_size {} is too large: at most {}", config.page_size, largest_page));
    if (config.vocab_size == 0) throw std::invalid_argument("vocab_size must be at least 1");
    // An id that no token has would never stop anything.
    for (const std::int64_t id : config.stop_ids)
        if (id < 0 || static_cast<std::uint64_t>(id) >= config.vocab_size)
            throw std::invalid_argument(format("stop id {} is outside [0, {})", id, config.vocab_size));
    if (config.prefill_tokens_per_step == 0)
        throw std::invalid_argument("prefill_tokens_per_step must be at least 1");
}

// The device layer's index of the configured device. Index -1 is resolved
// here, on the constructing thread: a new thread's current device is not
// the constructing thread's. (On host, CPU tensors stand for every virtual
// device, and "cpu" is the current one.)
int device_index(const c10::Device& configured) {
    const c10::DeviceType expected = device::torch_device(0).type();
    if (configured.type() != expected)
        throw std::invalid_argument(format("the engine's device {} is not a {} device", configured.str(),
                                           c10::DeviceTypeName(expected, true)));
    const int index = configured.has_index() ? configured.index() : device::current_device();
    if (index >= device::device_count())
        throw std::invalid_argument(
            format("the engine's device {} does not exist ({} devices)", configured.str(), device::device_count()));
    return index;
}

// The capabilities of the build's list ("8.0,8.6,12.0+PTX") in words.
std::string built_capabilities() {
    std::vector<std::string> machine, ptx;
    const std::string_view list = device::built_architectures();
    for (std::size_t at = 0; at <= list.size();) {
        std::size_t end = list.find(',', at);
        if (end == std::string_view::npos) end = list.size();
        std::string_view entry = list.substr(at, end - at);
        at = end + 1;
        if (entry.ends_with("+PTX")) {
            entry.remove_suffix(4);
            ptx.emplace_back(entry);
        }
        if (!entry.empty()) machine.emplace_back(entry);
    }
    std::string text =
        vantorel::format("{} (each also on later minor versions of its major)", fmt::join(machine, ", "));
    if (!ptx.empty()) text += vantorel::format(" and, through PTX, on {} and later", fmt::join(ptx, ", "));
    return text;
}

// Refuses a device that has no image of the build's kernels: otherwise the
// first step would leave the error pending for a later operator to raise
// under its own name. On the current device.
void check_kernel_images(const c10::Device& device, int index) {
    const ::vantorel::device::error e = copy_segments_kernel_image();
    if (e == ::vantorel::device::error::success) return;
    if (e != ::vantorel::device::error::no_kernel_image && e != ::vantorel::device::error::invalid_device_function)
        VANTOREL_CUDA_CHECK(e);
    (void)::vantorel::device::get_last_error();  // the refusal leaves no error behind
    const ::vantorel::device::properties p = ::vantorel::device::device_properties(index);
    throw std::invalid_argument(
        format("the engine's device {} ({}) has compute capability {}.{}; this build runs on {}", device.str(),
               ::vantorel::device::device_name(index), p.major, p.minor, built_capabilities()));
}

std::unique_ptr<Model> checked(std::unique_ptr<Model> model) {
    if (!model) throw std::invalid_argument("the engine needs a model");
    return model;
}

std::unique_ptr<page_store> checked(std::unique_ptr<page_store>&& store) {
    if (!store) throw std::invalid_argument("the engine needs a page store");
    return std::move(store);
}

// The model, once every KV layer passed the attention check.
Model& attention_checked(Model& model, std::span<const kv_layer> layers, const engine_config& config) {
    for (std::size_t l = 0; l < layers.size(); ++l) {
        const kv_layer& layer = layers[l];
        if (const auto reason =
                attention_unsupported_reason(config.kv_dtype, static_cast<long>(config.page_size), layer.head_dim,
                                             layer.n_q_heads, layer.n_kv_heads))
            throw std::invalid_argument(format("KV layer {} cannot run attention: {}", l, *reason));
    }
    return model;
}

void check_request(const request& req, std::uint64_t page_size, std::uint64_t vocab_size, bool relevance_layers) {
    const std::vector<std::int64_t>& tail = req.initial_state.tail;
    if (tail.size() >= page_size)
        throw std::invalid_argument(format("the initial state's tail holds {} tokens; it must be shorter than a page ({})",
                                           tail.size(), page_size));
    if (tail.empty() && req.tokens.empty()) throw std::invalid_argument("the request has no token to forward");
    const auto check_ids = [&](const std::vector<std::int64_t>& ids) {
        for (const std::int64_t id : ids)
            if (id < 0 || static_cast<std::uint64_t>(id) >= vocab_size)
                throw std::invalid_argument(format("token id {} is outside [0, {})", id, vocab_size));
    };
    check_ids(tail);
    check_ids(req.tokens);
    if (req.eviction.n_working < 1) throw std::invalid_argument("eviction.n_working must be at least 1");
    if (req.eviction.cycle_tokens < 1) throw std::invalid_argument("eviction.cycle_tokens must be at least 1");
    const double decay = req.eviction.attention_mass_decay;
    if (!(decay > 0 && decay <= 1))  // NaN fails too
        throw std::invalid_argument(format("eviction.attention_mass_decay {} is outside (0, 1]", decay));
    // Every page would score 0 and go, or stay, by its index alone.
    if (req.eviction.evicts() && !relevance_layers)
        throw std::invalid_argument(
            "eviction by evict_tau or max_pages needs attention mass, and the model has no relevance layers");
    // A NaN fails every comparison, so it would pass for greedy or unfiltered sampling.
    if (std::isnan(req.sampling.temperature))
        throw std::invalid_argument("sampling.temperature must be a number, not nan");
    if (std::isnan(req.sampling.top_p)) throw std::invalid_argument("sampling.top_p must be a number, not nan");
}

}  // namespace

c10::Device engine_device(const c10::Device& configured) {
    return ::vantorel::device::torch_device(device_index(configured));
}

// Everything the constructor does runs on the engine's device: the pinned
// pool's allocation, the support checks' device properties, the stream and
// the cache's memory would otherwise go to whatever device the calling
// thread has current (and create a context there).
struct engine::device_scope {
    int index;
    c10::Device device;
    ::vantorel::device::device_guard guard;

    explicit device_scope(const engine_config& config)
        : index((check_config(config), device_index(config.device))),
          device(::vantorel::device::torch_device(index)),
          guard(index) {
        check_kernel_images(device, index);
    }
};

engine::engine(std::unique_ptr<Model> model_, const engine_config& config, std::unique_ptr<page_store>&& store_)
    : engine(device_scope(config), std::move(model_), config, std::move(store_)) {}

engine::engine(const device_scope& scope, std::unique_ptr<Model> model_, const engine_config& config,
               std::unique_ptr<page_store>&& store_)
    : model(checked(std::move(model_))),
      device(scope.device),
      stream(::vantorel::device::stream_from_pool(scope.index)),
      page_size(config.page_size),
      vocab_size(config.vocab_size),
      relevance_layers(model->has_relevance_layers()),
      layers(model->kv_layers()),
      shapes(page_shapes(config, layers)),
      root(root_digest(config.model_name, shapes)),
      store(checked(std::move(store_))),
      sched(attention_checked(*model, layers, config), layers, shapes, config, store.get(), stream, root) {
    // What the constructing thread queued before (weight uploads, the
    // model's fills, kernels that last used the blocks the cache now has)
    // must be done before the engine stream's first step reads them.
    VANTOREL_CUDA_CHECK(::vantorel::device::wait_stream(
        stream, ::vantorel::device::current_stream(stream.device_index())));
    std::latch started(1);
    thread = std::thread([this, &started] { run_loop(started); });
    started.wait();
    if (start_failure) {
        thread.join();
        std::rethrow_exception(start_failure);
    }
}

// A forced unwind has no object, which UBSan would take for a null reference.
[[gnu::no_sanitize("null")]] void engine::run_loop(std::latch& started) {
    std::latch* waiting = &started;  // until counted down; the constructor owns it
    try {
        const ::vantorel::device::device_guard on_device(stream.device_index());
        // Nothing on this thread is ever differentiated.
        const at::NoGradGuard no_grad;
        event_loop events;
        const on_exit unpublish{[this]() noexcept {
            const std::lock_guard lock(mutex);
            loop = nullptr;
        }};
        const bool spawned = events.spawn(sched.run());
        VANTOREL_CHECK(spawned);  // a loop that nobody destroys takes every root
        {
            const std::lock_guard lock(mutex);
            loop = &events;
        }
        std::exchange(waiting, nullptr)->count_down();

        const std::exception_ptr failure = events.run();
        (void)::vantorel::device::synchronize(stream);
        {
            const std::lock_guard lock(mutex);
            loop_exception = failure;
            loop = nullptr;
        }
        // Leaving destroys the loop with every coroutine still in it: each
        // request in flight ends with LOOP_EXITED here, on this thread.
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended; unwinding ends its requests likewise
    } catch (...) {
        if (waiting) {
            start_failure = std::current_exception();
            waiting->count_down();
            return;
        }
        const std::lock_guard lock(mutex);
        if (!loop_exception) loop_exception = std::current_exception();
    }
}

engine::~engine() {
    VANTOREL_CHECK(!on_engine_thread());
    stop();
    thread.join();
}

void engine::stop() {
    const std::lock_guard lock(mutex);
    if (loop) loop->stop();
}

void engine::submit(request&& req, std::unique_ptr<request_callbacks> callbacks) {
    check_request(req, page_size, vocab_size, relevance_layers);
    if (!callbacks) throw std::invalid_argument("the request has no callbacks");

    std::unique_lock lock(mutex);
    if (!loop) {
        lock.unlock();
        outcome exited = std::unexpected(request_error::LOOP_EXITED);
        callbacks->on_end(std::move(exited));
        return;
    }
    std::optional<task<void>> refused;
    {
        // A root destroyed in this scope, by a failed allocation, belongs
        // to a submit that throws: its request gets no outcome.
        const spawn_scope failure_means_silent;
        task<void> root = admit(sched, std::move(req), intake(std::move(callbacks)));
        if (loop->spawn(std::move(root))) return;
        refused.emplace(std::move(root));
    }
    // A loop that refuses is going away. The root is destroyed unstarted
    // outside the mutex, so its request ends with LOOP_EXITED here, on the
    // caller's thread, as after the thread's exit.
    lock.unlock();
    refused.reset();
}

std::exception_ptr engine::exception() const {
    const std::lock_guard lock(mutex);
    return loop_exception;
}

std::vector<digest> engine::page_digests(std::span<const std::int64_t> tokens) const {
    return make_page_digests(root, tokens, page_size);
}

std::vector<digest> engine::page_keys(const state& s) const {
    // The window rule as admission applies it, over the scheduler's fixed
    // windows.
    const std::span<const digest> pages = s.page_hashes;
    std::vector<digest> keys;
    for (std::size_t l = 0; l < sched.windows.size(); ++l)
        for (std::size_t j = sched.first_needed_page(l, pages.size() * page_size); j < pages.size(); ++j)
            keys.push_back(store_key(pages[j], l));
    return keys;
}

}  // namespace vantorel
