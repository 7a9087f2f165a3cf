"""Every argument of a wrong type or range is refused where it enters, with a
short TypeError (wrong type) or ValueError (out of range) that names the
argument and shows the value, never pybind11's list of signatures (which for
Engine would print every weight); nothing is built or handed over."""

import math
import re

import pytest
import torch

import vantorel_core as vc
from engine_support import DEVICE, Llama, MemoryStore, engine, generate, prompt

PROMPT = prompt(21, seed=5, vocab=128)
LONG_INT = 10**400
LONG_INT_SHOWN = "1" + "0" * 56 + "..."

# (bad value, exception, message with {} for the argument's name), per kind of argument
UINT = [(-1, ValueError, "{} must lie in [0, 2^64), not -1"),
        (2**64, ValueError, "{} must lie in [0, 2^64), not 18446744073709551616"),
        (1.5, TypeError, "{} must be an int, not float 1.5"),
        ("3", TypeError, "{} must be an int, not str '3'"),
        (True, TypeError, "{} must be an int, not bool True"),
        (torch.tensor(3), TypeError, "{} must be an int, not Tensor tensor(3)")]
REQUIRED = [(None, TypeError, "{} must be an int, not None")]
INT = [(2**63, ValueError, "{} must lie in [-2^63, 2^63), not 9223372036854775808"),
       (-(2**63) - 1, ValueError, "{} must lie in [-2^63, 2^63), not -9223372036854775809"),
       (2.0, TypeError, "{} must be an int, not float 2.0"),
       (None, TypeError, "{} must be an int, not None"),
       (False, TypeError, "{} must be an int, not bool False")]
FLOAT = [("hot", TypeError, "{} must be a float, not str 'hot'"),
         (True, TypeError, "{} must be a float, not bool True"),
         (torch.tensor(0.5), TypeError, "{} must be a float, not Tensor tensor(0.5000)"),
         (LONG_INT, ValueError, "{} must lie in a float's range, not " + LONG_INT_SHOWN)]
FLOAT_REQUIRED = [(None, TypeError, "{} must be a float, not None")]
BOOL = [(1, TypeError, "{} must be a bool, not int 1"), (None, TypeError, "{} must be a bool, not None"),
        ("yes", TypeError, "{} must be a bool, not str 'yes'")]
STR = [(b"llama", TypeError, "{} must be a str, not bytes b'llama'"), (None, TypeError, "{} must be a str, not None"),
       (3, TypeError, "{} must be a str, not int 3")]
INT_LIST = [("123", TypeError, "{} must be a list of int, not str '123'"),
            (5, TypeError, "{} must be a list of int, not int 5"),
            (None, TypeError, "{} must be a list of int, not None"),
            (torch.tensor([1, 2]), TypeError,
             "{} must be a list of int, not Tensor tensor([1, 2]); tensor.tolist() gives one"),
            ([1, 2.5], TypeError, "{}[1] must be an int, not float 2.5"),
            ([1, 2, None], TypeError, "{}[2] must be an int, not None"),
            ([torch.tensor(1)], TypeError, "{}[0] must be an int, not Tensor tensor(1)"),
            ([3, 2**63], ValueError, "{}[1] must lie in [-2^63, 2^63), not 9223372036854775808")]
STR_LIST = [("sliding_attention", TypeError, "{} must be a list of str, not str 'sliding_attention'"),
            (["full_attention", None], TypeError, "{}[1] must be a str, not None")]
BYTES_LIST = [(bytes(16), TypeError, "{} must be a list of bytes, not bytes " + repr(bytes(16))[:57] + "..."),
              (["00" * 16], TypeError, "{}[0] must be bytes, not str '" + "00" * 16 + "'"),
              ([bytes(16), None], TypeError, "{}[1] must be bytes, not None")]


def record(cls):
    name = cls.__name__
    return [(None, TypeError, f"{{}} must be a {name}, not None"),
            ({"a": 1}, TypeError, f"{{}} must be a {name}, not dict {{{{'a': 1}}}}")]


