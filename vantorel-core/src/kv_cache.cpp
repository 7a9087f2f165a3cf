/*
 * Checks the shapes and allocates one byte block, then gives each KV layer typed pool views over
 * all of it and a line table shared by every layer of the same line size. Lines come from the
 * table's intrusive free list or are carved at the aligned bump offset grown_. draw replays
 * take_free_line's order on counts alone, so allocate can refuse before anything changes. Holds
 * count users of a line. The last release puts a line at the free list's tail while it still
 * answers for its digest in the resident map, else at the head. Reusing a cached line erases that
 * map entry.
 */
#include "kv_cache.h"

#include "check.h"
#include "format.h"

#include <ATen/ops/empty.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace vantorel {

namespace {

// b must be nonzero; align_up(100, 64) is 128.
std::uint64_t align_up(std::uint64_t x, std::uint64_t b) { return (x + b - 1) / b * b; }

// Wide enough for the sum of any number of 64-bit line sizes that a vector
// can hold, aligned up, so the sum cannot wrap.
using wide = unsigned __int128;

// Checks the shapes and the memory size, then allocates the memory.
at::Tensor make_memory(std::span<const page_shape> shapes, std::uint64_t kv_cache_bytes,
                       c10::Device device) {
    // An empty line would divide every size computation below by zero.
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        const page_shape& s = shapes[i];
        if (s.n_layers < 1 || s.page_size < 1 || s.n_kv_heads < 1 || s.head_dim < 1)
            throw std::invalid_argument(
                format("KV layer {} has an empty line: its n_layers, page size, KV heads and head "
                       "dimension must be positive, not {}, {}, {} and {}",
                       i, s.n_layers, s.page_size, s.n_kv_heads, s.head_dim));
        // Nor may its size wrap around: to a small size, or to 0.
        if (!checked_line_bytes(s))
            throw std::invalid_argument(
                format("KV layer {} has a line too large to count: its n_layers, page size, KV heads and head "
                       "dimension are {}, {}, {} and {}",
                       i, s.n_layers, s.page_size, s.n_kv_heads, s.head_dim));
    }

    // The memory that carving one line of every layer, in layer order, takes
    // from an empty cache.
    wide need = 0;
    // Replays carving in layer order, with each line starting at a multiple of its own size. For
    // lines of 96 then 64 bytes: need becomes 96, then 96 rounds up to 128 and adds 64, giving
    // 192.
    for (const page_shape& s : shapes) {
        const wide lb = line_bytes(s);
        need = (need + lb - 1) / lb * lb + lb;
    }
    if (kv_cache_bytes < need)
        throw std::invalid_argument(format(
            "a KV cache of {} bytes holds no line of every KV layer; a line of each takes {} bytes",
            kv_cache_bytes, need));

    // An empty span makes need 0 and passes the check above, so it is refused here.
    TORCH_CHECK(!shapes.empty(), "kv_cache: no KV layer");
    for (const page_shape& s : shapes) {
        // The first loop only required n_layers of at least 1.
        TORCH_CHECK(s.n_layers == 1, "kv_cache: a KV layer's page shape has n_layers 1");
        TORCH_CHECK(s.dtype == shapes.front().dtype, "kv_cache: the KV layers share a dtype");
        TORCH_CHECK(line_bytes(s) <= kv_cache_bytes, "kv_cache: a pool of ", kv_cache_bytes, " bytes holds no line");
    }
    // The dereference is sound because every shape was checked countable and nonzero and the span
    // is not empty. The smallest line gives the most lines, and that count must fit under no_line
    // so line numbers fit uint32_t.
    TORCH_CHECK(kv_cache_bytes / *kv_cache::smallest_line(shapes) <= kv_cache::max_lines,
                "kv_cache: too many lines in a pool of ", kv_cache_bytes, " bytes");
    return at::empty({static_cast<std::int64_t>(kv_cache_bytes)},
                     at::TensorOptions().dtype(at::kByte).device(device));
}

// Passed, with the store size, to the host page pool.
std::uint64_t largest_line(std::span<const page_shape> shapes) {
    std::uint64_t largest = 0;
    for (const page_shape& s : shapes) largest = std::max(largest, line_bytes(s));
    return largest;
}

// The free list is intrusive: doubly linked through the records.
void unlink(kv_cache::line_table& t, std::uint32_t n) {
    // n must be on t's free list. Its neighbours are relinked, or the head or tail moves when n is
    // at an end.
    kv_cache::line_record& r = t.records[n];
    if (r.prev != kv_cache::no_line) t.records[r.prev].next = r.next;
    else t.free_head = r.next;
    if (r.next != kv_cache::no_line) t.records[r.next].prev = r.prev;
    else t.free_tail = r.prev;
    r.prev = r.next = kv_cache::no_line;
    --t.n_free;
}

