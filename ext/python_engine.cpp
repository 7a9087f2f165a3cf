#include "python_engine.h"

#include "buffered_callbacks.h"
#include "dtype_name.h"
#include "engine_teardowns.h"
#include "format.h"
#include "gil_free_leave.h"
#include "kernels/paged_common.h"
#include "kv_cache.h"
#include "model/make_model.h"
#include "owning_process.h"
#include "page_shape.h"
#include "python_store.h"

#include "device/device.h"

#include <c10/util/Exception.h>
#if defined(VANTOREL_BACKEND_CUDA)
#include <torch/csrc/utils/device_lazy_init.h>
#endif

#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace vantorel {
namespace {

constexpr double bytes_per_gib = 0x1p30;
// Below this, gib × 2^30 bytes, truncated, is an unsigned 64-bit count:
// converting a larger (or infinite) double would be undefined.
constexpr double gib_limit = 0x1p64 / bytes_per_gib;

std::uint64_t gib_to_bytes(const char* field, double gib) {
    if (!(gib < gib_limit))
        throw std::invalid_argument(format("{} {} is too large: a size must be below {} GiB (2^64 bytes)", field, gib,
                                           gib_limit));
    return static_cast<std::uint64_t>(gib * bytes_per_gib);
}

constexpr const char* forked_cuda_refusal =
    "an engine cannot use CUDA in a child of os.fork() whose parent process had initialised CUDA: start the "
    "process that builds the engine with the 'spawn' start method (multiprocessing.get_context('spawn'))";

// A child of fork() cannot use CUDA once its parent initialised it: every
// CUDA call there fails. When PyTorch's lazy initialisation did it, that is
// known before anything is built. Otherwise CUDA is initialised as PyTorch
// does it, which also marks later children of fork() as unable to use it.
// GIL held.
void check_cuda_usable() {
#if defined(VANTOREL_BACKEND_CUDA)
    if (torch::utils::is_device_in_bad_fork(at::kCUDA)) throw std::runtime_error(forked_cuda_refusal);
    torch::utils::device_lazy_init(at::kCUDA);
#endif
}

// The cache numbers its lines in 32 bits: a memory of more lines than that
// is refused here, by the argument's name, rather than inside the cache. What
// else the cache refuses, the engine reports.
void check_kv_cache_lines(const engine_config& config, const Model& model, double kv_cache_gib) {
    const std::vector<kv_layer> layers = model.kv_layers();
    const std::optional<std::uint64_t> line = kv_cache::smallest_line(page_shapes(config, layers));
    if (!line || config.kv_cache_bytes / *line <= kv_cache::max_lines) return;
    const double below_gib = static_cast<double>(kv_cache::max_lines + 1) * static_cast<double>(*line) / bytes_per_gib;
    throw std::invalid_argument(format("kv_cache_gib {} is too large: a KV layer numbers at most {} lines, so with "
                                       "this model's lines of {} bytes the size must be below {} GiB",
                                       kv_cache_gib, kv_cache::max_lines, *line, below_gib));
}

// Runs f. In a child of fork(), a failure while CUDA itself cannot be
// initialised is refused as PyTorch's own bad-fork check refuses: whatever
// call met it first (a guard, PyTorch's lazy initialisation, whose error has
// only words), and whatever had initialised CUDA in the parent
// (torch.cuda.is_available(), another CUDA library). GIL held when f returns
// or throws.
template <class F>
void refusing_forked_cuda(F&& f) {
    try {
        f();
    } catch (...) {
        if (!in_forked_child() || device::runtime_status() != device::error::initialization) throw;
        PyErr_Clear();  // PyTorch's python_error leaves its error set
        throw std::runtime_error(forked_cuda_refusal);
    }
}

}  // namespace

python_engine::python_engine(std::unique_ptr<Model> model, const engine_config& config,
                             std::unique_ptr<page_store>&& store)
    : wake(std::make_shared<wake_fd>()),
      engine(std::make_unique<vantorel::engine>(std::move(model), config, std::move(store))) {}

python_engine::~python_engine() {
    if (origin.inherited()) {
        // Inherited through fork(): there is no thread here to stop or join,
        // and the memory is a copy of the parent's. Let it go unreleased.
        (void)engine.release();
    } else if (engine->on_engine_thread()) {
        // Python code that the engine thread runs let the engine go (a store
        // callback, or the garbage collector inside one): this thread cannot
        // join itself.
        destroy_off_thread(std::move(engine));
    } else if (const gil_free_leave leave; leave) {
        const py::gil_scoped_release nogil;
        engine.reset();
    } else {
        // The interpreter's exit has begun its wait, and this thread (a
        // daemon's, say) would be ended by taking back a GIL it gave up: the
        // engine's thread may need the GIL to end, so it is only stopped.
        leave_unreleased(std::move(engine));
    }
    wake.reset();
}

