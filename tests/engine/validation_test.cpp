// What the engine refuses on the caller's thread: requests it cannot serve
// (with no callback ever called) and configurations it cannot run.
#include "engine_rig.h"

#include "device/host_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace vantorel::testing {
namespace {

// One refused request: spoil turns the plain request built below (tokens {1, 2, 3}, one new token)
// into a broken one, and message is the exact what() of the std::invalid_argument that submit must
// throw for it.
struct refusal {
    std::string name;
    std::function<void(request&)> spoil;
    std::string message;
};

// Each case breaks its own rule and, where it can, every later one, so the
// message shows that the rules are checked in order.
std::vector<refusal> refusals() {
    // A quiet NaN, which the expected messages print as nan; it fails every ordered comparison, so
    // these cases show that the range checks refuse it instead of letting it through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Shared by the evict_tau and max_pages cases, which both stop at the rule that eviction needs
    // relevance layers.
    const std::string no_relevance =
        "eviction by evict_tau or max_pages needs attention mass, and the model has no relevance layers";
    // Breaks the eviction rules from the one at 0-based index first in the list below onward. With
    // 4 it zeroes n_working and cycle_tokens; with 5 only cycle_tokens. The decay is zeroed in
    // every call, so each case's expected message holds only if the engine reports the earliest
    // broken rule.
    auto break_policy_from = [](request& r, int first) {
        if (first <= 4) r.eviction.n_working = 0;
        if (first <= 5) r.eviction.cycle_tokens = 0;
        r.eviction.attention_mass_decay = 0.0;
    };
    return {
        {"tail of a full page",
         [=](request& r) {
             // Sixteen ids of -1 make the tail a full 16-token page; those ids and the 97 below
             // also break the id rule, so this message shows that the tail length is checked
             // first.
             r.initial_state.tail.assign(16, -1);
             r.tokens = {97};
             break_policy_from(r, 4);
         },
         "the initial state's tail holds 16 tokens; it must be shorter than a page (16)"},
        {"nothing to forward",
         [=](request& r) {
             // No tail and no tokens leave nothing to forward; the eviction breaks after it must
             // not be reported instead.
             r.tokens.clear();
             break_policy_from(r, 4);
         },
         "the request has no token to forward"},
        {"token id -1 in the tail before one in the tokens",
         [=](request& r) {
             // Both -1 in the tail and 97 in the tokens are out of range; the message names -1, so
             // the tail's ids are checked before the tokens'.
             r.initial_state.tail = {3, -1};
             r.tokens = {5, 97};
             break_policy_from(r, 4);
         },
         "token id -1 is outside [0, 97)"},
        {"token id of the vocabulary size",
         [=](request& r) {
             // 97 comes before -1 here, and the message names 97: ids are checked in their order,
             // and the first bad one is reported.
             r.tokens = {5, 97, -1};
             break_policy_from(r, 4);
         },
         "token id 97 is outside [0, 97)"},
        {"n_working 0", [=](request& r) { break_policy_from(r, 4); }, "eviction.n_working must be at least 1"},
        {"cycle_tokens 0", [=](request& r) { break_policy_from(r, 5); }, "eviction.cycle_tokens must be at least 1"},
        {"decay 0", [](request& r) { r.eviction.attention_mass_decay = 0.0; },
         "eviction.attention_mass_decay 0 is outside (0, 1]"},
        {"decay NaN", [=](request& r) { r.eviction.attention_mass_decay = nan; },
         "eviction.attention_mass_decay nan is outside (0, 1]"},
        {"decay above 1", [](request& r) { r.eviction.attention_mass_decay = 1.5; },
         "eviction.attention_mass_decay 1.5 is outside (0, 1]"},
        // The rig's model has no relevance layers: every page would score 0.
        {"evict_tau without relevance layers",
         [=](request& r) {
             // The NaN temperature would break a later sampling rule, so this message shows that
             // the relevance check comes before sampling.
             r.eviction.evict_tau = 0.5;
             r.sampling.temperature = nan;
         },
         no_relevance},
        {"max_pages without relevance layers",
         [=](request& r) {
             r.eviction.max_pages = 4;
             r.sampling.temperature = nan;
         },
         no_relevance},
        // A NaN would pass for greedy or unfiltered sampling.
        {"temperature NaN",
         [=](request& r) {
             // top_p is NaN as well, and the message names temperature: temperature is checked
             // before top_p.
             r.sampling.temperature = nan;
             r.sampling.top_p = nan;
         },
         "sampling.temperature must be a number, not nan"},
        {"top_p NaN",
         [=](request& r) {
             // A real temperature lets the case get past the temperature rule to the top_p rule.
             r.sampling.temperature = 0.7;
             r.sampling.top_p = nan;
         },
         "sampling.top_p must be a number, not nan"},
    };
}

// Each case gets a fresh recorder, so its log holds only what submit did with that request's
// callbacks.
TEST(EngineSubmit, RefusesInvalidRequestsInOrderWithoutCallingBack) {
    engine_rig rig;
    for (const refusal& c : refusals()) {
        SCOPED_TRACE(c.name);
        request r = make_request({1, 2, 3}, 1);
        c.spoil(r);
        auto [callbacks, log] = recorder();
        try {
            rig.eng->submit(std::move(r), std::move(callbacks));
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // Refused on the caller's thread: the callbacks were never called or polled, and they have
        // been destroyed by the time the catch has run.
        EXPECT_TRUE(log->events().empty());
        EXPECT_EQ(log->polls(), 0u);
        EXPECT_TRUE(log->destroyed());
    }

    try {
        // Null callbacks are a refusal of their own, so no log is checked for this case.
        rig.eng->submit(make_request({1}, 1), nullptr);
        ADD_FAILURE() << "accepted without callbacks";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "the request has no callbacks");
    }
}

// A request at the edge of one rule that submit must still accept; set adjusts a plain request for
// tokens {1, 2, 3} with two new tokens.
struct acceptance {
    std::string name;
    std::function<void(request&)> set;
};

// Each case's request runs to its end with its two tokens.
void expect_accepted(engine& eng, const std::vector<acceptance>& cases) {
    // Each case is submitted and waited for. It must end in a success outcome with exactly two
    // tokens and one on_end; error_name shows which error came instead.
    for (const acceptance& c : cases) {
        SCOPED_TRACE(c.name);
        request r = make_request({1, 2, 3}, 2);
        c.set(r);
        auto log = submit(eng, std::move(r));
        ASSERT_TRUE(log->wait_for_end());
        const std::optional<outcome> result = log->result();
        ASSERT_TRUE(result.has_value());
        EXPECT_TRUE(result->has_value()) << error_name(*result);
        EXPECT_EQ(log->tokens().size(), 2u);
        EXPECT_EQ(log->end_count(), 1);
    }
}

TEST(EngineSubmit, AcceptsTheEdgesOfEveryRule) {
    engine_rig rig;
    expect_accepted(*rig.eng, {
        {"tail one shorter than a page, no tokens",
         [](request& r) {
             // Fifteen tokens, one short of the 16-token page, starting with 0 and otherwise 96,
             // the two ends of [0, 97); with the tokens cleared, the tail alone gives the request
             // something to forward.
             r.initial_state.tail.assign(15, 96);
             r.initial_state.tail[0] = 0;
             r.tokens.clear();
         }},
        {"empty tail with tokens", [](request& r) { r.tokens = {0, 96}; }},
        {"decay exactly 1", [](request& r) { r.eviction.attention_mass_decay = 1.0; }},
        {"n_working and cycle_tokens 1",
         [](request& r) {
             // The smallest values the n_working and cycle_tokens rules allow.
             r.eviction.n_working = 1;
             r.eviction.cycle_tokens = 1;
         }},
        // Outside (0, 1) top_p filters nothing.
        {"top_p 2", [](request& r) { r.sampling = {.temperature = 0.7, .top_p = 2.0, .seed = 1}; }},
        {"top_p 0", [](request& r) { r.sampling = {.temperature = 0.7, .top_p = 0.0, .seed = 1}; }},
        // Neither evicts, so no mass is needed.
        {"evict_tau NaN without relevance layers", [](request& r) { r.eviction.evict_tau = std::nan(""); }},
        {"evict_tau -1 without relevance layers", [](request& r) { r.eviction.evict_tau = -1.0; }},
    });
}

// With a relevance layer the evicting policies are served.
TEST(EngineSubmit, AcceptsEvictionWithRelevanceLayers) {
    // relevance_layers {0} gives the rig's model a relevance layer, so the evict_tau and max_pages
    // policies refused above are served here.
    engine_setup setup;
    setup.relevance_layers = {0};
    engine_rig rig(setup);
    expect_accepted(*rig.eng, {
        {"evict_tau", [](request& r) { r.eviction.evict_tau = 0.5; }},
        {"max_pages", [](request& r) { r.eviction.max_pages = 4; }},
    });
}

// The engine's construction fails with its own message, and the model and
// the store go with the partly built engine.
struct bad_config {
    // spoil may change the setup as well as the config, because the model's KV layers and its page
    // size come from the setup; cases that change the page size set both, so only the rule under
    // test can fail.
    std::string name;
    std::function<void(engine_setup&, engine_config&)> spoil;
    std::string message;  // empty: any std::invalid_argument
};

TEST(EngineConstruction, RefusesWhatItCannotServe) {
    const std::vector<bad_config> cases{
        {"page size 0", [](engine_setup&, engine_config& c) { c.page_size = 0; }, "page_size must be at least 1"},
        {"a page size beyond a signed size",
         [](engine_setup&, engine_config& c) { c.page_size = std::uint64_t{1} << 63; },
         "page_size 9223372036854775808 is too large: at most 9223372036854775807"},
        {"vocabulary size 0", [](engine_setup&, engine_config& c) { c.vocab_size = 0; },
         "vocab_size must be at least 1"},
        {"prefill budget 0", [](engine_setup&, engine_config& c) { c.prefill_tokens_per_step = 0; },
         "prefill_tokens_per_step must be at least 1"},
        // No token has such an id, so it would never stop anything.
        {"a stop id of the vocabulary size", [](engine_setup&, engine_config& c) { c.stop_ids = {0, 96, 97, -1}; },
         "stop id 97 is outside [0, 97)"},
        {"a negative stop id", [](engine_setup&, engine_config& c) { c.stop_ids = {-1}; },
         "stop id -1 is outside [0, 97)"},
        {"a KV layer attention cannot run",
         [](engine_setup& s, engine_config& c) {
             // Half precision with head dim 64 passes on layer 0; layer 1's head dim of 4 does
             // not, and the message names layer 1.
             c.kv_dtype = at::kHalf;
             s.layers = {fake_layer(1, 64, 2), fake_layer(1, 4, 1)};
         },
         "KV layer 1 cannot run attention: head dim 4 is not 64, 128, 256 or 512"},
        {"float32 at a page size the KV writes do not take",
         [](engine_setup& s, engine_config& c) {
             // Float32 is the config's dtype here; page size 8 is set in both places so the model
             // and the engine agree.
             c.page_size = 8;
             s.page_size = 8;
         },
         "KV layer 0 cannot run attention: page size 8 is not 16 or 32"},
        {"a group of 32 query heads",
         [](engine_setup& s, engine_config& c) {
             // 32 query heads over one KV head make a group of 32, above the limit of 16 named in
             // the message.
             c.kv_dtype = at::kBFloat16;
             s.layers = {fake_layer(1, 64, 32)};
         },
         "KV layer 0 cannot run attention: 32 query heads over 1 KV heads is not a group of at most 16"},
        {"no room for a line", [](engine_setup&, engine_config& c) { c.kv_cache_bytes = 16; }, ""},
#if defined(VANTOREL_BACKEND_HOST)
        {"a device of another kind",
         [](engine_setup&, engine_config& c) { c.device = c10::Device(c10::DeviceType::CUDA, 0); },
         "the engine's device cuda:0 is not a cpu device"},
#endif
    };
    for (const bad_config& c : cases) {
        SCOPED_TRACE(c.name);
        engine_setup setup;
        engine_config config = config_of(setup);
        c.spoil(setup, config);
        fake_model_options options = model_options_of(setup);
        // The controls and the destroyed flag are kept outside the engine. After construction
        // throws, the test checks that this copy is the only owner left of the controls and that
        // the flag reads true, so the model and the store did not outlive the failure.
        auto model = std::make_unique<fake_model>(options);
        const std::shared_ptr<fake_model_controls> controls = model->controls();
        auto destroyed = std::make_shared<std::atomic<bool>>(false);
        auto store = std::make_unique<shared_store>(std::make_shared<memory_page_store>(), destroyed);
        try {
            engine e(std::move(model), config, std::move(store));
            ADD_FAILURE() << "built";
        } catch (const std::invalid_argument& e) {
            // An empty message accepts any std::invalid_argument, as the kv_cache_bytes case does.
            if (!c.message.empty()) {
                EXPECT_EQ(std::string(e.what()), c.message);
            }
        }
        EXPECT_EQ(controls.use_count(), 1) << "the model outlived the failed construction";
        EXPECT_TRUE(*destroyed) << "the store outlived the failed construction";
    }

    // A null model or a null store is refused too; the config comes from a default setup, so it
    // breaks no other rule.
    engine_config config = config_of({});
    EXPECT_THROW(engine(nullptr, config, std::make_unique<memory_page_store>()), std::invalid_argument);
    EXPECT_THROW(engine(std::make_unique<fake_model>(), config, nullptr), std::invalid_argument);
}

TEST(EngineConstruction, RefusesADeviceWithoutImagesOfTheKernels) {
    struct capability_case {
        int major, minor;
        bool refused;
    };
    // A T4, a V100 and an 11.x part have no image; 8.6 runs 8.0's machine code.
    const capability_case cases[] = {{7, 5, true}, {7, 0, true}, {11, 0, true}, {8, 6, false}};
    // Each case sets the compute capability the host backend reports before building. 7.5, 7.0 and
    // 11.0 must be refused and 8.6 accepted, and the engine is built the same way in every case.
    for (const capability_case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.major << "." << c.minor);
        device::properties p = device::host::default_properties();
        p.major = c.major;
        p.minor = c.minor;
        device::host::set_properties(p);
        device::host::reset_observations();
        engine_setup setup;
        auto model = std::make_unique<fake_model>(model_options_of(setup));
        const std::shared_ptr<fake_model_controls> controls = model->controls();
        auto destroyed = std::make_shared<std::atomic<bool>>(false);
        auto store = std::make_unique<shared_store>(std::make_shared<memory_page_store>(), destroyed);
        try {
            engine e(std::move(model), config_of(setup), std::move(store));
            EXPECT_FALSE(c.refused) << "built";
        } catch (const std::invalid_argument& e) {
            EXPECT_TRUE(c.refused) << e.what();
            EXPECT_EQ(std::string(e.what()),
                      "the engine's device cpu (the host backend's virtual device) has compute capability " +
                          std::to_string(c.major) + "." + std::to_string(c.minor) +
                          "; this build runs on 8.0, 8.6, 8.9, 9.0, 10.0, 12.0 (each also on later minor versions "
                          "of its major) and, through PTX, on 12.0 and later");
            // Refused before anything was built on the device.
            EXPECT_EQ(device::host::read_counters().pinned_allocations, 0u);
            // The refusal leaves no device error pending for later calls.
            EXPECT_EQ(device::get_last_error(), device::error::success);
        }
        EXPECT_EQ(controls.use_count(), 1) << "the model outlived the engine";
        EXPECT_TRUE(*destroyed) << "the store outlived the engine";
    }
    // Puts back the default properties, so later tests see the usual device.
    device::host::reset_properties();
}

}  // namespace
}  // namespace vantorel::testing