def optional(kind):
    return [row for row in kind if row[0] is not None]


ROPE = dict(theta=10000.0)
SCALING = dict(factor=8.0, low_freq_factor=1.0, high_freq_factor=4.0, original_max_position_embeddings=8192.0)
MODEL = dict(architecture="llama", n_layers=2, n_heads=4, n_kv_heads=2, head_dim=32, hidden=64, intermediate=128,
             vocab_size=128, rms_eps=1e-5, relevance_layers=[])
GEMMA4 = dict(vocab_size=128, hidden_size=64, n_heads=4, n_kv_heads=2, head_dim=32, global_n_kv_heads=1,
              global_head_dim=64, attention_k_eq_v=False, layer_types=["sliding_attention", "full_attention"],
              sliding_window=8, rms_norm_eps=1e-6, final_logit_softcapping=None, num_kv_shared_layers=0,
              hidden_size_per_layer_input=0, enable_moe_block=False, top_k_experts=0, relevance_layers=[])


def rope():
    return vc.RopeParameters(**ROPE)


def sampling(**kw):
    return vc.SamplingParams(**kw)


def eviction(**kw):
    return vc.EvictionPolicy(**kw)


def set_field(make, field):
    def set_it(value):
        setattr(make(), field, value)
    return set_it


# (where, argument name, kind, a call with the one bad value)
RECORD_ARGUMENTS = [
    ("State", "page_hashes", BYTES_LIST, lambda v: vc.State(v)),
    ("State", "tail", INT_LIST, lambda v: vc.State([], v)),
    ("State.page_hashes =", "page_hashes", BYTES_LIST, set_field(vc.State, "page_hashes")),
    ("State.tail =", "tail", INT_LIST, set_field(vc.State, "tail")),
    *[(f"SamplingParams{how}", field, kind, call)
      for field, kind in (("temperature", FLOAT + FLOAT_REQUIRED), ("top_p", FLOAT + FLOAT_REQUIRED),
                          ("top_k", UINT + REQUIRED), ("seed", UINT))
      for how, call in (("", lambda v, f=field: sampling(**{f: v})),
                        (f".{field} =", set_field(vc.SamplingParams, field)))],
    *[(f"EvictionPolicy{how}", field, kind, call)
      for field, kind in (("n_sink", UINT + REQUIRED), ("n_working", UINT + REQUIRED),
                          ("cycle_tokens", UINT + REQUIRED), ("max_pages", UINT),
                          ("evict_tau", FLOAT + FLOAT_REQUIRED), ("attention_mass_decay", FLOAT + FLOAT_REQUIRED))
      for how, call in (("", lambda v, f=field: eviction(**{f: v})),
                        (f".{field} =", set_field(vc.EvictionPolicy, field)))],
    *[("Llama3RopeScaling", field, FLOAT + FLOAT_REQUIRED,
       lambda v, f=field: vc.Llama3RopeScaling(**(SCALING | {f: v}))) for field in SCALING],
    ("RopeParameters", "theta", FLOAT + FLOAT_REQUIRED, lambda v: vc.RopeParameters(theta=v)),
    ("RopeParameters", "partial_rotary_factor", FLOAT + FLOAT_REQUIRED,
     lambda v: vc.RopeParameters(theta=1.0, partial_rotary_factor=v)),
    ("RopeParameters", "llama3_scaling", optional(record(vc.Llama3RopeScaling)),
     lambda v: vc.RopeParameters(theta=1.0, llama3_scaling=v)),
    *[("ModelConfig", field, kind, lambda v, f=field: vc.ModelConfig(**(MODEL | {"rope": rope(), f: v})))
      for field, kind in (("architecture", STR), *((f, INT) for f in ("n_layers", "n_heads", "n_kv_heads", "head_dim",
                                                                         "hidden", "intermediate", "vocab_size")),
                          ("rope", record(vc.RopeParameters)), ("rms_eps", FLOAT + FLOAT_REQUIRED),
                          ("relevance_layers", INT_LIST))],
    *[("Gemma4Config", field, kind,
       lambda v, f=field: vc.Gemma4Config(**(GEMMA4 | {"sliding_rope": rope(), "full_rope": rope(), f: v})))
      for field, kind in (*((f, INT) for f in ("vocab_size", "hidden_size", "n_heads", "n_kv_heads", "head_dim",
                                               "global_n_kv_heads", "global_head_dim", "sliding_window",
                                               "num_kv_shared_layers", "hidden_size_per_layer_input",
                                               "top_k_experts")),
                          ("attention_k_eq_v", BOOL), ("enable_moe_block", BOOL), ("layer_types", STR_LIST),
                          ("sliding_rope", record(vc.RopeParameters)), ("full_rope", record(vc.RopeParameters)),
                          ("rms_norm_eps", FLOAT + FLOAT_REQUIRED), ("final_logit_softcapping", FLOAT),
                          ("relevance_layers", INT_LIST))],
]