request_handle python_engine::submit(const state& initial_state, std::vector<std::int64_t>&& tokens,
                                     const sampling_params& sampling, std::optional<std::uint64_t> max_tokens,
                                     const eviction_policy& eviction, std::uint64_t request_id) {
    check_thread_here();
    auto buffer = std::make_shared<request_buffer>();
    request req{initial_state, std::move(tokens), sampling, max_tokens, eviction, request_id};
    // The engine's locks are never held by a thread that waits for the GIL,
    // so keeping it, once the exit refuses the leave, cannot deadlock.
    without_gil_when_allowed(
        [&] { engine->submit(std::move(req), std::make_unique<buffered_callbacks>(buffer, wake)); });
    return request_handle(std::move(buffer));
}

void python_engine::check_thread_here() const {
    if (origin.inherited())
        throw std::runtime_error(format("this engine belongs to process {}, the parent of this forked process, and "
                                        "its thread does not run here: build a new engine in this process",
                                        origin.pid()));
}

int python_engine::traverse(visitproc visit, void* arg) const { return store ? store->traverse(visit, arg) : 0; }

void python_engine::clear() {
    if (store) store->clear();
}

std::optional<std::string> python_engine::exception() const {
    const std::exception_ptr failure = engine->exception();
    if (!failure) return std::nullopt;
    try {
        std::rethrow_exception(failure);
    } catch (const c10::Error& e) {
        // As PyTorch shows its errors in Python: the C++ frames are for a
        // debugger, not for the user.
        return e.what_without_backtrace();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception not derived from std::exception";
    }
}

engine_config make_engine_config(std::string model_name, std::uint64_t page_size, c10::ScalarType kv_dtype,
                                 double kv_cache_gib, double store_gib, c10::Device device,
                                 std::vector<std::int64_t> stop_ids, std::uint64_t vocab_size,
                                 std::uint64_t prefill_tokens_per_step) {
    // Before any weight is looked at: the weights' check would name the
    // first weight as the one of the wrong dtype.
    if (std::ranges::find(attention_dtypes, kv_dtype) == std::end(attention_dtypes))
        throw std::invalid_argument(
            format("kv_dtype must be {}, not {}", attention_dtype_names(), dtype_name(kv_dtype)));
    if (std::isnan(kv_cache_gib)) throw std::invalid_argument("kv_cache_gib must be a number, not nan");
    if (std::isnan(store_gib)) throw std::invalid_argument("store_gib must be a number, not nan");
    if (!(kv_cache_gib > 0 && store_gib >= 0))
        throw std::invalid_argument("kv_cache_gib must be positive and store_gib not negative");
    return engine_config{
        .model_name = std::move(model_name),
        .page_size = page_size,
        .kv_dtype = kv_dtype,
        .kv_cache_bytes = gib_to_bytes("kv_cache_gib", kv_cache_gib),
        .store_bytes = gib_to_bytes("store_gib", store_gib),
        .device = device,
        .stop_ids = std::move(stop_ids),
        .vocab_size = vocab_size,
        .prefill_tokens_per_step = prefill_tokens_per_step,
    };
}

std::unique_ptr<python_engine> make_engine(py::object store, const model_configuration& model,
                                           const weights_by_name& weights, std::string model_name,
                                           std::uint64_t page_size, c10::ScalarType kv_dtype, double kv_cache_gib,
                                           double store_gib, c10::Device device, std::vector<std::int64_t> stop_ids,
                                           std::uint64_t prefill_tokens_per_step) {
    const engine_config config =
        make_engine_config(std::move(model_name), page_size, kv_dtype, kv_cache_gib, store_gib, device,
                           std::move(stop_ids), static_cast<std::uint64_t>(vocab_size(model)), prefill_tokens_per_step);
    check_store_methods(store);
    refusing_forked_cuda(check_cuda_usable);
    auto owned_store = std::make_unique<python_store>(std::move(store));
    python_store* const store_view = owned_store.get();
    std::unique_ptr<page_store> page_store = std::move(owned_store);
    std::unique_ptr<python_engine> built;
    // Neither the model nor the engine wants the GIL while it is built: its
    // thread only starts its loop before the constructor returns.
    refusing_forked_cuda([&] {
        without_gil_when_allowed([&] {
            const weight_placement placement{.dtype = kv_dtype, .device = engine_device(config.device)};
            std::unique_ptr<Model> made = make_model(model, weights, placement);
            check_kv_cache_lines(config, *made, kv_cache_gib);
            built = std::make_unique<python_engine>(std::move(made), config, std::move(page_store));
        });
    });
    built->collect_through(store_view);
    return built;
}

}  // namespace vantorel
