#include "pinned_int64.h"

#include "check.h"
#include "pinned.h"

#include <algorithm>
#include <cstring>

namespace vantorel {

at::Tensor pinned_int64(std::span<const std::int64_t> values) {
    VANTOREL_CHECK(values.size() % 3 == 0);
    const auto rows = static_cast<std::int64_t>(values.size() / 3);
    // At least one row is allocated, so that an empty table still has pinned
    // data that is_pinned recognises.
    at::Tensor table = pinned({std::max<std::int64_t>(rows, 1), 3}, at::kLong);
    if (!values.empty())
        std::memcpy(table.data_ptr<std::int64_t>(), values.data(), values.size() * sizeof(std::int64_t));
    return table.narrow(0, 0, rows);
}

}  // namespace vantorel