def rows(arguments):
    return [pytest.param(lambda call=call, value=value: call(value), error, message.format(name),
                         id=f"{where} {name}={value!r:.30}")
            for where, name, kind, call in arguments
            for value, error, message in kind]


def refused(call, kind, message):
    with pytest.raises(kind) as raised:
        call()
    assert str(raised.value) == message
    assert len(message) < 300


@pytest.mark.parametrize("call, kind, message", rows(RECORD_ARGUMENTS))
def test_records_refuse_by_name(call, kind, message):
    refused(call, kind, message)


def test_a_refused_write_keeps_the_old_value():
    p = vc.SamplingParams(top_k=4, seed=9)
    with pytest.raises(ValueError):
        p.seed = -1
    assert (p.top_k, p.seed) == (4, 9)
    s = vc.State(tail=[1, 2])
    with pytest.raises(TypeError):
        s.tail = [3, 4.0]
    assert s.tail == [1, 2]


def test_the_edges_of_each_range_pass():
    from vantorel_test_hooks import gemma4_config_fields

    for value in (2**63 - 1, -(2**63)):
        c = vc.Gemma4Config(**(GEMMA4 | {"sliding_rope": rope(), "full_rope": rope(), "vocab_size": value,
                                         "attention_k_eq_v": True}))
        assert gemma4_config_fields(c)["vocab_size"] == value
        assert gemma4_config_fields(c)["attention_k_eq_v"] is True
    assert vc.SamplingParams(top_k=2**64 - 1, seed=0).top_k == 2**64 - 1


def test_integers_and_floats_of_other_types_convert():
    import numpy as np

    p = vc.SamplingParams(temperature=1, top_p=np.float32(0.5), top_k=np.int64(7), seed=np.uint64(2**64 - 1))
    assert (p.temperature, p.top_p, p.top_k, p.seed) == (1.0, 0.5, 7, 2**64 - 1)
    assert vc.State(tail=(1, np.int32(2))).tail == [1, 2]
    assert vc.State(tail=range(3)).tail == [0, 1, 2]


# Engine and its methods.

@pytest.fixture(scope="module")
def llama():
    return Llama(seed=2)


def engine_call(llama, **overrides):
    args = dict(model_name="tiny", page_size=16, kv_dtype=llama.dtype, kv_cache_gib=0.01, store_gib=0.01,
                device=DEVICE, stop_ids=[], prefill_tokens_per_step=64)
    positional = {"store": MemoryStore(), "model": llama.config, "weights": llama.weights}
    for name in positional:
        if name in overrides:
            positional[name] = overrides.pop(name)
    return lambda: vc.Engine(*positional.values(), **(args | overrides))


