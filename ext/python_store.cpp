#include "python_store.h"

#include "digest_bytes.h"
#include "format.h"
#include "gil_free_leave.h"
#include "interpreter.h"

#include <pybind11/detail/exception_translation.h>
#include <pybind11/stl.h>
#include <torch/csrc/autograd/python_variable.h>
#include <torch/csrc/utils/pybind.h>

#include <cxxabi.h>

#include <stdexcept>
#include <utility>

namespace py = pybind11;

namespace vantorel {
namespace {

// CPython 3.13 ends a thread that waits for the GIL, or takes it back, while
// the interpreter finalises: it unwinds the thread's stack by force, without
// the GIL. So while the store's own code runs (it may release the GIL, as I/O
// does), our frames hold no owning Python reference, whose destructor would
// drop it without the GIL, and the GIL is given back only by a thread that
// still holds it.

// Runs `work` and hands any exception to `failed` as a pending Python error:
// a Python error as it is, a C++ one translated as pybind11 translates it at
// a call boundary. A forced unwind passes: the thread is being ended. So does
// one from inside `failed`, which runs once the exception is gone: reporting
// may give up the GIL (writing to a stream does), and a pybind11 error that a
// forced unwind destroyed would take the GIL, ending the process.
template <class Work, class Failed>
void guarded(Work&& work, Failed&& failed) {
    try {
        work();
        return;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    failed();
}

// The pending Python error to sys.unraisablehook, with `context` as its
// object (as pybind11's discard_as_unraisable gives it), holding no owning
// reference that a forced unwind would drop. GIL held.
void report_unraisable(const char* context) {
    PyObject* const raised = PyErr_GetRaisedException();
    PyObject* const text = PyUnicode_FromString(context);
    if (text == nullptr) PyErr_Clear();  // reported without its context, then
    PyErr_SetRaisedException(raised);
    PyErr_WriteUnraisable(text);
    Py_XDECREF(text);
}

// guarded(), holding the GIL.
template <class Work, class Failed>
void guarded_with_gil(Work&& work, Failed&& failed) {
    const PyGILState_STATE state = PyGILState_Ensure();
    guarded(work, failed);  // only a forced unwind leaves, and then the GIL is not ours
    PyGILState_Release(state);
}

// obj.name(*args), with no owning reference in this frame while it runs.
py::object call_method(py::handle obj, const char* name, py::tuple&& args) {
    PyObject* const raw_args = args.release().ptr();
    PyObject* const method = PyObject_GetAttrString(obj.ptr(), name);
    PyObject* const result = method == nullptr ? nullptr : PyObject_Call(method, raw_args, nullptr);
    Py_XDECREF(method);
    Py_DECREF(raw_args);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::list owners_to_python(const std::vector<page_owner>& owners) {
    py::list out(owners.size());
    for (std::size_t i = 0; i < owners.size(); ++i) out[i] = py::make_tuple(owners[i].owner, owners[i].page_index);
    return out;
}

// Every failure of a fetch counts its pages missing; the store's owner hears
// of it here, as put's failures are heard of.
constexpr const char* fetch_context = "vantorel page store fetch";

void report_fetch_failure() { report_unraisable(fetch_context); }

bool is_sequence(py::handle obj) {
    return PySequence_Check(obj.ptr()) && !PyUnicode_Check(obj.ptr()) && !PyBytes_Check(obj.ptr());
}

const char* type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

// Item i of a store's answer: a (keys, values) pair of tensors.
page page_from_python(py::handle item, std::size_t i) {
    const Py_ssize_t size = is_sequence(item) ? PySequence_Size(item.ptr()) : -1;
    if (size < 0) PyErr_Clear();  // no length: no pair either
    if (size != 2) {
        throw py::type_error(format("item {} of the store's answer is a {}, not None or a (keys, values) pair of "
                                    "tensors",
                                    i, type_name(item)));
    }
    const auto pair = py::reinterpret_borrow<py::sequence>(item);
    at::Tensor tensors[2];
    for (std::size_t t = 0; t < 2; ++t) {
        const py::object element = pair[t];
        if (!THPVariable_Check(element.ptr()))
            throw py::type_error(format("item {} of the store's answer holds a {} for its {}, not a tensor", i,
                                        type_name(element), t == 0 ? "keys" : "values"));
        tensors[t] = THPVariable_Unpack(element.ptr());
    }
    return page{std::move(tensors[0]), std::move(tensors[1])};
}

}  // namespace

fetch_resolver::fetch_resolver(external_task<fetched_pages>::resolver&& resolver, std::uint64_t key_count)
    : resolver(std::move(resolver)), key_count(key_count) {}

fetch_resolver::~fetch_resolver() {
    // The store dropped its future, and the callback with it, unfinished.
    // That happens under the GIL (the engine thread lets its reference go
    // before it gives the GIL back).
    resolve_missing_reported("the store dropped the future of a fetch of {} pages without completing it: every page "
                             "counts as missing");
}

void fetch_resolver::resolve_missing_reported(fmt::format_string<std::uint64_t> why) {
    if (resolved.load()) return;
    // This runs in destructors, which a forced unwind must not pass, and the
    // report may give up the GIL (writing to a stream does): so it is made
    // under the leave that the exit waits for, or not at all.
    if (interpreter_running() && PyGILState_Check()) {
        if (const gil_free_leave leave; leave) {
            // A deallocation may run while an exception is being raised: keep it.
            PyObject* const raised = PyErr_GetRaisedException();
            guarded([&] { throw std::runtime_error(fmt::format(why, std::uint64_t{key_count})); },
                    report_fetch_failure);
            PyErr_SetRaisedException(raised);
        }
    }
    resolve_missing();
}

void fetch_resolver::resolve_missing() {
    if (!resolved.exchange(true)) resolver.resolve(fetched_pages(key_count));
}

void fetch_resolver::resolve_from(py::handle future) {
    if (resolved.load()) return;
    fetched_pages answer(key_count);
    guarded(
        [&] {
            answer = pages_from_python(call_method(future, "result", py::tuple()), key_count);
        },
        report_fetch_failure);
    // result() may have let another call of this callback run meanwhile.
    if (resolved.exchange(true)) return;
    resolver.resolve(std::move(answer));
}

namespace {

py::cpp_function done_callback(const std::shared_ptr<fetch_resolver>& resolver) {
    return py::cpp_function([resolver](py::handle f) { resolver->resolve_from(f); });
}

// Adds the done-callback to an asyncio future on its loop's thread. Dropped
// unrun, it never will: the loop was closed (or went) first.
class loop_registration {
public:
    loop_registration(py::handle future, std::shared_ptr<fetch_resolver> resolver)
        : future(py::reinterpret_borrow<py::object>(future)), resolver(std::move(resolver)) {}
    loop_registration(const loop_registration&) = delete;
    loop_registration& operator=(const loop_registration&) = delete;
    ~loop_registration() {
        if (future)
            resolver->resolve_missing_reported("the loop of the store's future of a fetch of {} pages was closed "
                                               "before the future completed: every page counts as missing");
    }

    // On the loop's thread, GIL held.
    void run() {
        if (!future) return;
        PyObject* const f = future.release().ptr();
        guarded(
            [&] {
                py::tuple args = py::make_tuple(done_callback(resolver));
                call_method(f, "add_done_callback", std::move(args));
            },
            [&] {
                report_fetch_failure();
                resolver->resolve_missing();
            });
        Py_DECREF(f);  // only a forced unwind leaves guarded(), and then the GIL is not ours
    }

    // The loop refused it, and that failure is reported instead. GIL held.
    void refused() { future = py::object(); }

private:
    py::object future;  // until run
    std::shared_ptr<fetch_resolver> resolver;
};

// Has `future` answer `resolver` once it is done. An asyncio future (one with
// get_loop) is its loop's alone: a callback added from this thread would race
// with the loop completing it, and one added when it is done would be
// scheduled with call_soon, which does not wake the loop. So one that is
// done is read at once, and a pending one gets its callback from its loop.
void when_done(py::handle future, const std::shared_ptr<fetch_resolver>& resolver) {
    const int asyncio_future = PyObject_HasAttrStringWithError(future.ptr(), "get_loop");
    if (asyncio_future < 0) throw py::error_already_set();
    if (!asyncio_future) {
        py::tuple args = py::make_tuple(done_callback(resolver));
        call_method(future, "add_done_callback", std::move(args));
        return;
    }
    const int done = PyObject_IsTrue(call_method(future, "done", py::tuple()).ptr());
    if (done < 0) throw py::error_already_set();
    if (done) {
        resolver->resolve_from(future);
        return;
    }
    PyObject* const loop = call_method(future, "get_loop", py::tuple()).release().ptr();
    std::shared_ptr<loop_registration> registration;
    try {
        registration = std::make_shared<loop_registration>(future, resolver);
        py::tuple args = py::make_tuple(py::cpp_function([registration] { registration->run(); }));
        call_method(loop, "call_soon_threadsafe", std::move(args));
    } catch (abi::__forced_unwind&) {
        throw;  // the loop is lost with the thread
    } catch (...) {
        if (registration) registration->refused();
        Py_DECREF(loop);
        throw;
    }
    Py_DECREF(loop);
}

}  // namespace

void check_store_methods(py::handle store) {
    for (const char* method : {"fetch", "put"})
        if (!py::hasattr(store, method) || !PyCallable_Check(store.attr(method).ptr()))
            throw py::type_error(format("the store must have callable fetch and put methods; a {} has no callable {}",
                                        py::str(py::type::handle_of(store).attr("__name__")).cast<std::string>(),
                                        method));
}

python_store::python_store(py::object&& store) : store_object(std::move(store)) {}

python_store::~python_store() {
    if (!store_object) return;
    if (!interpreter_running()) {
        store_object.release();  // the interpreter reclaims everything now
        return;
    }
    py::gil_scoped_acquire gil;
    store_object = py::object();
}

task<fetched_pages> python_store::fetch(std::span<const digest> keys) {
    auto [answer, resolver] = external_task<fetched_pages>::make();
    start_fetch(keys, std::move(resolver));
    co_return co_await std::move(answer);
}

void python_store::start_fetch(std::span<const digest> keys,
                               external_task<fetched_pages>::resolver&& resolver) {
    auto shared = std::make_shared<fetch_resolver>(std::move(resolver), keys.size());
    if (!interpreter_running()) return;  // `shared` goes here: every page missing
    bool failed = false;
    const PyGILState_STATE gil = PyGILState_Ensure();
    guarded(
        [&] {
            if (!store_object) {
                shared->resolve_missing();
                return;
            }
            py::tuple args = py::make_tuple(to_bytes_list(keys));
            PyObject* const future = call_method(store_object, "fetch", std::move(args)).release().ptr();
            try {
                when_done(future, shared);
            } catch (abi::__forced_unwind&) {
                throw;  // the future is lost with the thread
            } catch (...) {
                Py_DECREF(future);
                throw;
            }
            Py_DECREF(future);
        },
        [&] {
            failed = true;
            report_fetch_failure();
        });
    // Only a forced unwind leaves guarded(), and then the GIL is not ours.
    // The report may keep the callback alive (its traceback holds the
    // frames it went through), so a failure answers here. Otherwise, unless
    // the future (or its loop, to add it) holds the callback now, `shared`
    // goes here, under the GIL, since a future dropped unfinished is reported.
    if (failed) shared->resolve_missing();
    shared.reset();
    PyGILState_Release(gil);
}

void python_store::put(std::vector<digest>&& keys, std::vector<page>&& pages,
                       std::vector<page_owner>&& owners) {
    if (!interpreter_running()) return;
    guarded_with_gil(
        [&] {
            if (!store_object) return;
            py::tuple args =
                py::make_tuple(to_bytes_list(keys), pages_to_python(std::move(pages)), owners_to_python(owners));
            call_method(store_object, "put", std::move(args));
        },
        [] { report_unraisable("vantorel page store put"); });
}

void python_store::refused(const std::string& why) {
    if (!interpreter_running()) return;
    guarded_with_gil([&] { throw py::value_error(why); }, report_fetch_failure);
}

int python_store::traverse(visitproc visit, void* arg) const {
    Py_VISIT(store_object.ptr());
    return 0;
}

void python_store::clear() { store_object = py::object(); }  // unset before the reference goes

fetched_pages pages_from_python(py::handle result, std::uint64_t count) {
    if (!is_sequence(result))
        throw py::type_error(format("the store's answer is a {}, not a sequence of pages", type_name(result)));
    const auto items = py::reinterpret_borrow<py::sequence>(result);
    const std::size_t length = items.size();
    if (length != count)
        throw std::length_error(format("the store returned {} pages for {} hashes", length, count));
    fetched_pages pages(count);
    for (std::size_t i = 0; i < count; ++i) {
        const py::object item = items[i];
        if (!item.is_none()) pages[i] = page_from_python(item, i);
    }
    return pages;
}

py::list pages_to_python(std::vector<page>&& pages) {
    py::list out(pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
        out[i] = py::make_tuple(pages[i].k, pages[i].v);
        // Dropped here, under the GIL: once a tensor has a Python object,
        // letting go of its last C++ reference takes the GIL, which the
        // engine thread must not do in a destructor while the interpreter
        // finalises.
        pages[i] = page{};
    }
    return out;
}

}  // namespace vantorel
