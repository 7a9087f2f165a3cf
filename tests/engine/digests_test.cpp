// The engine's digest answers: the page chain of a token list and the store
// keys that admitting a state would fetch.
#include "engine_rig.h"

#include "page_shape.h"

#include <gtest/gtest.h>

namespace vantorel::testing {
namespace {

std::vector<digest> some_pages(std::size_t n) {
    std::vector<digest> pages;
    for (std::size_t i = 0; i < n; ++i) pages.push_back(digest{{0x1234 + i, 0xABCD0000 + 7 * i}});
    return pages;
}

TEST(EnginePageKeys, FollowTheWindowRuleLayerMajor) {
    // P = 16 and five full pages: c = 80, so a window of W tokens starts at
    // page (81 - W) / 16 when W < 81.
    struct window_case {
        std::optional<std::int64_t> window;
        std::size_t first;
    };
    const std::vector<window_case> cases{{32, 3}, {std::nullopt, 0}, {81, 0}, {80, 0}, {65, 1}, {17, 4}, {1, 5}};
    engine_setup setup;
    setup.layers = {fake_layer(1, 4, 1)};
    for (const window_case& c : cases) setup.layers.push_back(fake_layer(1, 4, 1, false, c.window));
    engine_rig rig(setup);

    state s;
    s.page_hashes = some_pages(5);
    s.tail = {1, 2, 3};
    std::vector<digest> expected;
    for (std::size_t j = 0; j < 5; ++j) expected.push_back(store_key(s.page_hashes[j], 0));
    for (std::size_t l = 0; l < cases.size(); ++l)
        for (std::size_t j = cases[l].first; j < 5; ++j) expected.push_back(store_key(s.page_hashes[j], l + 1));
    EXPECT_EQ(rig.eng->page_keys(s), expected);

    EXPECT_TRUE(rig.eng->page_keys(state{}).empty());
}

TEST(EnginePageKeys, FiveFullPagesWithAWindowOf32NamePagesThreeAndFour) {
    engine_setup setup;
    setup.layers = {fake_layer(1, 4, 1, false, 32)};
    engine_rig rig(setup);
    state s;
    s.page_hashes = some_pages(5);
    EXPECT_EQ(rig.eng->page_keys(s),
              (std::vector<digest>{store_key(s.page_hashes[3], 0), store_key(s.page_hashes[4], 0)}));
}

TEST(EnginePageDigests, ChainTheFullPagesFromTheRoot) {
    engine_setup setup;
    setup.layers = {fake_layer(1, 4, 1), fake_layer(2, 8, 4, true, 32)};
    engine_rig rig(setup);
    const std::vector<std::int64_t> tokens = prompt(16 * 3 + 5, 11, 97);

    const digest root = root_digest(rig.config.model_name, page_shapes(rig.config, setup.layers));
    const std::vector<digest> chain = rig.eng->page_digests(tokens);
    ASSERT_EQ(chain.size(), 3u);
    digest prev = root;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const std::span<const std::int64_t> page = std::span(tokens).subspan(16 * i, 16);
        EXPECT_EQ(chain[i], make_page_digests(prev, page, 16).at(0)) << "page " << i;
        prev = chain[i];
    }
    // A prefix gives a prefix; a partial page adds nothing.
    EXPECT_EQ(rig.eng->page_digests(std::span(tokens).first(32)), std::vector<digest>(chain.begin(), chain.begin() + 2));
    EXPECT_TRUE(rig.eng->page_digests(std::span(tokens).first(15)).empty());
    EXPECT_TRUE(rig.eng->page_digests({}).empty());

    // Another layout is another chain.
    engine_setup other = setup;
    other.layers.pop_back();
    engine_rig rig2(other);
    EXPECT_NE(rig2.eng->page_digests(tokens).at(0), chain[0]);
}

}  // namespace
}  // namespace vantorel::testing
