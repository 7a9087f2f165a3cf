"""Mistakes the engine cannot run are refused where they enter (Engine, the
configuration records, submit), with an error that names the field or the
weight, what it must be and what it is; nothing is built, and an engine built
next in the same process gives the same tokens as one built before."""

import math
import re

import pytest
import torch
import transformers

import families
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


def without(model, name):
    model.weights = {k: v for k, v in model.weights.items() if k != name}
    return model


def renamed(model, name, new_name):
    model.weights = {(new_name if k == name else k): v for k, v in model.weights.items()}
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
     "LlamaModel: 'model.embed_tokens.weight' is torch.bfloat16, expected torch.float32, the KV dtype"),
    ("one float64 weight",
     lambda m: (replaced(m, "model.layers.1.mlp.up_proj.weight", torch.zeros(128, 64, dtype=torch.float64)), {}),
     ValueError,
     "LlamaModel: 'model.layers.1.mlp.up_proj.weight' is torch.float64, expected torch.float32, the KV dtype"),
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
    ("a missing weight", lambda m: (without(m, "model.layers.1.mlp.up_proj.weight"), {}), ValueError,
     "LlamaModel: missing weight 'model.layers.1.mlp.up_proj.weight'"),
    ("a query bias", lambda m: (replaced(m, "model.layers.0.self_attn.q_proj.bias", torch.zeros(128)), {}),
     ValueError, "LlamaModel: Llama models have no weight 'model.layers.0.self_attn.q_proj.bias'"),
    ("Qwen3's norms under llama",
     lambda m: (replaced(replaced(m, "model.layers.1.self_attn.q_norm.weight", torch.ones(32)),
                         "model.layers.1.self_attn.k_norm.weight", torch.ones(32)), {}), ValueError,
     "LlamaModel: Llama models have no weights 'model.layers.1.self_attn.k_norm.weight', "
     "'model.layers.1.self_attn.q_norm.weight'"),
    ("a misspelt head", lambda m: (renamed(m, "lm_head.weight", "lm_head_weight"), {}), ValueError,
     "LlamaModel: Llama models have no weight 'lm_head_weight'"),
    ("a stop id of the vocabulary size", lambda m: (m, {"stop_ids": [5, 128]}), ValueError,
     "stop id 128 is outside [0, 128)"),
    ("a negative stop id", lambda m: (m, {"stop_ids": [-1]}), ValueError, "stop id -1 is outside [0, 128)"),
    ("kv_cache_gib 2**40", lambda m: (m, {"kv_cache_gib": 2.0**40}), ValueError,
     "kv_cache_gib 1099511627776 is too large: a size must be below 17179869184 GiB (2^64 bytes)"),
    # Beyond the lines a KV layer can number: 2^32 - 2 of 8192 bytes here.
    ("kv_cache_gib 1e9", lambda m: (m, {"kv_cache_gib": 1e9}), ValueError,
     "kv_cache_gib 1000000000 is too large: a KV layer numbers at most 4294967294 lines, so with this model's "
     "lines of 8192 bytes the size must be below 32767.999992370605 GiB"),
    # Refused before any weight is looked at: not as the embedding's dtype.
    *[(f"kv_dtype {dtype}", lambda m, dtype=dtype: (m, {"kv_dtype": dtype}), ValueError,
       f"kv_dtype must be torch.float32, torch.float16 or torch.bfloat16, not {dtype}")
      for dtype in (torch.int8, torch.int32, torch.float8_e4m3fn, torch.float8_e5m2, torch.float64)],
    ("kv_dtype int8 and no embedding",
     lambda m: (without(m, "model.embed_tokens.weight"), {"kv_dtype": torch.int8}), ValueError,
     "kv_dtype must be torch.float32, torch.float16 or torch.bfloat16, not torch.int8"),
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


NO_RELEVANCE = "eviction by evict_tau or max_pages needs attention mass, and the model has no relevance layers"


