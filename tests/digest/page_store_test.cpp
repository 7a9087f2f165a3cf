// The store interface as the KV cache uses it: pages go in under store keys
// and come back by key, on the engine thread's loop, one answer per key.
#include "digest.h"
#include "page_shape.h"
#include "page_store.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>
#include <vantorel/event_loop.h>

#include <memory>
#include <unordered_map>

namespace vantorel {
namespace {

// Serves pages from a map by key, keeps every owner it is handed, and sets the caller's flag when
// destroyed.
class memory_store final : public page_store {
public:
    explicit memory_store(bool& destroyed) : destroyed_(destroyed) {}
    ~memory_store() override { destroyed_ = true; }

    // Answers keys in their given order with one entry each, std::nullopt for a key never put, so
    // the result is as long as the span.
    task<std::vector<std::optional<page>>> fetch(std::span<const digest> keys) override {
        std::vector<std::optional<page>> out;
        for (const digest& key : keys) {
            const auto found = pages_.find(key);
            out.push_back(found == pages_.end() ? std::nullopt : std::optional<page>(found->second));
        }
        co_return out;
    }

    void put(std::vector<digest>&& keys, std::vector<page>&& pages, std::vector<page_owner>&& owners) override {
        // Assumes at least as many pages as keys; a repeated key keeps the last page, and moving
        // the tensor keeps its storage.
        for (std::size_t i = 0; i < keys.size(); ++i) pages_.insert_or_assign(keys[i], std::move(pages[i]));
        for (const page_owner& o : owners) owners_.push_back(o);
    }

    std::vector<page_owner> owners_;

private:
    bool& destroyed_;
    std::unordered_map<digest, page> pages_;
};

TEST(PageStore, PagesComeBackByKeyInKeyOrder) {
    const page_shape shape{.n_layers = 1, .page_size = 4, .n_kv_heads = 2, .head_dim = 8,
                           .dtype = c10::kHalf, .k_eq_v = false};
    const std::vector<digest> pages = make_page_digests(root_digest("m", {&shape, 1}),
                                                        std::vector<std::int64_t>(8, 1), 4);
    // The same page under layer 0 and layer 1 gives two distinct keys, and the key list mixes page
    // and layer order.
    const std::vector<digest> keys{store_key(pages[0], 0), store_key(pages[1], 0), store_key(pages[0], 1)};

    bool destroyed = false;
    std::unique_ptr<page_store> store = std::make_unique<memory_store>(destroyed);
    std::vector<page> host;
    for (int i = 0; i < 2; ++i) {
        // Halving the byte count gives the number of half-precision elements.
        const at::Tensor line = at::full({static_cast<std::int64_t>(line_bytes(shape) / 2)}, i + 1.0, at::kHalf);
        host.push_back(line_views(line, shape, 1));
    }
    const void* second = host[1].k.data_ptr();
    // keys[2] gets host[0] (filled with 1) and keys[0] gets host[1] (filled with 2); keys[1] is
    // never stored, so fetch should answer {host[1], nothing, host[0]}.
    store->put({keys[2], keys[0]}, std::move(host), {{7, 0}, {9, 1}});
    EXPECT_EQ(static_cast<memory_store&>(*store).owners_.size(), 2u);

    std::vector<std::optional<page>> got;
    event_loop loop;
    // The coroutine takes its inputs as parameters, not captures, so they live in its frame after
    // the lambda temporary is gone.
    loop.spawn([](page_store& s, std::span<const digest> asked, auto& out, event_loop& l) -> task<void> {
        out = co_await s.fetch(asked);
        l.stop();
    }(*store, keys, got, loop));
    EXPECT_FALSE(loop.run());

    ASSERT_EQ(got.size(), 3u);
    ASSERT_TRUE(got[0] && got[2]);
    EXPECT_FALSE(got[1]);
    EXPECT_EQ(got[0]->k.data_ptr(), second);  // the store kept the very tensors
    EXPECT_EQ(got[0]->k.sizes(), (c10::IntArrayRef{1, 4, 2, 8}));
    EXPECT_EQ(got[2]->v.flatten()[0].item<float>(), 1.0f);

    // Destroying through the base pointer must reach the override.
    store.reset();
    EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace vantorel