WEIGHTS = [([torch.zeros(1)], TypeError, "{} must be a dict from str to torch.Tensor, not list [tensor([0.])]"),
           ({1: torch.zeros(1)}, TypeError, "{} must be a dict from str to torch.Tensor; a key is int 1"),
           ({"lm_head.weight": [[0.0]]}, TypeError, "{}['lm_head.weight'] must be a torch.Tensor, not list [[0.0]]")]
DEVICES = [("gpu", ValueError, "{} must name a device, such as \"cpu\", \"cuda\" or \"cuda:1\", not 'gpu'"),
           (-1, ValueError, "{} must lie in [0, 127] as a CUDA index, not -1"),
           (128, ValueError, "{} must lie in [0, 127] as a CUDA index, not 128"),
           (1.0, TypeError, "{} must be a torch.device, a str or an int, not float 1.0"),
           (None, TypeError, "{} must be a torch.device, a str or an int, not None")]
DTYPES = [("float32", TypeError, "{} must be a torch.dtype, such as torch.bfloat16, not str 'float32'"),
          (None, TypeError, "{} must be a torch.dtype, such as torch.bfloat16, not None")]
MODELS = [(None, TypeError, "{} must be a ModelConfig or a Gemma4Config, not None"),
          ({"vocab_size": 128}, TypeError, "{} must be a ModelConfig or a Gemma4Config, not dict {{'vocab_size': 128}}")]

ENGINE_ARGUMENTS = [
    ("Engine", name, kind, lambda v, name=name: ("engine", name, v))
    for name, kind in (("model", MODELS), ("weights", WEIGHTS), ("model_name", STR), ("page_size", UINT + REQUIRED),
                       ("kv_dtype", DTYPES), ("kv_cache_gib", FLOAT + FLOAT_REQUIRED),
                       ("store_gib", FLOAT + FLOAT_REQUIRED), ("device", DEVICES), ("stop_ids", INT_LIST),
                       ("prefill_tokens_per_step", UINT + REQUIRED))]


@pytest.mark.parametrize("call, kind, message", rows(ENGINE_ARGUMENTS))
def test_engine_refuses_by_name(llama, call, kind, message):
    _, name, value = call()
    refused(engine_call(llama, **{name: value}), kind, message)


def test_the_weights_are_never_printed(llama):
    # The weights in the model's place, and a call that fits no signature.
    with pytest.raises(TypeError) as raised:
        engine_call(llama, model=llama.weights)()
    assert str(raised.value) == f"model must be a ModelConfig or a Gemma4Config, not dict <{len(llama.weights)} items>"
    with pytest.raises(TypeError) as raised:
        engine_call(llama, kv_cache_gb=1.0)()
    assert "tensor(" not in str(raised.value) and len(str(raised.value)) < 300


def test_a_nan_memory_size_shows_the_value(llama):
    refused(engine_call(llama, kv_cache_gib=math.nan), ValueError, "kv_cache_gib must be a number, not nan")
    refused(engine_call(llama, store_gib=math.nan), ValueError, "store_gib must be a number, not nan")


def test_device_takes_what_torch_takes(llama):
    def tokens(device):
        return generate(engine(llama, device=device), PROMPT, max_tokens=4).tokens

    expected = tokens(DEVICE)
    if vc.backend == "host":
        assert tokens("cpu") == expected
        # an index names a CUDA device, which this backend does not have
        import numpy as np
        for index in (0, np.int64(0)):
            with pytest.raises(ValueError, match="^the engine's device cuda:0 is not a cpu device$"):
                engine(llama, device=index)
    else:
        assert tokens("cuda") == tokens("cuda:0") == tokens(0) == expected


SUBMIT_ARGUMENTS = [
    ("submit", name, kind, lambda v, name=name: ("submit", name, v))
    for name, kind in (("initial_state", record(vc.State)), ("tokens", INT_LIST),
                       ("sampling", record(vc.SamplingParams)), ("max_tokens", UINT),
                       ("eviction", record(vc.EvictionPolicy)), ("request_id", UINT + REQUIRED))
] + [
    ("page_digests", "tokens", INT_LIST, lambda v: ("page_digests", "tokens", v)),
    ("page_keys", "state", record(vc.State), lambda v: ("page_keys", "state", v)),
]