@pytest.mark.parametrize("request_args, message", [
    (dict(sampling=vc.SamplingParams(temperature=math.nan)), "sampling.temperature must be a number, not nan"),
    (dict(sampling=vc.SamplingParams(temperature=0.7, top_p=math.nan)), "sampling.top_p must be a number, not nan"),
    # The tiny Llama collects no attention mass (relevance_layers=[]).
    (dict(eviction=vc.EvictionPolicy(evict_tau=0.5)), NO_RELEVANCE),
    (dict(eviction=vc.EvictionPolicy(max_pages=4)), NO_RELEVANCE),
], ids=["temperature NaN", "top_p NaN", "evict_tau without relevance layers", "max_pages without relevance layers"])
def test_submit_refuses_and_the_engine_serves_on(before, request_args, message):
    eng = engine(Llama(seed=2))
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        eng.submit(vc.State(), PROMPT, max_tokens=6, **request_args)
    assert tokens_of(eng) == before
    assert eng.exception() is None


@pytest.mark.parametrize("top_p", [0.0, 2.0])
def test_a_top_p_outside_the_unit_interval_filters_nothing(before, top_p):
    eng = engine(Llama(seed=2))
    unfiltered = generate(eng, PROMPT, sampling=vc.SamplingParams(temperature=0.8, top_p=top_p, seed=3),
                          max_tokens=6).tokens
    assert unfiltered == generate(eng, PROMPT, sampling=vc.SamplingParams(temperature=0.8, seed=3),
                                  max_tokens=6).tokens


@pytest.mark.parametrize("sampling", [vc.SamplingParams(temperature=50.0, seed=4),
                                      vc.SamplingParams(temperature=50.0, top_p=0.999, seed=4)],
                         ids=["direct", "filtered"])
def test_a_head_wider_than_the_vocabulary_gives_only_its_tokens(sampling):
    """A head padded past vocab_size (128 rows for 100 tokens): near-uniform
    sampling would land on a padding row a fifth of the time."""
    eng = engine(reconfigured(Llama(seed=2), vocab_size=100))
    tokens = generate(eng, prompt(21, seed=5, vocab=100), sampling=sampling, max_tokens=160).tokens
    assert len(tokens) == 160
    assert max(tokens) < 100
    assert len(set(tokens)) > 50


# Every family through transformers' own state_dict() names.
FAMILIES = {
    "llama": ("LlamaModel", "Llama", lambda: families.dense("llama", 21)),
    "qwen2": ("Qwen2Model", "Qwen2", lambda: families.dense("qwen2", 22)),
    "qwen3": ("Qwen3Model", "Qwen3", lambda: families.dense("qwen3", 23)),
    "gemma4": ("Gemma4Model", "Gemma 4", lambda: families.gemma4(24, moe=True, per_layer=16)),
}


def built(config, weights):
    return vc.Engine(MemoryStore(), config, weights, model_name="family", page_size=16, kv_dtype=torch.float32,
                     kv_cache_gib=0.01, store_gib=0.01, device=DEVICE, stop_ids=[], prefill_tokens_per_step=64)


