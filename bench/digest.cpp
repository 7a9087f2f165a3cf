// Digests against the hash alone: page digests at page sizes 16, 64 and 256
// and store keys, in bytes of SHA-256 input per second of CPU time, beside
// `openssl speed -evp sha256` on messages of the same length (each digest's
// message: its 20-byte domain text, then its words). After the benchmarks
// the run measures both again, side by side for each length, and prints the
// ratio; `openssl` must be on the PATH for that part.
#include "digest.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace {

using namespace vantorel;

constexpr std::size_t pages_per_call = 64;

std::size_t page_message_bytes(std::uint64_t page_size) { return 20 + 16 + 8 * page_size; }
constexpr std::size_t store_key_message_bytes = 20 + 24;

std::vector<std::int64_t> page_tokens(std::uint64_t page_size) {
    std::vector<std::int64_t> tokens(pages_per_call * page_size);
    for (std::size_t i = 0; i < tokens.size(); ++i) tokens[i] = static_cast<std::int64_t>(i * 7919 % 151936);
    return tokens;
}

void BM_PageDigests(benchmark::State& state) {
    const auto page_size = static_cast<std::uint64_t>(state.range(0));
    const std::vector<std::int64_t> tokens = page_tokens(page_size);
    const digest root{{0x0123456789abcdefull, 0xfedcba9876543210ull}};
    for (auto _ : state) benchmark::DoNotOptimize(make_page_digests(root, tokens, page_size));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pages_per_call * page_message_bytes(page_size)));
}
BENCHMARK(BM_PageDigests)->Arg(16)->Arg(64)->Arg(256);

void BM_StoreKey(benchmark::State& state) {
    digest d{{1, 2}};
    std::uint64_t layer = 0;
    for (auto _ : state) {
        d = store_key(d, layer++ & 63);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * store_key_message_bytes));
}
BENCHMARK(BM_StoreKey);

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Input bytes per CPU second of `one()`, each call hashing `bytes`, over about a second.
template <class F>
double our_rate(std::size_t bytes, F one) {
    std::size_t calls = 0;
    const double start = cpu_seconds();
    double now = start;
    while (now - start < 1.0) {
        for (int i = 0; i < 64; ++i) one();
        calls += 64;
        now = cpu_seconds();
    }
    return static_cast<double>(calls * bytes) / (now - start);
}

// `openssl speed -evp sha256` on messages of `bytes`, in bytes per CPU
// second of the user; 0 when it cannot be run or read.
double openssl_rate(std::size_t bytes) {
    const std::string command =
        "openssl speed -mr -seconds 1 -evp sha256 -bytes " + std::to_string(bytes) + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return 0;
    double rate = 0;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        // "+F:<n>:sha256:<bytes per second>"
        const std::string text(line);
        if (text.rfind("+F:", 0) != 0) continue;
        const std::size_t last = text.rfind(':');
        if (last != std::string::npos) rate = std::stod(text.substr(last + 1));
    }
    pclose(pipe);
    return rate;
}

void compare_with_openssl() {
    struct row {
        std::string what;
        std::size_t bytes;
        double ours;
        double theirs;
    };
    std::vector<row> rows;
    for (const std::uint64_t page_size : {16, 64, 256}) {
        const std::vector<std::int64_t> tokens = page_tokens(page_size);
        const digest root{{0x0123456789abcdefull, 0xfedcba9876543210ull}};
        const std::size_t bytes = page_message_bytes(page_size);
        const double ours = our_rate(pages_per_call * bytes, [&] {
            benchmark::DoNotOptimize(make_page_digests(root, tokens, page_size));
        });
        rows.push_back({"page digest, page " + std::to_string(page_size), bytes, ours, openssl_rate(bytes)});
    }
    digest d{{1, 2}};
    std::uint64_t layer = 0;
    const double ours = our_rate(store_key_message_bytes, [&] {
        d = store_key(d, layer++ & 63);
        benchmark::DoNotOptimize(d);
    });
    rows.push_back({"store key", store_key_message_bytes, ours, openssl_rate(store_key_message_bytes)});

    std::printf("\n%-22s %8s %14s %14s %8s\n", "side by side", "bytes", "ours MB/s", "openssl MB/s", "ratio");
    for (const row& r : rows) {
        if (r.theirs > 0)
            std::printf("%-22s %8zu %14.1f %14.1f %8.3f\n", r.what.c_str(), r.bytes, r.ours / 1e6, r.theirs / 1e6,
                        r.ours / r.theirs);
        else
            std::printf("%-22s %8zu %14.1f %14s %8s\n", r.what.c_str(), r.bytes, r.ours / 1e6, "(no openssl)", "-");
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    compare_with_openssl();
    return 0;
}
