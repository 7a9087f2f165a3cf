"""Mistakes the engine cannot run are refused where they enter (Engine, the
configuration records, submit), with an error that names the field or the
weight, what it must be and what it is; nothing is built, and an engine built
next in the same process gives the same tokens as one built before."""

import math
import re

import pytest
import torch

import vantorel_core as vc
import vantorel_test_hooks as hooks
from engine_support import DEVICE, Llama, MemoryStore, engine, generate, prompt

PROMPT = prompt(21, seed=5, vocab=128)
SAMPLED = dict(sampling=vc.SamplingParams(temperature=0.8, top_k=20, seed=3), max_tokens=6)
EXPECTED_DEVICE = "cuda:0" if vc.backend == "cuda" else "cpu"


def tokens_of(eng):
    return generate(eng, PROMPT, **SAMPLED).tokens


@pytest.fixture(scope="module")
def before():
    """The tokens of a valid engine built before any mistake."""
    return tokens_of(engine(Llama(seed=2)))


def replaced(model, name, tensor):
    model.weights = dict(model.weights) | {name: tensor.to(DEVICE) if tensor.device.type != "meta" else tensor}
    return model


def retyped(model, dtype):
    model.weights = {k: v.to(dtype) for k, v in model.weights.items()}
    return model


def reconfigured(model, **fields):
    c = model.config
    values = dict(architecture="llama", n_layers=2, n_heads=4, n_kv_heads=2, head_dim=32, hidden=64,
                  intermediate=128, vocab_size=128, rope=c.rope, rms_eps=1e-5, relevance_layers=[])
    model.config = vc.ModelConfig(**(values | fields))
    return model


class NoFetch:
    def put(self, keys, pages, owners):
        pass


class NoPut:
    def fetch(self, keys):
        raise AssertionError("never called")


class FetchNotCallable(MemoryStore):
    fetch = 3


# (id, engine arguments from a fresh tiny Llama, exception, the exact message)
ENGINE_MISTAKES = [
    *[(f"float32 KV at page size {p}", lambda m, p=p: (m, {"page_size": p}), ValueError,
       f"KV layer 0 cannot run attention: page size {p} is not 16 or 32") for p in (1, 3, 8, 64)],
    ("k_proj of another shape",
     lambda m: (replaced(m, "model.layers.0.self_attn.k_proj.weight", torch.zeros(16, 64)), {}), ValueError,
     "LlamaModel: 'model.layers.0.self_attn.k_proj.weight' is [16, 64], expected [64, 64]"),
    ("a norm of two dimensions",
     lambda m: (replaced(m, "model.layers.1.post_attention_layernorm.weight", torch.ones(64, 1)), {}), ValueError,
     "LlamaModel: 'model.layers.1.post_attention_layernorm.weight' is [64, 1], expected [64]"),
    ("n_kv_heads 3 under 4 query heads", lambda m: (reconfigured(m, n_kv_heads=3), {}), ValueError,
     "LlamaModel: n_heads 4 is not a multiple of n_kv_heads 3"),
    ("head_dim 8 over weights of 32", lambda m: (reconfigured(m, head_dim=8), {}), ValueError,
     "LlamaModel: 'model.layers.0.self_attn.q_proj.weight' is [128, 64], expected [32, 64]"),
    ("bfloat16 weights for a float32 cache", lambda m: (retyped(m, torch.bfloat16), {}), ValueError,
     "LlamaModel: 'model.embed_tokens.weight' is BFloat16, expected Float, the KV dtype"),
    ("one float64 weight",
     lambda m: (replaced(m, "model.layers.1.mlp.up_proj.weight", torch.zeros(128, 64, dtype=torch.float64)), {}),
     ValueError, "LlamaModel: 'model.layers.1.mlp.up_proj.weight' is Double, expected Float, the KV dtype"),
    ("a head on the meta device",
     lambda m: (replaced(m, "lm_head.weight", torch.empty(128, 64, device="meta")), {}), ValueError,
     f"LlamaModel: 'lm_head.weight' is on meta, expected {EXPECTED_DEVICE}, the engine's device"),
    ("vocab_size -1", lambda m: (reconfigured(m, vocab_size=-1), {}), ValueError,
     "LlamaModel: vocab_size must be at least 1, not -1"),
    ("vocab_size 0", lambda m: (reconfigured(m, vocab_size=0), {}), ValueError,
     "LlamaModel: vocab_size must be at least 1, not 0"),
    ("rms_eps NaN", lambda m: (reconfigured(m, rms_eps=math.nan), {}), ValueError,
     "LlamaModel: rms_eps must be finite and not negative, not nan"),
    ("rms_eps -1", lambda m: (reconfigured(m, rms_eps=-1.0), {}), ValueError,
     "LlamaModel: rms_eps must be finite and not negative, not -1"),
    ("relevance layer 5 of 2", lambda m: (reconfigured(m, relevance_layers=[5]), {}), ValueError,
     "LlamaModel: relevance_layers names layer 5; there are 2"),
    ("kv_cache_gib 2**40", lambda m: (m, {"kv_cache_gib": 2.0**40}), ValueError,
     "kv_cache_gib 1099511627776 is too large: a size must be below 17179869184 GiB (2^64 bytes)"),
    ("store_gib inf", lambda m: (m, {"store_gib": math.inf}), ValueError,
     "store_gib inf is too large: a size must be below 17179869184 GiB (2^64 bytes)"),
    ("page_size 2**63", lambda m: (m, {"page_size": 2**63}), ValueError,
     "page_size 9223372036854775808 is too large: at most 9223372036854775807"),
    ("no store", lambda m: (m, {"store": None}), TypeError,
     "the store must have callable fetch and put methods; a NoneType has no callable fetch"),
    ("a store without fetch", lambda m: (m, {"store": NoFetch()}), TypeError,
     "the store must have callable fetch and put methods; a NoFetch has no callable fetch"),
    ("a store without put", lambda m: (m, {"store": NoPut()}), TypeError,
     "the store must have callable fetch and put methods; a NoPut has no callable put"),
    ("a store whose fetch is no method", lambda m: (m, {"store": FetchNotCallable()}), TypeError,
     "the store must have callable fetch and put methods; a FetchNotCallable has no callable fetch"),
]