// Lines of unknown content go to the head, so take_free_line reuses them first.
void push_front(kv_cache::line_table& t, std::uint32_t n) {
    kv_cache::line_record& r = t.records[n];
    r.prev = kv_cache::no_line;
    r.next = t.free_head;
    if (t.free_head != kv_cache::no_line) t.records[t.free_head].prev = n;
    else t.free_tail = n;
    t.free_head = n;
    ++t.n_free;
}

// Cached lines go to the tail, so they are reused last, oldest first.
void push_back(kv_cache::line_table& t, std::uint32_t n) {
    kv_cache::line_record& r = t.records[n];
    r.next = kv_cache::no_line;
    r.prev = t.free_tail;
    if (t.free_tail != kv_cache::no_line) t.records[t.free_tail].next = n;
    else t.free_head = n;
    t.free_tail = n;
    ++t.n_free;
}

}  // namespace

// Also nothing for an empty span, since smallest is never set.
std::optional<std::uint64_t> kv_cache::smallest_line(std::span<const page_shape> shapes) {
    std::optional<std::uint64_t> smallest;
    for (const page_shape& s : shapes) {
        const std::optional<std::uint64_t> lb = checked_line_bytes(s);
        if (!lb || *lb == 0) return std::nullopt;
        smallest = std::min(smallest.value_or(*lb), *lb);
    }
    return smallest;
}

kv_cache::kv_cache(std::span<const page_shape> shapes, std::uint64_t kv_cache_bytes,
                   std::uint64_t store_bytes, c10::Device device, page_store* store)
    : memory_(make_memory(shapes, kv_cache_bytes, device)),
      store_(store),
      host_pool_(store_bytes, largest_line(shapes)) {
    // Every layer sees the whole memory in the KV dtype. The typed view needs
    // a whole number of elements; the bytes cut off can hold no line anyway.
    const auto element = static_cast<std::uint64_t>(c10::elementSize(shapes.front().dtype));
    // With 1001 bytes and a 2-byte dtype, the view covers 1000 bytes, that is 500 elements.
    const at::Tensor typed =
        memory_.narrow(0, 0, static_cast<std::int64_t>(kv_cache_bytes - kv_cache_bytes % element))
            .view(shapes.front().dtype);

    pools_.reserve(shapes.size());
    for (const page_shape& s : shapes) {
        const std::uint64_t lb = line_bytes(s);
        // Layers with equal line sizes share one table and so one line numbering.
        auto t = std::ranges::find(tables_, lb, &line_table::line_bytes);
        if (t == tables_.end()) {
            tables_.emplace_back().line_bytes = lb;
            t = std::prev(tables_.end());
        }
        // The count is how many lines of this size the whole memory could hold.
        page views = line_views(typed, s, static_cast<std::int64_t>(kv_cache_bytes / lb));
        pool& p = pools_.emplace_back();
        p.shape = s;
        // Stored as an index because later emplace_back calls on tables_ may reallocate.
        p.table = static_cast<std::uint64_t>(t - tables_.begin());
        p.k_pool = std::move(views.k);
        p.v_pool = std::move(views.v);
    }
}

std::vector<std::uint64_t> kv_cache::free_counts() const {
    std::vector<std::uint64_t> counts;
    counts.reserve(tables_.size());
    for (const line_table& t : tables_) counts.push_back(t.n_free);
    return counts;
}

// Works on a copy of grown_, so the cache is left unchanged.
bool kv_cache::covers(std::span<const std::uint64_t> need, std::vector<std::uint64_t> free) const {
    line_supply supply{.free = std::move(free), .grown = grown_};
    return draw(supply, need);
}

kv_cache::line_supply kv_cache::idle_supply() const {
    line_supply supply{.free = {}, .grown = grown_};
    supply.free.reserve(tables_.size());
    // n_lines counts every carved line, held or not, as free.
    for (const line_table& t : tables_) supply.free.push_back(t.n_lines);
    return supply;
}

// Layers sharing a table draw on one free count, so an earlier layer's take shrinks what later
// layers find.
bool kv_cache::draw(line_supply& supply, std::span<const std::uint64_t> need) const {
    VANTOREL_CHECK(need.size() == pools_.size() && supply.free.size() == tables_.size());
    const auto bytes = static_cast<std::uint64_t>(memory_.numel());
    // The same steps as take_free_line: free lines first, then new lines at
    // the aligned bump offset, layer after layer.
    for (std::size_t i = 0; i < pools_.size(); ++i) {
        const std::uint64_t t = pools_[i].table;
        const std::uint64_t lb = tables_[t].line_bytes;
        const std::uint64_t taken = std::min(need[i], supply.free[t]);
        supply.free[t] -= taken;
        if (taken == need[i]) continue;
        const std::uint64_t shortfall = need[i] - taken;
        const std::uint64_t a = align_up(supply.grown, lb);
        // Written as a division so that a + shortfall * lb cannot overflow. For bytes 1000, grown
        // 100 and lb 64: a is 128, leaving room for (1000 - 128) / 64 = 13 lines.
        if (bytes < a || (bytes - a) / lb < shortfall) return false;
        supply.grown = a + shortfall * lb;
    }
    return true;
}

