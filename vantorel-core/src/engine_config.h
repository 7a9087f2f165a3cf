#pragma once
// The settings of one engine.
#include <c10/core/Device.h>
#include <c10/core/ScalarType.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vantorel {

struct engine_config {
    std::string model_name;  // part of the root digest
    std::uint64_t page_size = 0;
    c10::ScalarType kv_dtype = c10::ScalarType::Undefined;
    std::uint64_t kv_cache_bytes = 0;
    std::uint64_t store_bytes = 0;  // pinned host memory for pages bound for the store
    c10::Device device{c10::DeviceType::CUDA};  // index -1: the thread's current device
    std::vector<std::int64_t> stop_ids;
    std::uint64_t vocab_size = 0;  // token ids lie in [0, vocab_size)
    std::uint64_t prefill_tokens_per_step = 0;
};

}  // namespace vantorel