@pytest.mark.parametrize("spoil, kind, message", [row[1:] for row in ENGINE_MISTAKES],
                         ids=[row[0] for row in ENGINE_MISTAKES])
def test_engine_refuses(before, spoil, kind, message):
    model, overrides = spoil(Llama(seed=2))
    store = overrides.pop("store", MemoryStore())
    with pytest.raises(kind, match=f"^{re.escape(message)}$"):
        vc.Engine(store, model.config, model.weights, **(dict(
            model_name="tiny", page_size=16, kv_dtype=model.dtype, kv_cache_gib=0.01, store_gib=0.01,
            device=DEVICE, stop_ids=[], prefill_tokens_per_step=64) | overrides))
    assert tokens_of(engine(Llama(seed=2))) == before


@pytest.mark.skipif(vc.backend != "host", reason="the host backend's virtual device")
@pytest.mark.parametrize("major, minor", [(7, 5), (7, 0), (11, 0)])
def test_engine_refuses_a_gpu_without_images_of_its_kernels(before, major, minor):
    model = Llama(seed=2)
    hooks.set_compute_capability(major, minor)
    try:
        with pytest.raises(ValueError) as refused:
            engine(model)
    finally:
        hooks.set_compute_capability(-1, -1)
    assert str(refused.value) == (
        f"the engine's device cpu (the host backend's virtual device) has compute capability {major}.{minor}; "
        "this build runs on 8.0, 8.6, 8.9, 9.0, 10.0, 12.0 (each also on later minor versions of its major) "
        "and, through PTX, on 12.0 and later")
    assert tokens_of(engine(Llama(seed=2))) == before


# (id, the record's constructor, the exact message)
RECORD_MISTAKES = [
    *[(f"theta {theta}", lambda theta=theta: vc.RopeParameters(theta=theta),
       f"RopeParameters: theta must be finite and positive, not {shown}")
      for theta, shown in ((math.nan, "nan"), (0.0, "0"), (math.inf, "inf"))],
    ("partial_rotary_factor 7", lambda: vc.RopeParameters(theta=1e4, partial_rotary_factor=7.0),
     "RopeParameters: partial_rotary_factor must lie in (0, 1], not 7"),
    ("partial_rotary_factor 0", lambda: vc.RopeParameters(theta=1e4, partial_rotary_factor=0.0),
     "RopeParameters: partial_rotary_factor must lie in (0, 1], not 0"),
    ("a Llama 3 factor of NaN",
     lambda: vc.Llama3RopeScaling(factor=math.nan, low_freq_factor=1.0, high_freq_factor=4.0,
                                  original_max_position_embeddings=8192.0),
     "Llama3RopeScaling: factor must be finite and positive, not nan"),
    ("a Llama 3 context of 0",
     lambda: vc.Llama3RopeScaling(factor=8.0, low_freq_factor=1.0, high_freq_factor=4.0,
                                  original_max_position_embeddings=0.0),
     "Llama3RopeScaling: original_max_position_embeddings must be finite and positive, not 0"),
]


@pytest.mark.parametrize("make, message", [row[1:] for row in RECORD_MISTAKES],
                         ids=[row[0] for row in RECORD_MISTAKES])
def test_records_refuse(before, make, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        make()
    assert tokens_of(engine(Llama(seed=2))) == before


@pytest.mark.parametrize("sampling, message", [
    (vc.SamplingParams(temperature=math.nan), "sampling.temperature must be a number, not nan"),
    (vc.SamplingParams(temperature=0.7, top_p=math.nan), "sampling.top_p must be a number, not nan"),
], ids=["temperature NaN", "top_p NaN"])
def test_submit_refuses_and_the_engine_serves_on(before, sampling, message):
    eng = engine(Llama(seed=2))
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        eng.submit(vc.State(), PROMPT, sampling=sampling, max_tokens=6)
    assert tokens_of(eng) == before
    assert eng.exception() is None


@pytest.mark.parametrize("top_p", [0.0, 2.0])
def test_a_top_p_outside_the_unit_interval_filters_nothing(before, top_p):
    eng = engine(Llama(seed=2))
    unfiltered = generate(eng, PROMPT, sampling=vc.SamplingParams(temperature=0.8, top_p=top_p, seed=3),
                          max_tokens=6).tokens
    assert unfiltered == generate(eng, PROMPT, sampling=vc.SamplingParams(temperature=0.8, seed=3),
                                  max_tokens=6).tokens
