#pragma once
// Where the tests' weights are: host tensors, which stand for the device on
// the host backend.
#include "device/tensor.h"
#include "model/weight_checks.h"

#include <ATen/core/Dict.h>

#include <string>

namespace vantorel::testing {

inline weight_placement test_placement(c10::ScalarType dtype = c10::ScalarType::Float) {
    return {.dtype = dtype, .device = device::torch_device(0)};
}

// The dtype of the map's first weight (float32 for an empty map), for tests
// whose maps are all of one dtype.
inline weight_placement placement_of(const c10::Dict<std::string, at::Tensor>& weights) {
    return test_placement(weights.empty() ? c10::ScalarType::Float : weights.begin()->value().scalar_type());
}

}  // namespace vantorel::testing
