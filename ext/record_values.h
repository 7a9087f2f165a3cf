#pragma once
// The records as Python values: == compares their fields, repr shows them,
// and pickle, copy and deepcopy keep them. `fields` gives a record's fields
// as Python objects, in the order of `names`; unpickling hands them to
// `make`, the constructor's own conversion, so a pickle builds nothing that
// the constructor would refuse; an object that __new__ made and nothing
// built refuses every use (initialised_casts.h).
#include "arguments.h"
#include "format.h"
#include "initialised_casts.h"

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <string>
#include <utility>

namespace vantorel {

template <class T, std::size_t N, class Fields, class Make>
void bind_value(pybind11::class_<T>& cls, const std::array<const char*, N>& names, Fields fields, Make make) {
    // pickle's __new__ makes an object before __setstate__ builds it.
    static_assert(initialised_only<T>::value, "a record refuses an object that __new__ made and nothing built");
    namespace py = pybind11;
    cls.def(
           "__eq__",
           [fields](const T& self, py::handle other) -> py::object {
               if (!py::isinstance<T>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
               return py::bool_(fields(self).equal(fields(other.cast<const T&>())));
           },
           py::arg("other"))
        .def("__repr__",
             [names, fields](py::handle self) {
                 const py::tuple values = fields(self.cast<const T&>());
                 std::string text = py::type::handle_of(self).attr("__name__").template cast<std::string>() + "(";
                 for (std::size_t i = 0; i < N; ++i)
                     text += format("{}{}={}", i == 0 ? "" : ", ", names[i],
                                    py::repr(values[i]).template cast<std::string>());
                 return text + ")";
             })
        // What pickle's protocol 2 does by itself, for every protocol: the
        // older ones would make the object without pybind11's instance layout.
        .def("__reduce__",
             [fields](py::handle self) {
                 return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"),
                                       py::make_tuple(py::type::handle_of(self)), fields(self.cast<const T&>()));
             })
        .def("__copy__", [](const T& self) { return self; })
        .def("__deepcopy__", [](const T& self, py::handle) { return self; }, py::arg("memo"))
        .def(py::pickle([fields](const T& self) { return fields(self); },
                        [make](const py::tuple& values) {
                            if (values.size() != N)
                                throw py::value_error(format("a pickled {} holds {} fields, not {}",
                                                             py::type::of<T>().attr("__name__").template cast<std::string>(),
                                                             values.size(), N));
                            return [&]<std::size_t... I>(std::index_sequence<I...>) {
                                return make(values[I]...);
                            }(std::make_index_sequence<N>{});
                        }));
}

// A read-write property whose setter converts as the constructor does.
template <class T, class F>
void bind_field(pybind11::class_<T>& cls, const char* name, F T::*member, const char* doc) {
    cls.def_property(
        name, [member](const T& self) { return self.*member; },
        [member, name](T& self, loose<F> value) { self.*member = value.get(name); }, doc);
}

}  // namespace vantorel
