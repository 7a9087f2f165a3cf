#include "owning_process.h"

namespace vantorel {
namespace {

// Made when the module's library is loaded.
const owning_process module_process;

}  // namespace

bool in_forked_child() noexcept { return module_process.inherited(); }

}  // namespace vantorel
