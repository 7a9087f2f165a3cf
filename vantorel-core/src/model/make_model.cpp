/*
 * make_model wraps the given tensors in a weight_map and builds a Gemma 4 model when the variant
 * holds a gemma4_model_config. Otherwise it builds the dense family that
 * model_config::architecture names. Either way the configuration's relevance layers are set on the
 * built model before it is returned.
 */
#include "model/make_model.h"

#include "format.h"
#include "model/gemma4.h"
#include "model/llama.h"
#include "model/qwen2.h"
#include "model/qwen3.h"
#include "model/weights.h"

#include <stdexcept>

namespace vantorel {

std::unique_ptr<Model> make_model(const std::variant<model_config, gemma4_model_config>& config,
                                  const std::unordered_map<std::string, at::Tensor>& weights,
                                  const weight_placement& placement) {
    // A shared handle: the models keep the map's tensors, not copies.
    weight_map dict;
    // Only tensor handles are inserted; no weight data is duplicated here.
    for (const auto& [name, tensor] : weights) dict.insert(name, tensor);

    if (const auto* gemma = std::get_if<gemma4_model_config>(&config)) {
        // The model gets only the gemma4_config base; relevance_layers is applied separately after
        // construction.
        auto model = std::make_unique<Gemma4Model>(static_cast<const gemma4_config&>(*gemma), dict, placement);
        model->set_relevance_layers(gemma->relevance_layers);
        return model;
    }

    const model_config& c = std::get<model_config>(config);
    // The three dense families share one constructor signature, so one templated lambda builds any
    // of them.
    const auto make = [&]<class M>() -> std::unique_ptr<Model> {
        return std::make_unique<M>(c.n_layers, c.n_heads, c.n_kv_heads, c.head_dim, c.hidden, c.intermediate,
                                   c.vocab_size, c.rope, c.rms_eps, dict, placement);
    };
    std::unique_ptr<Model> model;
    // The comparison is exact: "Llama" or "qwen-2" fall through to the exception.
    if (c.architecture == "qwen2")
        model = make.operator()<Qwen2Model>();
    else if (c.architecture == "qwen3")
        model = make.operator()<Qwen3Model>();
    else if (c.architecture == "llama")
        model = make.operator()<LlamaModel>();
    else
        throw std::invalid_argument(format("unknown architecture {:?}", c.architecture));
    // This replaces the model's default relevance set, even with an empty list.
    model->set_relevance_layers(c.relevance_layers);
    return model;
}

}  // namespace vantorel