@pytest.fixture(scope="module")
def served(llama):
    return engine(llama)


def engine_method(eng, method, name, value):
    if method == "submit":
        args = dict(initial_state=vc.State(), tokens=PROMPT, max_tokens=4) | {name: value}
        state, tokens = args.pop("initial_state"), args.pop("tokens")
        return lambda: eng.submit(state, tokens, **args)
    return lambda: getattr(eng, method)(value)


@pytest.mark.parametrize("call, kind, message", rows(SUBMIT_ARGUMENTS))
def test_submit_refuses_by_name_and_the_engine_serves_on(llama, served, call, kind, message):
    refused(engine_method(served, *call()), kind, message)
    assert served.exception() is None


def test_the_engine_gives_the_same_tokens_after_every_refusal(llama, served):
    # `served` went through every refusal above when the whole file runs
    for _, name, kind, call in SUBMIT_ARGUMENTS:
        for value, error, _ in kind:
            with pytest.raises(error):
                engine_method(served, *call(value))()
    assert generate(served, PROMPT, max_tokens=6).tokens == generate(engine(llama), PROMPT, max_tokens=6).tokens


@pytest.mark.parametrize("cls, fields, message", [
    (vc.SamplingParams, (0.0, 1.0, -1, None), "top_k must lie in [0, 2^64), not -1"),
    (vc.SamplingParams, (0.0, 1.0, 0), "a pickled SamplingParams holds 3 fields, not 4"),
    (vc.State, ([b"short"], []), "a digest is 16 bytes, not 5"),
    (vc.RopeParameters, (0.0, 1.0, None), "RopeParameters: theta must be finite and positive, not 0"),
], ids=["a negative top_k", "a field short", "a short digest", "theta 0"])
def test_a_pickled_state_is_checked_as_the_constructor_checks(cls, fields, message):
    obj = cls.__new__(cls)
    with pytest.raises((ValueError, TypeError), match=f"^{re.escape(message)}$"):
        obj.__setstate__(fields)


ENGINE_KEYWORDS = dict(model_name="tiny", page_size=16, kv_dtype=torch.float32, kv_cache_gib=0.01, store_gib=0.01,
                       device=DEVICE, stop_ids=[], prefill_tokens_per_step=64)


def engine_with(llama, positional=None, **keywords):
    positional = [MemoryStore(), llama.config, llama.weights] if positional is None else positional
    return lambda: vc.Engine(*positional, **keywords)


@pytest.mark.parametrize("missing", ["store", "model", "weights", *(k for k in ENGINE_KEYWORDS if k != "kv_cache_gib")])
def test_a_missing_engine_argument_is_named(llama, missing):
    positional = {"store": MemoryStore(), "model": llama.config, "weights": llama.weights}
    keywords = dict(ENGINE_KEYWORDS)
    positional.pop(missing, None)
    keywords.pop(missing, None)
    refused(lambda: vc.Engine(**positional, **keywords), TypeError, f"Engine() missing required argument '{missing}'")


@pytest.mark.parametrize("call, message", [
    (lambda l: engine_with(l, **ENGINE_KEYWORDS, kv_cache_gb=1.0),
     "Engine() got an unexpected keyword argument 'kv_cache_gb'"),
    (lambda l: engine_with(l, **ENGINE_KEYWORDS, store=MemoryStore()),
     "Engine() got multiple values for argument 'store'"),
    (lambda l: engine_with(l, [MemoryStore(), l.config, l.weights, "tiny"], **ENGINE_KEYWORDS),
     "Engine() takes 3 positional arguments (store, model, weights), not 4"),
], ids=["a misspelt keyword", "store twice", "model_name by position"])
def test_an_engine_call_that_does_not_fit_says_why(llama, call, message):
    refused(call(llama), TypeError, message)


