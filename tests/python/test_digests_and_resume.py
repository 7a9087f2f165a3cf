"""Page digests and store keys against the digest scheme computed with
hashlib, and resuming from a State through the page store."""

import pytest
import torch

import families
import vantorel_core as vc
from engine_support import (PAGE, DEVICE, Llama, MemoryStore, engine, generate, page_digests, page_keys, prompt,
                            root_digest, store_key)


@pytest.mark.parametrize("name, page_size, dtype, head_dim",
                         [("tiny", 16, torch.float32, 32), ("", 32, torch.bfloat16, 64)])
def test_page_digests_and_keys_follow_the_scheme(name, page_size, dtype, head_dim):
    llama = Llama(seed=2, dtype=dtype, head_dim=head_dim)
    eng = engine(llama, model_name=name, page_size=page_size)
    root = root_digest(name, page_size, dtype, llama.kv_layers())
    tokens = prompt(3 * page_size + 5, 8, llama.vocab)
    digests = eng.page_digests(tokens)
    assert digests == page_digests(root, tokens, page_size)
    assert len(digests) == 3
    assert eng.page_digests(tokens[:page_size - 1]) == []
    state = vc.State(digests, tokens[3 * page_size:])
    assert eng.page_keys(state) == page_keys(digests, page_size, [None] * llama.layers)


@pytest.mark.parametrize(
    "window, tail, first_sliding",
    [(8, 0, 4),  # (5 * 16 + 1 - 8) // 16
     # The tail is forwarded again, so it is not in the cache and never
     # moves the first page: (5 * 16 + 1 - 20) // 16 = 3, where counting
     # the 3 tail tokens would give (83 + 1 - 20) // 16 = 4.
     (20, 3, 3)],
    ids=["window 8", "window 20, tail of 3"])
def test_page_keys_skip_pages_outside_a_sliding_window(window, tail, first_sliding):
    # Gemma 4 with sliding layers (0, 2, 3) and K=V full layers (1, 4): five
    # KV layers.
    family = families.gemma4(3, k_eq_v=True, window=window)
    config = family.config
    store = MemoryStore()
    eng = vc.Engine(store, config, family.weights(torch.float32, DEVICE), model_name="g", page_size=PAGE,
                    kv_dtype=torch.float32, kv_cache_gib=0.01, store_gib=0.01, device=DEVICE, stop_ids=[],
                    prefill_tokens_per_step=64)
    sliding, full = (2, 32, False), (config.global_n_kv_heads, 64, True)
    kv_layers = [full if t == "full_attention" else sliding for t in config.layer_types]
    root = root_digest("g", PAGE, torch.float32, kv_layers)
    tokens = prompt(5 * PAGE + tail, 9, family.vocab)
    digests = eng.page_digests(tokens)
    assert digests == page_digests(root, tokens, PAGE)
    state = vc.State(digests, tokens[5 * PAGE:])
    keys = eng.page_keys(state)
    windows = [None if t == "full_attention" else window for t in config.layer_types]
    assert keys == page_keys(digests, PAGE, windows)
    sliding_keys = [store_key(digests[j], 0) for j in range(first_sliding, 5)]
    assert keys[:len(sliding_keys)] == sliding_keys
    assert len(keys) == 3 * len(sliding_keys) + 2 * 5
    # Admitting the state asks the store for exactly these keys.
    assert generate(eng, [1], state=state).outcome == vc.RequestError.MISS
    assert store.fetched == [keys]


def test_final_state_names_the_pages_of_what_was_forwarded():
    llama = Llama(seed=3)
    eng = engine(llama, model_name="final")
    tokens = prompt(2 * PAGE + 7, 10, llama.vocab)
    result = generate(eng, tokens, max_tokens=20)
    forwarded = tokens + result.tokens[:-1]  # the last token sampled is never forwarded
    root = root_digest("final", PAGE, torch.float32, llama.kv_layers())
    assert result.outcome.page_hashes == page_digests(root, forwarded, PAGE)
    assert result.outcome.tail == forwarded[len(forwarded) // PAGE * PAGE:]


@pytest.fixture(scope="module")
def resumed():
    """One run of 24 tokens, and the same run stopped after 10 and resumed
    from its State on a second engine that shares the first one's store."""
    llama = Llama(seed=4)
    tokens = prompt(2 * PAGE + 5, 11, llama.vocab)
    whole = generate(engine(llama), tokens, max_tokens=24).tokens
    store = MemoryStore()
    first = engine(llama, store)
    part = generate(first, tokens, max_tokens=10)
    second = engine(llama, store)
    before = len(store.fetched)
    rest = generate(second, [part.tokens[-1]], state=part.outcome, max_tokens=14)
    return dict(llama=llama, whole=whole, store=store, first=first, second=second, part=part, rest=rest,
                fetched_by_second=[k for keys in store.fetched[before:] for k in keys])


def test_resuming_on_a_second_engine_matches_one_run(resumed):
    assert resumed["part"].tokens + resumed["rest"].tokens == resumed["whole"]
    state = resumed["part"].outcome
    assert len(state.page_hashes) == 2  # 2 * 16 + 5 + 9 forwarded: two pages and a tail of 14
    # the second engine fetched exactly the pages' keys, each once
    assert sorted(resumed["fetched_by_second"]) == sorted(resumed["second"].page_keys(state))
    assert len(resumed["fetched_by_second"]) == 2 * resumed["llama"].layers


def test_resuming_on_the_same_engine_fetches_nothing(resumed):
    store, state = resumed["store"], resumed["part"].outcome
    before = len(store.fetched)
    again = generate(resumed["first"], [resumed["part"].tokens[-1]], state=state, max_tokens=14)
    assert again.tokens == resumed["rest"].tokens
    assert len(store.fetched) == before


def test_resuming_without_the_pages_misses():
    llama = Llama(seed=4)
    eng = engine(llama)
    digests = eng.page_digests(prompt(2 * PAGE, 12, llama.vocab))
    assert generate(eng, [1], state=vc.State(digests, [])).outcome == vc.RequestError.MISS
