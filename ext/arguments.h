#pragma once
// Arguments from Python, converted by name. A binding takes a risky argument
// as `loose<T>`, which pybind11 passes whatever it is, and converts it with
// get("name"): a wrong one is refused with a short TypeError (wrong type) or
// ValueError (out of range) that names the argument and shows the value,
// never with pybind11's list of signatures, which for Engine prints every
// weight. Signatures still show the argument as a T.
#include "initialised_casts.h"
#include "model_configs.h"

#include <c10/core/Device.h>
#include <c10/core/ScalarType.h>
#include <pybind11/pybind11.h>

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vantorel {

using weights_by_name = std::unordered_map<std::string, at::Tensor>;

namespace detail {
inline int any_object(PyObject*) { return 1; }
}  // namespace detail

// T is what the argument becomes: std::int64_t, std::uint64_t, double, bool,
// std::string, a record class bound to Python, std::optional of one of
// these, std::vector of std::int64_t, std::string or pybind11::bytes,
// model_configuration, c10::ScalarType, c10::Device or weights_by_name.
template <class T>
class loose : public pybind11::object {
    PYBIND11_OBJECT_DEFAULT(loose, object, detail::any_object)

public:
    // A record class comes by reference to the Python object's record.
    decltype(auto) get(std::string_view name) const;
};

// An int (or an object with __index__, such as a NumPy integer); never a
// bool, a float or a tensor.
std::int64_t int64_from_python(pybind11::handle value, std::string_view name);
std::uint64_t uint64_from_python(pybind11::handle value, std::string_view name);
// An int or a float (or an object with __float__); never a bool or a tensor.
double double_from_python(pybind11::handle value, std::string_view name);
bool bool_from_python(pybind11::handle value, std::string_view name);
std::string string_from_python(pybind11::handle value, std::string_view name);
// A list, tuple or other sequence, but not a str, bytes or tensor.
std::vector<std::int64_t> int64s_from_python(pybind11::handle value, std::string_view name);
std::vector<std::string> strings_from_python(pybind11::handle value, std::string_view name);
std::vector<pybind11::bytes> bytes_list_from_python(pybind11::handle value, std::string_view name);
// A torch.device, a str that torch.device takes ("cpu", "cuda", "cuda:1"),
// or an int, the index of a CUDA device.
c10::Device device_from_python(pybind11::handle value, std::string_view name);
c10::ScalarType dtype_from_python(pybind11::handle value, std::string_view name);
// A dict (or other mapping) from str to torch.Tensor.
weights_by_name weights_from_python(pybind11::handle value, std::string_view name);
model_configuration model_from_python(pybind11::handle value, std::string_view name);
// Wraps cls.method, a pybind11 function of one overload, keeping its
// docstring, so that pybind11's answer to a call that does not fit the
// signature (a missing, unknown or repeated argument), which lists every
// signature and every argument (for Engine each weight tensor), becomes a
// short TypeError naming what is wrong.
void shorten_signature_errors(pybind11::handle cls, const char* method);

// "NAME must be WHAT, not VALUE" as a TypeError.
[[noreturn]] void refuse_type(pybind11::handle value, std::string_view name, std::string_view what);

// The record held by a Python object of T's class.
template <class T>
const T& record_from_python(pybind11::handle value, std::string_view name) {
    if (!pybind11::isinstance<T>(value)) {
        const std::string cls = pybind11::type::of<T>().attr("__name__").template cast<std::string>();
        refuse_type(value, name, "a " + cls);
    }
    return value.cast<const T&>();
}

template <class T>
struct python_conversion {
    static const T& from(pybind11::handle value, std::string_view name) {
        return record_from_python<T>(value, name);
    }
    static constexpr auto name = pybind11::detail::make_caster<T>::name;
};

#define VANTOREL_CONVERSION(T, FUNCTION, NAME)                                                         \
    template <>                                                                                      \
    struct python_conversion<T> {                                                                    \
        static T from(pybind11::handle value, std::string_view name) { return FUNCTION(value, name); } \
        static constexpr auto name = pybind11::detail::const_name(NAME);                              \
    };
VANTOREL_CONVERSION(std::int64_t, int64_from_python, "int")
VANTOREL_CONVERSION(std::uint64_t, uint64_from_python, "int")
VANTOREL_CONVERSION(double, double_from_python, "float")
VANTOREL_CONVERSION(bool, bool_from_python, "bool")
VANTOREL_CONVERSION(std::string, string_from_python, "str")
VANTOREL_CONVERSION(std::vector<std::int64_t>, int64s_from_python, "collections.abc.Sequence[int]")
VANTOREL_CONVERSION(std::vector<std::string>, strings_from_python, "collections.abc.Sequence[str]")
VANTOREL_CONVERSION(std::vector<pybind11::bytes>, bytes_list_from_python, "collections.abc.Sequence[bytes]")
VANTOREL_CONVERSION(c10::Device, device_from_python, "torch.device | str | int")
VANTOREL_CONVERSION(c10::ScalarType, dtype_from_python, "torch.dtype")
VANTOREL_CONVERSION(weights_by_name, weights_from_python, "collections.abc.Mapping[str, torch.Tensor]")
#undef VANTOREL_CONVERSION

template <>
struct python_conversion<model_configuration> {
    static model_configuration from(pybind11::handle value, std::string_view name) {
        return model_from_python(value, name);
    }
    static constexpr auto name = pybind11::detail::make_caster<model_config>::name +
                                 pybind11::detail::const_name(" | ") +
                                 pybind11::detail::make_caster<gemma4_model_config>::name;
};

template <class T>
struct python_conversion<std::optional<T>> {
    static std::optional<T> from(pybind11::handle value, std::string_view name) {
        if (value.is_none()) return std::nullopt;
        return python_conversion<T>::from(value, name);
    }
    static constexpr auto name = python_conversion<T>::name + pybind11::detail::const_name(" | None");
};

template <class T>
decltype(auto) loose<T>::get(std::string_view name) const {
    return python_conversion<T>::from(*this, name);
}

}  // namespace vantorel

namespace pybind11::detail {
template <class T>
struct handle_type_name<vantorel::loose<T>> {
    static constexpr auto name = vantorel::python_conversion<T>::name;
};
}  // namespace pybind11::detail
