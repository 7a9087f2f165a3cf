/*
 * Turns Python argument values into C++ types and refuses a wrong one with a short TypeError or
 * ValueError that names the argument. The scalar readers check the Python type before any
 * conversion, so a bool, float or tensor that would convert is still refused. The list readers
 * share `list_from_python`, which tries a quick per-item check and falls back to the scalar reader
 * under an indexed name. `shorten_signature_errors` wraps a bound method, and when pybind11
 * rejects a call it builds a new message from the parameters read once from the function's record.
 */
#include "arguments.h"

#include "format.h"

#include <torch/csrc/Device.h>
#include <torch/csrc/Dtype.h>
#include <torch/csrc/autograd/python_variable.h>

#include <limits>
#include <stdexcept>

namespace py = pybind11;

namespace vantorel {
namespace {

// A repr this long says what the value is; a longer one (a tensor, a weight
// dict) would bury the message.
constexpr std::size_t shown_repr = 60;

// Past this many items a dict, list or tuple is shown by its length: its
// repr (say of a weight dict passed in the wrong place) would format every
// tensor only to be cut.
constexpr Py_ssize_t shown_items = 8;

// Containers with more than 8 items show only their length. Anything else shows its repr, cut to
// 60 bytes, and a repr or UTF-8 failure becomes "<repr failed>" with the Python error cleared. For
// example, a 100-byte ASCII repr becomes its first 57 bytes plus "...".
std::string clipped_repr(py::handle value) {
    PyObject* const p = value.ptr();
    if (PyDict_Check(p) || PyList_Check(p) || PyTuple_Check(p)) {
        // A length of 8 or fewer falls through to the full repr.
        const Py_ssize_t items = PyObject_Length(p);
        if (items > shown_items) return format("<{} items>", items);
    }
    PyObject* const repr = PyObject_Repr(value.ptr());
    if (repr == nullptr) {
        PyErr_Clear();
        return "<repr failed>";
    }
    // `text` points into `repr`, so `owned` keeps it alive while `view` is read and releases it on
    // every return.
    const py::object owned = py::reinterpret_steal<py::object>(repr);
    Py_ssize_t size = 0;
    const char* const text = PyUnicode_AsUTF8AndSize(repr, &size);
    if (text == nullptr) {
        PyErr_Clear();
        return "<repr failed>";
    }
    const std::string_view view(text, static_cast<std::size_t>(size));
    if (view.size() <= shown_repr) return std::string(view);
    // The loop steps back over UTF-8 continuation bytes (10xxxxxx). If a two-byte character starts
    // at byte 56, byte 57 is a continuation byte and the cut moves to 56.
    std::size_t cut = shown_repr - 3;
    while (cut > 0 && (static_cast<unsigned char>(view[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    return std::string(view.substr(0, cut)) + "...";
}

// "None", or the value's type and repr: "float 1.5".
std::string shown(py::handle value) {
    if (value.is_none()) return "None";
    return format("{} {}", Py_TYPE(value.ptr())->tp_name, clipped_repr(value));
}

// The message shows only the clipped repr, because the type was already accepted.
[[noreturn]] void refuse_value(py::handle value, std::string_view name, std::string_view range) {
    throw py::value_error(format("{} must lie in {}, not {}", name, range, clipped_repr(value)));
}

bool is_tensor(py::handle value) { return THPVariable_Check(value.ptr()); }

// The int an integer argument stands for; a bool, a float or a tensor is
// none, though each converts.
py::object as_index(py::handle value, std::string_view name) {
    PyObject* const p = value.ptr();
    // Python's bool is an int subclass, so it is excluded explicitly. Any other int is returned as
    // it is.
    if (PyLong_Check(p) && !PyBool_Check(p)) return py::reinterpret_borrow<py::object>(value);
    // Other objects with `__index__`, such as NumPy integers, go through `PyNumber_Index`. If that
    // call fails, the error is cleared and the value is refused.
    if (!PyBool_Check(p) && !PyFloat_Check(p) && !is_tensor(value) && PyIndex_Check(p)) {
        if (PyObject* const index = PyNumber_Index(p)) return py::reinterpret_steal<py::object>(index);
        PyErr_Clear();
    }
    // `refuse_type` never returns, so the function needs no return here.
    refuse_type(value, name, "an int");
}

// Sequences that the list arguments take: not a str or bytes, whose items
// are characters (a tensor is no sequence to Python's C API).
bool is_list_like(py::handle value) {
    PyObject* const p = value.ptr();
    return PySequence_Check(p) && !PyUnicode_Check(p) && !PyBytes_Check(p) && !PyByteArray_Check(p);
}

// `fast` converts the items it can at once and answers false for the rest,
// which `named` converts (or refuses) under the name "NAME[i]".
template <class T, class Fast, class Named>
std::vector<T> list_from_python(py::handle value, std::string_view name, std::string_view what, Fast&& fast,
                                Named&& named) {
    // A tensor gets a hint toward `tolist()` instead of the plain refusal.
    if (!is_list_like(value)) {
        if (is_tensor(value))
            throw py::type_error(format("{} must be {}, not {}; tensor.tolist() gives one", name, what, shown(value)));
        refuse_type(value, name, what);
    }
    // The empty message is never shown, because the error is cleared and replaced by
    // `refuse_type`.
    PyObject* const items = PySequence_Fast(value.ptr(), "");
    if (items == nullptr) {
        PyErr_Clear();
        refuse_type(value, name, what);
    }
    const py::object owned = py::reinterpret_steal<py::object>(items);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
    // These item pointers are borrowed from `items`, which `owned` keeps alive through the loop.
    PyObject** const item = PySequence_Fast_ITEMS(items);
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        T converted;
        // For example, in a list named `shape` whose third item is 1.5, the fast check fails. The
        // call then gets the name "shape[2]" and the error reads "shape[2] must be an int, not
        // float 1.5".
        if (!fast(item[i], converted)) converted = named(py::handle(item[i]), format("{}[{}]", name, i));
        out.push_back(std::move(converted));
    }
    return out;
}

struct parameter {
    std::string name;
    bool positional;  // may come by position (and by keyword)
    bool required;
};

// The parameters of a pybind11 function, past `self`, from its record.
std::vector<parameter> parameters_of(py::handle function) {
    // The record sits behind the self of the builtin function that wraps the method.
    const py::handle f = py::detail::get_function(function);
    PyObject* const self = f && PyCFunction_Check(f.ptr()) ? PyCFunction_GET_SELF(f.ptr()) : nullptr;
    const py::detail::function_record* const record =
        self == nullptr ? nullptr : py::detail::function_record_ptr_from_PyObject(self);
    // An overloaded function or a non-method is refused at binding time, because one parameter
    // list must describe every call.
    if (record == nullptr || record->next != nullptr || !record->is_method)
        throw std::logic_error("shorten_signature_errors takes a method of one overload");
    std::vector<parameter> out;
    // The loop starts at 1 to skip `self`. Because `nargs_pos` counts `self` too, comparing `i`
    // with it uses the same index. A parameter is required when it has no default value.
    for (std::size_t i = 1; i < record->args.size(); ++i)
        out.push_back({record->args[i].name, i < record->nargs_pos, !record->args[i].value});
    return out;
}

// What does not fit in a call of `shown`, in the order Python itself checks.
std::string mismatch(const std::string& shown, const std::vector<parameter>& parameters, const py::args& args,
                     const py::kwargs& kwargs) {
    // Python's order is followed: too many positional arguments, then a bad keyword, then a
    // missing argument. For example, with parameters (a, b=1), the call f(1, 2, 3) gives "X()
    // takes 2 positional arguments (a, b), not 3".
    std::vector<std::string> positional;
    for (const parameter& p : parameters)
        if (p.positional) positional.push_back(p.name);
    if (args.size() > positional.size() && positional.empty())
        return vantorel::format("{}() takes keyword arguments only, not {} by position", shown, args.size());
    if (args.size() > positional.size())
        return vantorel::format("{}() takes {} positional argument{} ({}), not {}", shown, positional.size(),
                                positional.size() == 1 ? "" : "s", fmt::join(positional, ", "), args.size());
    // The check compares `i` with the count of positional arguments. This matches the position
    // only while positional parameters come first in `parameters`.
    const auto given = [&](std::size_t i) {
        return (parameters[i].positional && i < args.size()) || kwargs.contains(parameters[i].name);
    };
    for (const auto& item : kwargs) {
        const std::string key = py::str(item.first);
        std::size_t i = 0;
        while (i < parameters.size() && key != parameters[i].name) ++i;
        if (i == parameters.size()) return format("{}() got an unexpected keyword argument '{}'", shown, key);
        // This keyword names a parameter already filled by position.
        if (parameters[i].positional && i < args.size())
            return format("{}() got multiple values for argument '{}'", shown, key);
    }
    for (std::size_t i = 0; i < parameters.size(); ++i)
        if (parameters[i].required && !given(i))
            return format("{}() missing required argument '{}'", shown, parameters[i].name);
    // This is reached when every argument is present but one has a value pybind11 could not
    // convert.
    return format("{}() got arguments that do not fit its signature", shown);
}

}  // namespace

// For a class named Engine, calls are reported as "Engine()" for `__init__` and as "Engine.step()"
// for a method named step.
void shorten_signature_errors(py::handle cls, const char* method) {
    py::object original = cls.attr(method);
    std::vector<parameter> parameters = parameters_of(original);
    std::string shown = cls.attr("__name__").cast<std::string>();
    if (std::string_view(method) != "__init__") shown += format(".{}", method);
    const std::string doc = py::str(original.attr("__doc__"));
    // This prefix matches pybind11's "incompatible function arguments" and "incompatible
    // constructor arguments" messages.
    const std::string unfit = format("{}(): incompatible ", method);
    // The docstring already starts with the original's signature.
    py::options options;
    // `options` lasts only for this scope. Here it stops pybind11 from putting the wrapper's own
    // (*args, **kwargs) signature before the copied docstring.
    options.disable_function_signatures();
    cls.attr(method) = py::cpp_function(
        [original, unfit, shown = std::move(shown), parameters = std::move(parameters)](
            py::handle self, py::args args, py::kwargs kwargs) -> py::object {
            try {
                // The original method still does all conversion and dispatch.
                return original(self, *args, **kwargs);
            } catch (py::error_already_set& e) {
                // Any other TypeError, including one raised inside the method, is rethrown
                // unchanged.
                if (!e.matches(PyExc_TypeError) || !py::str(e.value()).cast<std::string>().starts_with(unfit)) throw;
                throw py::type_error(mismatch(shown, parameters, args, kwargs));
            }
        },
        py::name(method), py::is_method(cls), py::doc(doc.c_str()));
}

void refuse_uninitialised(py::handle object) {
    throw py::type_error(
        format("{} object was not initialised: __new__ made it and neither __init__ nor __setstate__ ran",
               py::type::handle_of(object).attr("__name__").cast<std::string>()));
}

void refuse_type(py::handle value, std::string_view name, std::string_view what) {
    throw py::type_error(format("{} must be {}, not {}", name, what, shown(value)));
}

std::int64_t int64_from_python(py::handle value, std::string_view name) {
    // Objects with `__index__` are already resolved to an int by `as_index`.
    const py::object index = as_index(value, name);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    // Overflow is nonzero outside the range of long long. For example, 2**63 is refused with a
    // ValueError.
    if (overflow != 0) refuse_value(index, name, "[-2^63, 2^63)");
    return v;
}

std::uint64_t uint64_from_python(py::handle value, std::string_view name) {
    const py::object index = as_index(value, name);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow == 0 && v >= 0) return static_cast<std::uint64_t>(v);
    if (overflow > 0) {
        // Values from 2^63 to 2^64−1 overflow the signed read, so they are read again as unsigned.
        // A result of −1 with an error set means 2^64 or more. Negative values skip this and are
        // refused.
        const unsigned long long u = PyLong_AsUnsignedLongLong(index.ptr());
        if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return u;
        PyErr_Clear();
    }
    refuse_value(index, name, "[0, 2^64)");
}

double double_from_python(py::handle value, std::string_view name) {
    PyObject* const p = value.ptr();
    // An exact float is read directly, with no call.
    if (PyFloat_CheckExact(p)) return PyFloat_AS_DOUBLE(p);
    // A bool or tensor would convert through `__float__`, so each is refused first.
    if (PyBool_Check(p) || is_tensor(value)) refuse_type(value, name, "a float");
    const double v = PyFloat_AsDouble(p);
    // −1.0 with no error set is a real −1.0. An int too large for a double raises OverflowError
    // and is reported as a ValueError. Any other failure is reported as a TypeError.
    if (v == -1.0 && PyErr_Occurred()) {
        const bool too_large = PyErr_ExceptionMatches(PyExc_OverflowError);
        PyErr_Clear();
        if (too_large) refuse_value(value, name, "a float's range");
        refuse_type(value, name, "a float");
    }
    return v;
}

bool bool_from_python(py::handle value, std::string_view name) {
    // An int such as 1 is refused. Only True or False is accepted.
    if (!PyBool_Check(value.ptr())) refuse_type(value, name, "a bool");
    return value.ptr() == Py_True;
}

std::string string_from_python(py::handle value, std::string_view name) {
    if (!PyUnicode_Check(value.ptr())) refuse_type(value, name, "a str");
    return value.cast<std::string>();
}

std::vector<std::int64_t> int64s_from_python(py::handle value, std::string_view name) {
    return list_from_python<std::int64_t>(
        value, name, "a list of int",
        [](PyObject* item, std::int64_t& out) {
            // Only an exact int takes the fast path. Subclasses, NumPy integers, bools and
            // out-of-range ints go to `int64_from_python`, which refuses or converts them under
            // "NAME[i]".
            if (!PyLong_CheckExact(item)) return false;
            int overflow = 0;
            out = PyLong_AsLongLongAndOverflow(item, &overflow);
            return overflow == 0;
        },
        int64_from_python);
}

std::vector<std::string> strings_from_python(py::handle value, std::string_view name) {
    return list_from_python<std::string>(
        value, name, "a list of str",
        [](PyObject* item, std::string& out) {
            // The fallback, `string_from_python`, refuses every item that reaches it, so a non-str
            // item is always reported with its index.
            if (!PyUnicode_Check(item)) return false;
            out = py::handle(item).cast<std::string>();
            return true;
        },
        string_from_python);
}

std::vector<py::bytes> bytes_list_from_python(py::handle value, std::string_view name) {
    return list_from_python<py::bytes>(
        value, name, "a list of bytes",
        [](PyObject* item, py::bytes& out) {
            // A bytearray fails this check and is refused.
            if (!PyBytes_Check(item)) return false;
            out = py::reinterpret_borrow<py::bytes>(item);
            return true;
        },
        [](py::handle item, std::string_view item_name) -> py::bytes { refuse_type(item, item_name, "bytes"); });
}

c10::Device device_from_python(py::handle value, std::string_view name) {
    PyObject* const p = value.ptr();
    if (THPDevice_Check(p)) return reinterpret_cast<THPDevice*>(p)->device;
    if (PyUnicode_Check(p)) {
        // A string is passed to torch.device. If torch.device rejects it, the result is a
        // ValueError listing example names.
        PyObject* const device = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&THPDeviceType), p);
        if (device == nullptr) {
            PyErr_Clear();
            throw py::value_error(format("{} must name a device, such as \"cpu\", \"cuda\" or \"cuda:1\", not {}",
                                         name, clipped_repr(value)));
        }
        const py::object owned = py::reinterpret_steal<py::object>(device);
        // The device is copied out before `owned` releases the Python object.
        return reinterpret_cast<THPDevice*>(device)->device;
    }
    if (PyIndex_Check(p) && !PyBool_Check(p) && !is_tensor(value)) {
        // An index (an int, a NumPy integer) is a CUDA device's, as
        // torch.device reads one.
        const std::int64_t index = int64_from_python(value, name);
        constexpr auto largest = std::numeric_limits<c10::DeviceIndex>::max();
        // An index below 0 or above c10::DeviceIndex's maximum is refused as a ValueError.
        if (index < 0 || index > largest) refuse_value(value, name, format("[0, {}] as a CUDA index", largest));
        return c10::Device(c10::DeviceType::CUDA, static_cast<c10::DeviceIndex>(index));
    }
    refuse_type(value, name, "a torch.device, a str or an int");
}

c10::ScalarType dtype_from_python(py::handle value, std::string_view name) {
    if (!THPDtype_Check(value.ptr())) refuse_type(value, name, "a torch.dtype, such as torch.bfloat16");
    return reinterpret_cast<THPDtype*>(value.ptr())->scalar_type;
}

weights_by_name weights_from_python(py::handle value, std::string_view name) {
    constexpr std::string_view what = "a dict from str to torch.Tensor";
    // A dict is accepted without importing `collections.abc`. Only other objects are checked
    // against Mapping.
    if (!PyDict_Check(value.ptr()) &&
        !py::isinstance(value, py::module_::import("collections.abc").attr("Mapping")))
        refuse_type(value, name, what);
    weights_by_name weights;
    for (const py::handle pair : value.attr("items")()) {
        const py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
        const py::object key = kv[0], tensor = kv[1];
        // A key that is not a str is named in the TypeError by its type and repr.
        if (!PyUnicode_Check(key.ptr())) throw py::type_error(format("{} must be {}; a key is {}", name, what, shown(key)));
        // The error names the value by its key, for example weights['layer.0'].
        if (!is_tensor(tensor)) refuse_type(tensor, format("{}[{}]", name, clipped_repr(key)), "a torch.Tensor");
        // The map holds the same tensor, not a copy of its data.
        weights.emplace(key.cast<std::string>(), THPVariable_Unpack(tensor.ptr()));
    }
    return weights;
}

model_configuration model_from_python(py::handle value, std::string_view name) {
    // The two record classes are tried in turn, and either one becomes a `model_configuration`.
    if (py::isinstance<model_config>(value)) return value.cast<const model_config&>();
    if (py::isinstance<gemma4_model_config>(value)) return value.cast<const gemma4_model_config&>();
    refuse_type(value, name, "a ModelConfig or a Gemma4Config");
}

}  // namespace vantorel
