// Blocks of a launch run in parallel: the calling thread and a process-wide
// pool of workers take blocks from a shared counter, one block per OS thread
// at a time. The first error stops the hand-out of further blocks and is
// rethrown on the calling thread once every started block has finished.
#include "simt/execute.h"

#include "simt/block.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include <pthread.h>

namespace vantorel::simt {
namespace {

struct job {
    const launch_spec* launch;
    const std::function<void()>* body;
    std::uint64_t blocks;
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::condition_variable idle;
    int helpers = 0;  // pool workers inside run_blocks
    std::exception_ptr error;
    detail::launch_totals* traffic = nullptr;  // while counted

    // Runs blocks until none are left; false once the job failed.
    void run_blocks() {
        detail::block_runner& runner = detail::block_runner::local();
        runner.count_into(traffic);
        const device::extent& g = launch->grid;
        for (;;) {
            if (failed.load(std::memory_order_relaxed)) return;
            const std::uint64_t b = next.fetch_add(1, std::memory_order_relaxed);
            if (b >= blocks) return;
            const device::extent index{static_cast<unsigned>(b % g.x), static_cast<unsigned>(b / g.x % g.y),
                                       static_cast<unsigned>(b / (std::uint64_t{g.x} * g.y))};
            try {
                runner.run(*launch, *body, index);
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!error) error = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
    }
};

class pool;

// The pool of this process. A child of fork() has none of the parent's
// workers, so it drops the parent's pool (and its locks, which a worker may
// have held) and makes its own at its first launch. Pools are never
// destroyed: workers may outlive static destruction.
struct current_pool {
    std::atomic<pool*> instance{nullptr};
    std::mutex making;

    static current_pool& get() {
        static current_pool* c = [] {
            auto* made = new current_pool;
            pthread_atfork(nullptr, nullptr, [] {
                current_pool& c = get();
                new (&c.making) std::mutex;
                c.instance.store(nullptr, std::memory_order_relaxed);
            });
            return made;
        }();
        return *c;
    }
};

class pool {
public:
    static pool& get() {
        current_pool& c = current_pool::get();
        if (pool* p = c.instance.load(std::memory_order_acquire)) return *p;
        const std::lock_guard lock(c.making);
        pool* p = c.instance.load(std::memory_order_relaxed);
        if (p == nullptr) {
            p = new pool;
            c.instance.store(p, std::memory_order_release);
        }
        return *p;
    }

    int workers() const { return static_cast<int>(threads_); }

    void offer(job& j, int helpers) {
        {
            std::lock_guard lock(mutex_);
            for (int i = 0; i < helpers; ++i) queue_.push_back(&j);
        }
        if (helpers == 1)
            wake_.notify_one();
        else
            wake_.notify_all();
    }

    // Takes back the offers nobody picked up.
    void withdraw(job& j) {
        std::lock_guard lock(mutex_);
        std::erase(queue_, &j);
    }

private:
    pool() {
        unsigned n = std::max(1u, std::thread::hardware_concurrency());
#if defined(VANTOREL_TSAN)
        // TSan keeps about 1 MiB of state per fiber: a 1024-thread block on
        // every core would take gigabytes. Two workers still race blocks.
        n = std::min(n, 2u);
#endif
        threads_ = n;
        for (unsigned i = 0; i < n; ++i) std::thread([this] { work(); }).detach();
    }

    [[noreturn]] void work() {
        for (;;) {
            job* j;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !queue_.empty(); });
                j = queue_.front();
                queue_.pop_front();
                std::lock_guard job_lock(j->mutex);
                ++j->helpers;  // under the pool's lock: withdraw() cannot race past us
            }
            j->run_blocks();
            std::lock_guard lock(j->mutex);
            --j->helpers;
            j->idle.notify_all();  // under the lock: the job dies as soon as its caller sees 0
        }
    }

    unsigned threads_ = 1;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<job*> queue_;
};

}  // namespace

void execute(const launch_spec& launch, const std::function<void()>& body) {
    // The OS thread's runner is busy with the calling block: a GPU would need
    // dynamic parallelism, which no kernel here uses.
    if (detail::block_runner::inside_kernel())
        throw std::logic_error(std::string("simt: kernel '") + (launch.name ? launch.name : "?") +
                               "' launched from inside a kernel");
    job j;
    j.launch = &launch;
    j.body = &body;
    j.blocks = launch.grid.volume();
    detail::launch_totals totals;
    if (detail::begin_launch(totals, launch.name)) [[unlikely]]
        j.traffic = &totals;
    if (j.blocks > 1) {
        pool& p = pool::get();
        const auto helpers = static_cast<int>(std::min<std::uint64_t>(j.blocks - 1, p.workers()));
        p.offer(j, helpers);
        j.run_blocks();
        p.withdraw(j);
        std::unique_lock lock(j.mutex);
        j.idle.wait(lock, [&] { return j.helpers == 0; });
    } else {
        j.run_blocks();
    }
    if (j.error) std::rethrow_exception(j.error);
    if (j.traffic != nullptr) [[unlikely]]
        detail::end_launch(totals);
}

}  // namespace vantorel::simt