std::uint32_t kv_cache::take_free_line(std::uint64_t layer) {
    line_table& t = table_for(layer);
    std::uint32_t n;
    if (t.free_head != no_line) {
        n = t.free_head;
        unlink(t, n);
        const line_record& r = t.records[n];
        // The resident entry lives in the owner layer's map, which may be another layer of this
        // table. It is erased only if it still names n.
        if (r.hashed) {
            // The cached page is gone; its entry may be another layer's of this table.
            resident_map& resident = pools_[r.owner_layer].resident;
            if (auto it = resident.find(r.digest); it != resident.end() && it->second == n)
                resident.erase(it);
        }
    } else {
        const std::uint64_t lb = t.line_bytes;
        // The next line number at an offset aligned to lb. For grown_ 100 and lb 64: carved is 2,
        // bytes 100..128 are skipped, and grown_ becomes 192.
        const std::uint64_t carved = (grown_ + lb - 1) / lb;
        // covers() promised this line: never carve past the memory.
        VANTOREL_CHECK((carved + 1) * lb <= static_cast<std::uint64_t>(memory_.numel()));
        n = static_cast<std::uint32_t>(carved);
        // Numbers below carved that were never carved get default records. Those are never on the
        // free list, so they are never handed out.
        if (t.records.size() <= carved) t.records.resize(carved + 1);
        grown_ = (carved + 1) * lb;
        ++t.n_lines;
    }
    line_record& r = t.records[n];
    // The digest is left stale, which is harmless while hashed is false.
    r.hashed = false;
    r.owner_layer = layer;
    r.holds = 1;
    return n;
}

std::expected<std::vector<std::vector<std::uint32_t>>, page_error> kv_cache::allocate(std::uint64_t n) {
    const std::vector<std::uint64_t> need(pools_.size(), n);
    // The check comes first, so no take_free_line call in the loop runs past the memory, and a
    // refusal leaves every table untouched.
    if (!covers(need, free_counts())) return std::unexpected(page_error::no_room);
    std::vector<std::vector<std::uint32_t>> lines(pools_.size());
    for (std::uint64_t layer = 0; layer < pools_.size(); ++layer) {
        lines[layer].reserve(n);
        for (std::uint64_t j = 0; j < n; ++j) lines[layer].push_back(take_free_line(layer));
    }
    return lines;
}

void kv_cache::hold(std::uint64_t layer, std::uint32_t line) {
    line_table& t = table_for(layer);
    // A line with no holds sits on the free list as a cached line. Unlinking it keeps
    // take_free_line from reusing it.
    if (t.records[line].holds == 0) unlink(t, line);
    ++t.records[line].holds;
}

void kv_cache::release(std::uint64_t layer, std::span<const std::uint32_t> lines) {
    line_table& t = table_for(layer);
    const resident_map& resident = pools_[layer].resident;
    for (const std::uint32_t n : lines) {
        line_record& r = t.records[n];
        // A release without a hold would put the line on the free list twice.
        VANTOREL_CHECK(r.holds > 0);
        // Other holders remain, so the line stays off the free list.
        if (--r.holds > 0) continue;
        if (r.hashed) {
            if (auto it = resident.find(r.digest); it != resident.end() && it->second == n) {
                push_back(t, n);  // cached, findable until reused
                continue;
            }
        }
        // A line whose digest now maps to another line is no longer findable. It loses hashed and
        // is reused first.
        r.hashed = false;
        push_front(t, n);
    }
}

void kv_cache::assign_hash(std::uint64_t layer, std::uint32_t line, const vantorel::digest& d) {
    line_record& r = table_for(layer).records[line];
    resident_map& resident = pools_[layer].resident;
    // A line that answered for another digest no longer does.
    if (r.hashed && r.digest != d) {
        if (auto it = resident.find(r.digest); it != resident.end() && it->second == line)
            resident.erase(it);
    }
    r.digest = d;
    r.hashed = true;
    // try_emplace keeps an existing mapping for d. This line is then hashed but not findable, and
    // its last release sends it to the head.
    resident.try_emplace(d, line);
}

std::vector<std::uint32_t> kv_cache::free_lines(std::uint64_t t) const {
    const line_table& table = tables_[t];
    std::vector<std::uint32_t> lines;
    lines.reserve(table.n_free);
    // From the head to the tail: unknown-content lines first, then cached lines, oldest first.
    for (std::uint32_t n = table.free_head; n != no_line; n = table.records[n].next) lines.push_back(n);
    return lines;
}

}  // namespace vantorel
