#pragma once
// Memory traffic of emulated launches, for tests and benchmarks: global bytes
// moved by cp.async, the load helpers (__ldg, __ldcs, __stcs) and the
// device::load_/store_ wrappers, split by address ranges the caller names;
// shared-memory wavefronts of ldmatrix, cp.async destinations and the
// wrapped shared accesses, beside the fewest a conflict-free layout needs;
// mma instructions. Nothing is counted unless a traffic_recorder exists, and
// then one flag check is all an uncounted launch pays.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vantorel::simt {

struct traffic_range {
    const void* begin;
    std::size_t bytes;
};

struct global_bytes {
    std::uint64_t read = 0;
    std::uint64_t written = 0;
};

// Shared memory is 32 banks of 4 bytes; a wavefront serves each bank once.
// An access of up to 4 bytes per lane is served for the whole warp at once,
// 8 bytes a half-warp and 16 bytes a quarter-warp at a time (ldmatrix: one
// matrix of eight 16-byte rows at a time). `minimum` counts one wavefront per
// such phase that has a lane in it: what the access would take without bank
// conflicts.
struct shared_wavefronts {
    std::uint64_t issued = 0;
    std::uint64_t minimum = 0;
};

struct launch_traffic {
    std::string kernel;
    std::vector<global_bytes> ranges;  // per range the recorder was given, in its order
    global_bytes other;                // global bytes outside them
    shared_wavefronts ldmatrix;
    shared_wavefronts async_copy;  // cp.async destinations
    shared_wavefronts access;      // device::load_shared / store_shared
    std::uint64_t mma = 0;

    global_bytes global() const;  // every range and the rest
    shared_wavefronts shared() const;  // all three kinds
    launch_traffic& operator+=(const launch_traffic& o);  // kernel names are kept from the left side
};

// Counts every launch that starts while it exists, on any thread. One at a
// time.
class traffic_recorder {
public:
    explicit traffic_recorder(std::vector<traffic_range> ranges = {});
    ~traffic_recorder();
    traffic_recorder(const traffic_recorder&) = delete;
    traffic_recorder& operator=(const traffic_recorder&) = delete;

    // The launches counted so far, oldest first, and their sum.
    std::vector<launch_traffic> launches() const;
    launch_traffic total() const;
    void clear();
};

namespace detail {

inline std::atomic<bool> counting{false};

enum class shared_kind : std::uint8_t { async_copy, load, store };

// From kernel code, while counting.
void note_global(const void* p, std::size_t bytes, bool write);
void note_shared(shared_kind kind, const void* p, std::size_t bytes);

inline void count_global(const void* p, std::size_t bytes, bool write) {
    if (counting.load(std::memory_order_relaxed)) [[unlikely]]
        note_global(p, bytes, write);
}
inline void count_shared(shared_kind kind, const void* p, std::size_t bytes) {
    if (counting.load(std::memory_order_relaxed)) [[unlikely]]
        note_shared(kind, p, bytes);
}

// The sum of one launch, which its blocks add to as they finish.
struct launch_totals {
    std::mutex mutex;
    std::vector<traffic_range> ranges;
    launch_traffic traffic;
};
// A launch's totals when a recorder exists (else it is left alone and false).
bool begin_launch(launch_totals& totals, const char* kernel);
void end_launch(launch_totals& totals);

// One block's counts. Per-thread shared accesses are grouped into warp-wide
// ones by their order among the thread's accesses of one kind since the last
// barrier: the i-th cp.async of every lane of a warp is one instruction.
class block_traffic {
public:
    void begin(unsigned threads, const launch_totals& totals);
    void global(const void* p, std::size_t bytes, bool write);
    void shared(shared_kind kind, unsigned thread, const void* p, std::size_t bytes);
    // rows: the 32 lanes' row addresses; lanes from 8 * matrices on give none.
    void ldmatrix(const void* const (&rows)[32], int matrices);
    void mma() { ++counts_.mma; }
    // Settles the grouped accesses: at every barrier and at the block's end.
    void flush();
    void add_to(launch_totals& totals);

    struct lane_access {
        std::uintptr_t address;
        std::uint32_t bytes;
    };
    struct warp_access {
        std::uint32_t lanes = 0;
        lane_access lane[32];
    };

private:
    static constexpr int kinds = 3;
    launch_traffic counts_;
    std::vector<traffic_range> ranges_;
    std::vector<std::uint32_t> ordinal_;            // [thread * kinds + kind]
    std::vector<std::vector<warp_access>> pending_;  // [warp * kinds + kind][ordinal]
};

// Wavefronts of one warp-wide shared access.
shared_wavefronts wavefronts(const block_traffic::warp_access& a);

}  // namespace detail
}  // namespace vantorel::simt
