#pragma once
// What a model's weights must be besides present: the shapes its
// configuration implies, the engine's KV dtype (the kernels write keys in the
// pools' dtype, and a step computes in the weights' one) and the engine's
// device. The models check them at construction, so that a mistake is
// refused with the weight's name rather than failing the engine's first step.
#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>
#include <c10/core/ScalarType.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel {

// Where every weight must be.
struct weight_placement {
    c10::ScalarType dtype;  // the engine's KV dtype
    c10::Device device;     // the engine's device
};

// One dimension of an expected shape: a size, or a named size that the first
// weight of a check to have it fixes for the later ones (a feed-forward
// width that no configuration field gives, say).
struct weight_dim {
    constexpr weight_dim(std::int64_t size) : size(size) {}  // NOLINT: a size reads as a dimension

    std::int64_t size;          // the size; of a named size, the multiple of it
    char name = 0;              // 0: a fixed size
    std::int64_t at_least = 0;  // a named size's least value
};

// The named size `name` times `multiple`, fixed by the first weight having it;
// it must be at least `at_least`.
constexpr weight_dim named(char name, std::int64_t multiple = 1, std::int64_t at_least = 0) {
    weight_dim d(multiple);
    d.name = name;
    d.at_least = at_least;
    return d;
}

struct expected_weight {
    std::string name;          // as the messages show it, quotes included
    const at::Tensor* tensor;  // an undefined tensor is a weight the model has not: skipped
    std::vector<weight_dim> shape;
    bool broadcast = false;    // any shape that broadcasts against [rows, shape...]
};

// Checks each weight in order, shape, then dtype, then device, and throws
// std::invalid_argument naming the first mistake:
//   "<model>: <name> is [16, 64], expected [64, 64]"
//   "<model>: <name> is torch.bfloat16, expected torch.float32, the KV dtype"
//   "<model>: <name> is on meta, expected cpu, the engine's device"
void check_weights(std::string_view model, std::span<const expected_weight> weights,
                   const weight_placement& placement);

}  // namespace vantorel
