#include "model/weights.h"

#include <c10/util/Exception.h>

namespace vantorel {

at::Tensor need_weight(const weight_map& weights, const char* model, const std::string& name) {
    const auto found = weights.find(name);
    TORCH_CHECK(found != weights.end(), model, ": missing weight '", name, "'");
    return found->value();
}

}  // namespace vantorel
