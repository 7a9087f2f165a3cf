#pragma once
// Which process an object of the module belongs to. A child of fork() has
// copies of the parent's objects but none of its threads: an engine's
// thread, the engine behind a request and CUDA's state stayed with the
// parent, and locks those threads held at the fork stay held in the copies.
#include <sys/types.h>
#include <unistd.h>

namespace vantorel {

// Kept in an object: the process that made it.
class owning_process {
public:
    owning_process() noexcept : pid_(getpid()) {}
    pid_t pid() const noexcept { return pid_; }
    // Whether the caller runs in a child of fork() that inherited the object.
    bool inherited() const noexcept { return pid_ != getpid(); }

private:
    pid_t pid_;
};

// Whether this process is a child of fork() of a process that had loaded the
// module (a child of one forked before the import cannot tell).
bool in_forked_child() noexcept;

}  // namespace vantorel
