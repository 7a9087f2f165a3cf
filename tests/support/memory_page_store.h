#pragma once
// An in-memory page store for tests. It keeps every handed-over page under
// its key, records every call, and answers a fetch at once, later from
// another thread, or with nothing at all.
#include "page_store.h"

#include <vantorel/external_task.h>

#include <latch>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantorel::testing {

class memory_page_store final : public page_store {
public:
    enum class answer {
        at_once,      // the fetch completes without suspending
        from_thread,  // a thread of the store resolves it after the caller has suspended
        nothing,      // every page is absent, as a failed store reports it
    };

    struct put_call {
        std::vector<digest> keys;
        std::vector<page> pages;
        std::vector<page_owner> owners;
    };

    memory_page_store() = default;
    memory_page_store(const memory_page_store&) = delete;
    memory_page_store& operator=(const memory_page_store&) = delete;
    ~memory_page_store() override {
        for (std::thread& t : threads) t.join();
    }

    answer mode = answer::at_once;
    // When set, a from_thread answer waits for it first, so the test decides
    // when the fetching coroutine can go on.
    std::shared_ptr<std::latch> answer_gate;
    // When set, every fetch answers with this many elements, whatever it was
    // asked: a store that breaks its contract.
    std::optional<std::size_t> answer_length;

    std::unordered_map<digest, page> pages;     // what the store has, by key
    std::vector<std::vector<digest>> fetches;  // the keys of every fetch, in call order
    std::vector<put_call> puts;
    std::vector<std::string> refusals;  // what every refused() call said

    task<std::vector<std::optional<page>>> fetch(std::span<const digest> keys) override {
        fetches.emplace_back(keys.begin(), keys.end());
        std::vector<std::optional<page>> found;
        for (const digest& key : keys) {
            const auto it = pages.find(key);
            if (mode != answer::nothing && it != pages.end()) found.emplace_back(it->second);
            else found.emplace_back();
        }
        if (answer_length) found.resize(*answer_length);
        if (mode != answer::from_thread) co_return found;

        using later = external_task<std::vector<std::optional<page>>>;
        auto [value, resolver] = later::make();
        threads.emplace_back([r = std::move(resolver), f = std::move(found), gate = answer_gate]() mutable {
            if (gate) gate->wait();
            r.resolve(std::move(f));
        });
        co_return co_await std::move(value);
    }

    void put(std::vector<digest>&& keys, std::vector<page>&& handed, std::vector<page_owner>&& owners) override {
        for (std::size_t i = 0; i < keys.size() && i < handed.size(); ++i) pages.insert_or_assign(keys[i], handed[i]);
        puts.push_back({std::move(keys), std::move(handed), std::move(owners)});
    }

    void refused(const std::string& why) override { refusals.push_back(why); }

private:
    std::vector<std::thread> threads;
};

}  // namespace vantorel::testing
