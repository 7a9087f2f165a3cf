// Faults end the launch with an error naming the kernel (never a hang), and
// the emulator is usable again afterwards.
#include "simt_kernels.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace simt_test {
namespace {

// A fault to trigger, text the error must hold that names the kernel (and for some, the block),
// and text describing the fault itself.
struct fault_case {
    fault f;
    const char* kernel;
    const char* says;
};

// Each text is looked for as a substring, so the message may carry more around and between them.
const fault_case fault_cases[] = {
    {fault::barrier_skipped, "kernel 'barrier_skipped', block (0, 0, 0)", "not reached by every thread"},
    {fault::barrier_divergent, "kernel 'barrier_divergent'", "divergent __syncthreads"},
    {fault::barrier_in_one_block, "kernel 'barrier_in_one_block', block (5, 0, 0)", "not reached by every thread"},
    {fault::mask_mismatch, "kernel 'mask_mismatch'", "mismatched warp collective"},
    {fault::warp_against_barrier, "kernel 'warp_against_barrier'", "but lane 16 waits at __syncthreads"},
    {fault::mask_without_self, "kernel 'mask_without_self'", "leaves the calling lane out"},
    {fault::shared_out_of_bounds, "kernel 'shared_out_of_bounds'", "[0, 1200) is out of bounds: the launch has 1024"},
    {fault::cp_async_out_of_bounds, "kernel 'cp_async_out_of_bounds'",
     "(16 bytes) is out of bounds: the launch has 128 bytes"},  // the first lane past it to run
    {fault::ldmatrix_out_of_bounds, "kernel 'ldmatrix_out_of_bounds'",
     "ldmatrix row at dynamic shared memory offset 128"},
    {fault::mma_partial_warp, "kernel 'mma_partial_warp'", "needs all 32 lanes"},
    {fault::trap, "kernel 'trap'", "__trap()"},
};

// A clean launch of two 64-thread blocks over three barrier rounds, checked against the same
// formula as the BlockBarrier tests.
void expect_healthy() {
    std::vector<long long> out(2 * 64);
    barrier_rounds({2, 1, 1, 64, 1, 1}, 3, out.data());
    for (unsigned t = 0; t < 64; ++t) {
        long long want = 0;
        for (int r = 0; r < 3; ++r) want += r * 1000LL + (t + r + 1) % 64;
        ASSERT_EQ(out[t], want);
        // Block 1 adds its block index, 1, in each round, so its total exceeds block 0's by 3.
        ASSERT_EQ(out[64 + t], want + 3);
    }
}

TEST(Faults, EndTheLaunchWithAnErrorNamingTheKernel) {
    for (const fault_case& c : fault_cases) {
        try {
            run_fault(c.f);
            // Reached only if run_fault returned; an exception of another type is not caught here
            // and leaves the test.
            ADD_FAILURE() << c.kernel << ": no error";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.kernel), std::string::npos) << what;
            EXPECT_NE(what.find(c.says), std::string::npos) << what;
        }
        // Runs after every case, thrown or not, so a fault that leaves workers stuck or state
        // behind fails here and not in a later test.
        expect_healthy();
    }
}

}  // namespace
}  // namespace simt_test
