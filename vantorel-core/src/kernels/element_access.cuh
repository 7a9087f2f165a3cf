#pragma once
// Device-side loads and stores of the kernels' element types, all computing
// in float, and the switch from an element_type to its C++ type.
#include "device/kernel.cuh"
#include "kernels/kernel_launch.h"

#include <type_traits>

namespace vantorel {

__device__ inline float to_float(double v) { return static_cast<float>(v); }
__device__ inline float to_float(float v) { return v; }
__device__ inline float to_float(__half v) { return __half2float(v); }
__device__ inline float to_float(__nv_bfloat16 v) { return __bfloat162float(v); }

// Rounded to nearest (even) into T.
template <class T>
__device__ inline T from_float(float v);
template <>
__device__ inline double from_float<double>(float v) { return v; }
template <>
__device__ inline float from_float<float>(float v) { return v; }
template <>
__device__ inline __half from_float<__half>(float v) { return __float2half_rn(v); }
template <>
__device__ inline __nv_bfloat16 from_float<__nv_bfloat16>(float v) { return __float2bfloat16_rn(v); }

// The C++ name of an instance type, as kernel names spell it.
template <class T>
inline constexpr const char* element_name = std::is_same_v<T, double>  ? "double"
                                            : std::is_same_v<T, float> ? "float"
                                            : std::is_same_v<T, __half> ? "__half"
                                                                        : "__nv_bfloat16";

// Calls body(std::type_identity<T>{}) with the instance type of `type`.
template <class Body>
void with_element_type(element_type type, Body&& body) {
    switch (type) {
        case element_type::float64: return body(std::type_identity<double>{});
        case element_type::float32: return body(std::type_identity<float>{});
        case element_type::float16: return body(std::type_identity<__half>{});
        case element_type::bfloat16: return body(std::type_identity<__nv_bfloat16>{});
    }
}

}  // namespace vantorel
