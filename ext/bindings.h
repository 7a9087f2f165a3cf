#pragma once
// The registration steps of the module, in the order they run.
#include <pybind11/pybind11.h>

namespace vantorel {

// State, CycleEnd, RequestError, SamplingParams, EvictionPolicy.
void bind_request_records(pybind11::module_& m);
// ModelConfig, Llama3RopeScaling, RopeParameters, Gemma4Config.
void bind_model_configs(pybind11::module_& m);
// Request, Engine.
void bind_engine(pybind11::module_& m);

}  // namespace vantorel
