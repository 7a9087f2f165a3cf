#pragma once
// How a request ended: the state it reached, or why not.
#include "request_error.h"
#include "state.h"

#include <expected>

namespace vantorel {

using outcome = std::expected<state, request_error>;

}  // namespace vantorel
