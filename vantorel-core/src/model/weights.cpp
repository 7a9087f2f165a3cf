#include "model/weights.h"

#include <c10/util/Exception.h>

namespace vantorel {

at::Tensor need_weight(const weight_map& weights, const char* model, const std::string& name) {
    const auto found = weights.find(name);
    TORCH_CHECK(found != weights.end(), model, ": missing weight '", name, "'");
    return found->value();
}

void check_embedding_rows(const char* model, const std::string& name, const at::Tensor& embed,
                          std::int64_t vocab_size) {
    TORCH_CHECK(embed.dim() == 2 && embed.size(0) >= vocab_size, model, ": vocab_size ", vocab_size,
                " needs an embedding of as many rows, but '", name, "' is ", embed.sizes());
}

}  // namespace vantorel