@pytest.mark.parametrize("call, message", [
    (lambda e: e.submit(vc.State()), "Engine.submit() missing required argument 'tokens'"),
    (lambda e: e.submit(tokens=PROMPT), "Engine.submit() missing required argument 'initial_state'"),
    (lambda e: e.submit(vc.State(), PROMPT, 5), "Engine.submit() takes 2 positional arguments (initial_state, tokens), "
                                                "not 3"),
    (lambda e: e.submit(vc.State(), PROMPT, top_k=5), "Engine.submit() got an unexpected keyword argument 'top_k'"),
    (lambda e: e.submit(vc.State(), PROMPT, tokens=PROMPT), "Engine.submit() got multiple values for argument 'tokens'"),
], ids=["no tokens", "no state", "max_tokens by position", "top_k beside sampling", "tokens twice"])
def test_a_submit_that_does_not_fit_says_why(served, call, message):
    refused(lambda: call(served), TypeError, message)
    assert served.exception() is None


@pytest.mark.parametrize("call, message", [
    (lambda: vc.SamplingParams(0.5), "SamplingParams() takes keyword arguments only, not 1 by position"),
    (lambda: vc.SamplingParams(temp=1.0), "SamplingParams() got an unexpected keyword argument 'temp'"),
    (lambda: vc.EvictionPolicy(64, 512), "EvictionPolicy() takes keyword arguments only, not 2 by position"),
    (lambda: vc.State([], [], [1]), "State() takes 2 positional arguments (page_hashes, tail), not 3"),
    (lambda: vc.State([], page_hashes=[]), "State() got multiple values for argument 'page_hashes'"),
    (lambda: vc.RopeParameters(partial_rotary_factor=0.5), "RopeParameters() missing required argument 'theta'"),
    (lambda: vc.Llama3RopeScaling(**{k: v for k, v in SCALING.items() if k != "high_freq_factor"}),
     "Llama3RopeScaling() missing required argument 'high_freq_factor'"),
    (lambda: vc.ModelConfig(**MODEL), "ModelConfig() missing required argument 'rope'"),
    (lambda: vc.ModelConfig(**MODEL, rope=rope(), vocab=3), "ModelConfig() got an unexpected keyword argument 'vocab'"),
    (lambda: vc.Gemma4Config(**(GEMMA4 | {"sliding_rope": rope()})),
     "Gemma4Config() missing required argument 'full_rope'"),
], ids=["SamplingParams by position", "SamplingParams temp", "EvictionPolicy by position", "State of three",
        "State page_hashes twice", "RopeParameters without theta", "Llama3RopeScaling without high_freq_factor",
        "ModelConfig without rope", "ModelConfig vocab", "Gemma4Config without full_rope"])
def test_a_record_call_that_does_not_fit_says_why(call, message):
    refused(call, TypeError, message)


def test_a_long_value_is_cut_between_characters():
    # the cut falls inside the first é, two bytes in UTF-8
    refused(lambda: vc.SamplingParams(temperature="x" * 55 + "ééé"), TypeError,
            "temperature must be a float, not str '" + "x" * 55 + "...")


@pytest.mark.parametrize("call, message", [
    (lambda e: e.page_digests(), "Engine.page_digests() missing required argument 'tokens'"),
    (lambda e: e.page_digests(PROMPT, 16), "Engine.page_digests() takes 1 positional argument (tokens), not 2"),
    (lambda e: e.page_keys(states=vc.State()), "Engine.page_keys() got an unexpected keyword argument 'states'"),
], ids=["page_digests of nothing", "page_digests with a page size", "page_keys of states"])
def test_the_digest_questions_that_do_not_fit_say_why(served, call, message):
    refused(lambda: call(served), TypeError, message)
