#pragma once
// The model factory: the model a configuration names, over a weight map.
#include "model/model.h"
#include "model/model_config.h"
#include "model/weight_checks.h"

#include <ATen/core/Tensor.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <variant>

namespace vantorel {

// A Llama, Qwen2 or Qwen3 model (by model_config::architecture) or a Gemma 4
// model over the very tensors of `weights`, which must be where `placement`
// says (the engine's device and KV dtype), with the configuration's relevance
// layers in place of the model's default set. An unknown architecture raises
// std::invalid_argument; whatever a model's constructor or
// set_relevance_layers raises propagates unchanged.
std::unique_ptr<Model> make_model(const std::variant<model_config, gemma4_model_config>& config,
                                  const std::unordered_map<std::string, at::Tensor>& weights,
                                  const weight_placement& placement);

}  // namespace vantorel
