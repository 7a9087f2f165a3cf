#pragma once
// The entry points' dtype dispatch onto the kernels' instances.
#include "dtype_name.h"
#include "kernels/kernel_launch.h"

#include <c10/core/ScalarType.h>
#include <c10/util/Exception.h>

namespace vantorel {

// Raises PyTorch's not-implemented error in the form of its dtype dispatch,
// with the dtype as torch writes it, for anything but the four floating types.
inline element_type floating_element_type(c10::ScalarType type, const char* name) {
    switch (type) {
        case c10::ScalarType::Double: return element_type::float64;
        case c10::ScalarType::Float: return element_type::float32;
        case c10::ScalarType::Half: return element_type::float16;
        case c10::ScalarType::BFloat16: return element_type::bfloat16;
        default:
            TORCH_CHECK_NOT_IMPLEMENTED(false, '"', name, "\" not implemented for ", dtype_name(type));
    }
}

}  // namespace vantorel
