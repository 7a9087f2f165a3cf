#pragma once
// The page store behind a Python object. The engine thread calls the object's
// fetch and put with the GIL held; fetch answers through a future-like object
// whose done-callback may run on any Python thread (an asyncio future's, on
// its loop's).
#include "format.h"
#include "page_store.h"

#include <vantorel/external_task.h>

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantorel {

using fetched_pages = std::vector<std::optional<page>>;

// Answers one fetch exactly once: from the store's future when its
// done-callback runs, otherwise with every page missing when the last
// reference goes (the store failed, or dropped its future unfinished).
class fetch_resolver {
public:
    fetch_resolver(external_task<fetched_pages>::resolver&& resolver, std::uint64_t key_count);
    fetch_resolver(const fetch_resolver&) = delete;
    fetch_resolver& operator=(const fetch_resolver&) = delete;
    ~fetch_resolver();

    // The future's done-callback, GIL held. A failing or malformed answer
    // counts every page missing and reaches sys.unraisablehook; a second
    // call is ignored.
    void resolve_from(pybind11::handle future);
    // Every page missing, unless answered already. Any thread.
    void resolve_missing();
    // resolve_missing(), and unless answered already, under the GIL, `why`
    // (formatted with the number of pages) reaches sys.unraisablehook as a
    // RuntimeError, unless the interpreter's exit has begun its wait for work
    // without the GIL and this is another thread. Any thread.
    void resolve_missing_reported(fmt::format_string<std::uint64_t> why);

private:
    external_task<fetched_pages>::resolver resolver;
    std::uint64_t key_count;
    std::atomic<bool> resolved{false};
};

// GIL held. Throws TypeError unless the object has callable fetch and put:
// with neither, every page handed over would be lost and every fetch miss.
void check_store_methods(pybind11::handle store);

class python_store final : public page_store {
public:
    // GIL held.
    explicit python_store(pybind11::object&& store);
    python_store(const python_store&) = delete;
    python_store& operator=(const python_store&) = delete;
    // Takes the GIL itself.
    ~python_store() override;

    // Every failure of the object's fetch, of its future or of its answer
    // reaches sys.unraisablehook ("vantorel page store fetch") and counts
    // every asked page missing. An asyncio future is read at once when done,
    // and otherwise gets its done-callback from its loop.
    task<fetched_pages> fetch(std::span<const digest> keys) override;
    // A failure of the object's put reaches sys.unraisablehook; the pages
    // count as handed over either way.
    void put(std::vector<digest>&& keys, std::vector<page>&& pages,
             std::vector<page_owner>&& owners) override;
    // Reaches sys.unraisablehook as a ValueError, as the fetch's other
    // failures do.
    void refused(const std::string& why) override;

    // The cyclic garbage collector's view, GIL held: the store object is the
    // one reference held. Once cleared, every fetch misses and every put is
    // dropped; the engine that owns the store is being collected.
    int traverse(visitproc visit, void* arg) const;
    void clear();

private:
    void start_fetch(std::span<const digest> keys, external_task<fetched_pages>::resolver&& resolver);

    pybind11::object store_object;
};

// Throws std::length_error when `result` has another length than `count`,
// and a TypeError for an answer that is not a sequence or an item that is
// neither None nor a pair of tensors.
fetched_pages pages_from_python(pybind11::handle result, std::uint64_t count);
// One (k, v) tuple per page; the tensors move to Python, leaving `pages`
// empty. GIL held.
pybind11::list pages_to_python(std::vector<page>&& pages);

}  // namespace vantorel