def refused(config, weights, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        built(config, weights)


@pytest.mark.parametrize("case", FAMILIES)
def test_every_family_names_a_missing_weight_and_one_it_has_not(case):
    model, family_name, make = FAMILIES[case]
    family = make()
    weights = family.weights(torch.float32, DEVICE)
    gemma = case == "gemma4"
    layer = "model.language_model.layers.1." if gemma else "model.layers.1."
    quoted = (lambda n: f'"{n}"') if gemma else (lambda n: f"'{n}'")
    down = layer + "mlp.down_proj.weight"
    refused(family.config, {k: v for k, v in weights.items() if k != down}, f"{model}: missing weight {quoted(down)}")
    bias = layer + "mlp.down_proj.bias"
    refused(family.config, weights | {bias: torch.zeros(64, device=DEVICE)},
            f"{model}: {family_name} models have no weight {quoted(bias)}")


def gemma4_names(*suffixes, more):
    names = ", ".join(f'"model.language_model.{n}"' for n in suffixes)
    return f"weights {names} and {more} more" if more else f"weights {names}"


def test_gemma4_names_the_field_that_leaves_a_weight_out():
    """Weights of a richer model under a configuration without the part
    they belong to: five layers, two of them full."""
    rich = families.gemma4(24, moe=True, per_layer=16).weights(torch.float32, DEVICE)
    refused(families.gemma4(24, per_layer=16).config, rich,
            "Gemma4Model: with enable_moe_block False, the model has no " + gemma4_names(
                "layers.0.experts.down_proj", "layers.0.experts.gate_up_proj",
                "layers.0.post_feedforward_layernorm_1.weight", more=37))
    refused(families.gemma4(24, moe=True).config, rich,
            "Gemma4Model: with hidden_size_per_layer_input 0, the model has no " + gemma4_names(
                "embed_tokens_per_layer.weight", "layers.0.per_layer_input_gate.weight",
                "layers.0.per_layer_projection.weight", more=15))
    refused(families.gemma4(24, k_eq_v=True).config, families.gemma4(24).weights(torch.float32, DEVICE),
            "Gemma4Model: with attention_k_eq_v True, the model has no " + gemma4_names(
                "layers.1.self_attn.v_proj.weight", "layers.4.self_attn.v_proj.weight", more=0))


def test_gemma4_takes_a_whole_multimodal_state_dict():
    """The vision and audio towers of a multimodal checkpoint are skipped:
    the same tokens as from the text weights alone."""
    family = families.gemma4(25)
    text = family.weights(torch.float32, DEVICE)
    small = dict(hidden_size=32, num_hidden_layers=1, intermediate_size=32, num_attention_heads=2,
                 num_key_value_heads=2, head_dim=16)
    towers = []
    for make in (transformers.Gemma4VisionConfig, transformers.Gemma4AudioConfig):
        c = make()
        for k, v in small.items():
            if hasattr(c, k):
                setattr(c, k, v)
        towers.append(c)
    whole = transformers.Gemma4ForConditionalGeneration(transformers.Gemma4Config(
        text_config=family.hf.config.text_config, vision_config=towers[0], audio_config=towers[1]))
    others = {k: v.detach().to(DEVICE) for k, v in whole.state_dict().items() if k not in text}
    assert {k.split(".")[1] for k in others} == {"vision_tower", "audio_tower", "embed_vision", "embed_audio"}
    tokens = prompt(21, seed=6, vocab=128)
    assert generate(built(family.config, text | others), tokens, max_tokens=8).tokens == \
        generate(built(family.config, text), tokens, max_tokens=8).tokens


@pytest.mark.parametrize("case", ["llama", "qwen2", "qwen3"])
def test_the_rotary_buffers_of_older_checkpoints_are_skipped(case):
    """Older Llama and Qwen2 checkpoints saved the rotary frequencies, per
    layer and once for the model, beside the weights: the same tokens as
    without them. Only those very names are skipped."""
    family = families.dense(case, 26)
    weights = family.weights(torch.float32, DEVICE)
    inv_freq = family.hf.model.rotary_emb.inv_freq
    buffers = {f"model.layers.{i}.self_attn.rotary_emb.inv_freq": inv_freq.clone()
               for i in range(family.hf.config.num_hidden_layers)} | {"model.rotary_emb.inv_freq": inv_freq.clone()}
    tokens = prompt(21, seed=7, vocab=128)
    assert generate(built(family.config, weights | buffers), tokens, max_tokens=8).tokens == \
        generate(built(family.config, weights), tokens, max_tokens=8).tokens
    model, family_name, _ = FAMILIES[case]
    for near in ("model.layers.0.mlp.rotary_emb.inv_freq", "model.layers.0.self_attn.rotary_emb.inv_freq.x",
                 "model.rotary_emb.original_inv_freq"):
        refused(family.config, weights | {near: inv_freq.clone()},
                f"{model}: {family_name} models have no weight '{near}'")


def text_only_gemma4(family):
    """Gemma 4's text model on its own, as a text-only checkpoint saves it:
    its names under "model." rather than "model.language_model."."""
    hf = transformers.Gemma4ForCausalLM(family.hf.config.text_config)
    return {k: v.detach().to(DEVICE) for k, v in hf.state_dict().items()}


def lm_head_only(weights):
    """A tied checkpoint that saved its one tensor as the head's."""
    return {k: v for k, v in weights.items() if k != "model.embed_tokens.weight"}


# (id, the family, the weights from its transformers model, the message);
# each family's own state_dict() names, in a common mistake.
MISSING_HINTS = [
    ("a text-only Gemma 4 checkpoint", lambda: families.gemma4(24), text_only_gemma4,
     'Gemma4Model: missing weight "model.language_model.embed_tokens.weight"; the weights have it as '
     '"model.embed_tokens.weight", under "model." where the model reads "model.language_model."'),
    ("a tied Llama saved as its head", lambda: families.dense("llama", 27, tied=True),
     lambda f: lm_head_only(f.weights(torch.float32, DEVICE)),
     "LlamaModel: missing weight 'model.embed_tokens.weight'; the weights have 'lm_head.weight': if the model "
     "ties its head to its embedding, pass that tensor as 'model.embed_tokens.weight' too"),
    ("Qwen3 weights for a Qwen2 model",
     lambda: families.dense("qwen2", 28), lambda f: families.dense("qwen3", 28).weights(torch.float32, DEVICE),
     "Qwen2Model: missing weight 'model.layers.0.self_attn.q_proj.bias'; the weights look like a Qwen3 model's: "
     "they have 'model.layers.0.self_attn.q_norm.weight'"),
    ("Llama weights for a Qwen3 model",
     lambda: families.dense("qwen3", 28), lambda f: families.dense("llama", 28).weights(torch.float32, DEVICE),
     "Qwen3Model: missing weight 'model.layers.0.self_attn.q_norm.weight'; the weights look like a Llama model's"),
    ("Gemma 4 weights for a Llama model",
     lambda: families.dense("llama", 28), lambda f: families.gemma4(28).weights(torch.float32, DEVICE),
     "LlamaModel: missing weight 'model.embed_tokens.weight'; the weights look like a Gemma 4 model's: they have "
     "'model.language_model.layers.0.layer_scalar'"),
    ("Qwen2 weights for a Gemma 4 model",
     lambda: families.gemma4(28), lambda f: families.dense("qwen2", 28).weights(torch.float32, DEVICE),
     'Gemma4Model: missing weight "model.language_model.embed_tokens.weight"; the weights look like a Qwen2 '
     "model's: they have \"model.layers.0.self_attn.q_proj.bias\""),
]


@pytest.mark.parametrize("family, weights_of, message", [row[1:] for row in MISSING_HINTS],
                         ids=[row[0] for row in MISSING_HINTS])
def test_a_missing_weight_says_what_the_weights_hold_instead(family, weights_of, message):
    family = family()
    assert len(message) < 300
    refused(family.config, weights_of(family), message)


def test_a_tied_head_passed_as_the_embedding_too_gives_the_tied_tokens():
    """What the hint for a tied checkpoint saved as its head advises: its one
    tensor under both names. The tied model's state_dict has the same values,
    a copy under each name, so what this guards is the sharing: refusing it,
    or preparing one weight in place (which changes the other), would give
    other tokens."""
    family = families.dense("llama", 27, tied=True)
    saved = lm_head_only(family.weights(torch.float32, DEVICE))
    advised = saved | {"model.embed_tokens.weight": saved["lm_head.weight"]}
    state_dict = family.weights(torch.float32, DEVICE)  # apart from `advised`, which the first engine might write
    assert advised["model.embed_tokens.weight"] is advised["lm_head.weight"]
    assert state_dict["model.embed_tokens.weight"] is not state_dict["lm_head.weight"]
    tokens = prompt(21, seed=8, vocab=128)
    assert generate(built(family.config, advised), tokens, max_tokens=8).tokens == \
        generate(built(family.config, state_dict), tokens, max_tokens=8).tokens
