#include "dtype_name.h"

namespace vantorel {

std::string dtype_name(c10::ScalarType type) {
    // Python has no torch.dtype for the undefined type.
    if (type == c10::ScalarType::Undefined) return "an undefined dtype";
    return "torch." + std::string(c10::getDtypeNames(type).first);
}

}  // namespace vantorel
