#pragma once
// The module's classes hand their C++ object to C++ only once it was built.
// `Cls.__new__(Cls)` makes a Python object whose object no constructor ran
// on (pickle makes one so, then __setstate__ builds it), and pybind11 would
// give C++ fresh memory for it: a record of garbage fields, an engine that
// crashes. Here every such use, a method's self or an argument, raises
// TypeError instead.
//
// Every translation unit that converts one of these classes must see this
// header (arguments.h includes it), or pybind11's own caster would be used
// there.
#include <pybind11/pybind11.h>

#include <type_traits>
#include <utility>

namespace vantorel {

struct state;
struct cycle_end;
struct sampling_params;
struct eviction_policy;
struct llama3_rope_scaling;
struct rope_parameters;
struct model_config;
struct gemma4_model_config;
class request_handle;
class python_engine;

template <class T>
struct initialised_only : std::false_type {};
#define VANTOREL_INITIALISED_ONLY(T) \
    template <>                      \
    struct initialised_only<T> : std::true_type {};
VANTOREL_INITIALISED_ONLY(state)
VANTOREL_INITIALISED_ONLY(cycle_end)
VANTOREL_INITIALISED_ONLY(sampling_params)
VANTOREL_INITIALISED_ONLY(eviction_policy)
VANTOREL_INITIALISED_ONLY(llama3_rope_scaling)
VANTOREL_INITIALISED_ONLY(rope_parameters)
VANTOREL_INITIALISED_ONLY(model_config)
VANTOREL_INITIALISED_ONLY(gemma4_model_config)
VANTOREL_INITIALISED_ONLY(request_handle)
VANTOREL_INITIALISED_ONLY(python_engine)
#undef VANTOREL_INITIALISED_ONLY

// "<class> object was not initialised: ..." as a TypeError.
[[noreturn]] void refuse_uninitialised(pybind11::handle object);

}  // namespace vantorel

namespace pybind11::detail {

template <class T>
class type_caster<T, enable_if_t<vantorel::initialised_only<T>::value>> : public type_caster_base<T> {
public:
    bool load(handle src, bool convert) {
        return this->template load_impl<type_caster>(src, convert);
    }
    // Reached, through load_impl, for an object of T's class (or a subclass):
    // where pybind11 would allocate the value of one never built. An object
    // that owns its value has a holder once built; one that refers to
    // another's value (a record's field) has none.
    void load_value(value_and_holder&& v_h) {
        if (v_h.inst->owned && !v_h.holder_constructed())
            vantorel::refuse_uninitialised(handle(reinterpret_cast<PyObject*>(v_h.inst)));
        type_caster_base<T>::load_value(std::move(v_h));
    }
};

}  // namespace pybind11::detail
