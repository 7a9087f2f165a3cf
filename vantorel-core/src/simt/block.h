#pragma once
// One thread block in flight on the calling OS thread: a fiber per CUDA
// thread, run cooperatively. A thread runs until it waits (barrier, warp
// collective) or ends, then switches straight to the next ready thread; the
// scheduler context is entered only when nobody is ready, which means the
// block is done or stuck. The threads a barrier or collective releases, the
// one that completed it included, join the ready ring in the schedule's order.
#include "simt/execute.h"
#include "simt/fiber.h"
#include "simt/lane_ops.h"
#include "simt/schedule.h"
#include "simt/traffic.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <vector>

namespace vantorel::simt::detail {

struct pending_copy {
    void* dst;
    const void* src;
    std::uint32_t group;
    std::uint8_t copy_bytes;
    std::uint8_t src_bytes;
};

enum class lane_state : std::uint8_t { ready, at_barrier, at_warp, done };

// One CUDA thread. What a switch and a collective touch fits one cache line.
struct alignas(64) lane {
    fiber context;
    lane_state state = lane_state::ready;
    bool started = false;
    warp_op op = warp_op::sync;  // the collective it waits in
    std::uint8_t width = 32;
    std::uint16_t linear = 0;  // x + y * blockDim.x + z * blockDim.x * blockDim.y
    std::uint16_t x = 0, y = 0, z = 0;
    std::uint32_t mask = 0;
    int arg = 0;
    std::uint64_t value = 0;  // the operand, or for the matrix instructions a pointer to them
    std::uint64_t result = 0;

    std::source_location site;         // of the barrier it waits at
    std::vector<pending_copy> copies;  // issued, not yet performed
    std::uint32_t open_group = 0;      // groups below it are committed
};

class block_runner {
public:
    block_runner();
    ~block_runner();

    // The runner of the calling OS thread.
    static block_runner& local();
    // The runner whose block the calling fiber belongs to; a fault when the
    // caller is not inside a kernel.
    static block_runner& running() {
        if (active_ == nullptr || active_->running_ == nullptr) [[unlikely]]
            not_in_kernel();
        return *active_;
    }

    // Runs one block to completion; throws the launch's error.
    void run(const launch_spec& launch, const std::function<void()>& body, const device::extent& block_index);

    int barrier(barrier_op op, int predicate, std::source_location site);
    std::uint64_t collective(warp_op op, std::uint32_t mask, std::uint64_t value, int arg, int width, void* payload);
    std::uint32_t active_mask() const;
    void* dynamic_shared(std::size_t offset, std::size_t bytes, std::size_t alignment);
    std::size_t dynamic_shared_bytes() const { return shared_bytes_; }
    // Faults unless [p, p + bytes) stays inside the dynamic shared memory
    // when it starts there (static shared memory is not tracked).
    void check_shared(const void* p, std::size_t bytes, const char* what) const;
    void async_copy(void* dst, const void* src, int copy_bytes, int src_bytes);
    void async_commit_group();
    void async_wait_group(int pending);

    // The block's counts while its launch is counted, else null.
    block_traffic* traffic() const { return counting_; }
    // Blocks run from now on add their counts to `totals` (null: nothing is counted).
    void count_into(launch_totals* totals) { totals_ = totals; }

    lane& current() const { return *running_; }
    std::uint64_t serial() const { return serial_; }
    [[noreturn]] void fault(const std::string& what) const;
    std::string where() const;  // "kernel 'k', block (x, y, z)"

    static constexpr unsigned max_threads = 1024;
    static bool inside_kernel() { return active_ != nullptr && active_->running_ != nullptr; }

private:
    [[noreturn]] static void not_in_kernel();
    VANTOREL_FIBER_NEVER_RETURNS static void lane_entry(void* arg);
    void start(const launch_spec& launch, const device::extent& block_index);
    void suspend(lane& self);
    [[noreturn]] VANTOREL_FIBER_NEVER_RETURNS void leave(lane& self);
    void push(unsigned i) {
        ready_[(head_ + count_) & (max_threads - 1)] = static_cast<std::uint16_t>(i);
        ++count_;
    }
    void push_front(unsigned i) {
        head_ = (head_ - 1) & (max_threads - 1);
        ready_[head_] = static_cast<std::uint16_t>(i);
        ++count_;
    }
    lane* pop() {
        if (count_ == 0) return nullptr;
        lane* l = &lanes_[ready_[head_]];
        head_ = (head_ + 1) & (max_threads - 1);
        --count_;
        return l;
    }
    void enter(lane& next);  // sets the builtins' view of the running thread (inline in block.cpp)
    // Queues the given lanes of a warp, or every thread, in the schedule's order.
    // A warp that runs ahead goes first, so it can get ahead of the others by
    // more than one collective.
    void release_warp(unsigned warp, std::uint32_t lanes, bool ahead);
    void release_block();
    bool try_complete(unsigned warp, std::uint32_t mask);
    void compute(unsigned warp, std::uint32_t lanes);
    void lane_ended(lane& self);
    [[noreturn, gnu::cold, gnu::noinline]] void barrier_fault(const lane& self, const std::source_location& site) const;
    void fail(std::exception_ptr e);
    std::string describe_stall() const;
    std::string describe_wait(const lane& l) const;
    void prepare_shared(std::size_t bytes);

    static thread_local block_runner* active_;  // the runner of the block this OS thread runs

    fiber scheduler_;
    std::unique_ptr<lane[]> lanes_;
    std::vector<std::unique_ptr<fiber_stack>> stacks_;  // grown to the largest block seen
    std::unique_ptr<std::uint16_t[]> ready_;            // ring of ready threads
    unsigned head_ = 0, count_ = 0;

    struct warp_state {
        std::uint32_t live = 0;     // lanes that exist and have not ended
        std::uint32_t arrived = 0;  // lanes waiting in a collective
        std::uint32_t releases = 0;  // collectives completed, for the order of the next release
    };
    std::vector<warp_state> warps_;

    resume_order order_;
    const launch_spec* spec_ = nullptr;
    const std::function<void()>* body_ = nullptr;
    device::extent block_index_;
    unsigned threads_ = 0;
    unsigned ended_ = 0;
    unsigned at_barrier_ = 0;
    std::source_location barrier_site_;
    barrier_op barrier_kind_ = barrier_op::sync;
    lane* running_ = nullptr;
    bool aborting_ = false;
    std::exception_ptr error_;
    std::uint64_t serial_ = 0;  // blocks started on this OS thread

    launch_totals* totals_ = nullptr;
    block_traffic* counting_ = nullptr;  // &block_counts_ while counted
    block_traffic block_counts_;

    // Dynamic shared memory: base is 16-byte aligned but deliberately not
    // 32-byte aligned, as CUDA promises no more.
    std::byte* shared_alloc_ = nullptr;
    std::size_t shared_capacity_ = 0;
    std::byte* shared_base_ = nullptr;
    std::size_t shared_bytes_ = 0;
};

}  // namespace vantorel::simt::detail
