"""An object that a class's __new__ made and no __init__ (nor, for a pickle,
__setstate__) built holds no value: every use of it is refused with a
TypeError, never served from uninitialised memory. The uses run in a child
process, as reading such memory could crash the interpreter."""

import copy
import functools
import json
import pickle
import re

import pytest
import torch

import vantorel_core as vc
from engine_support import DEVICE, Llama, MemoryStore, engine, run_python

D1 = bytes(range(16))
ROPE = dict(theta=10000.0)
LLAMA = dict(architecture="llama", n_layers=2, n_heads=4, n_kv_heads=2, head_dim=32, hidden=64, intermediate=128,
             vocab_size=128, rms_eps=1e-5, relevance_layers=[])
ENGINE = dict(model_name="tiny", page_size=16, kv_dtype=torch.float32, kv_cache_gib=0.01, store_gib=0.01,
              device=DEVICE, stop_ids=[], prefill_tokens_per_step=64)


def blank(cls):
    return cls.__new__(cls)


def value_uses(read, write=None):
    """What every value class offers: repr, ==, copies, pickles, a property."""
    uses = {"repr": repr, "==": lambda x: x == x, "copy": copy.copy, "deepcopy": copy.deepcopy,
            "pickle": pickle.dumps, "read " + read: lambda x: getattr(x, read)}
    if write is not None:
        name, value = write
        uses["write " + name] = lambda x: setattr(x, name, value)
    return uses


@functools.cache
def served():
    return engine(Llama())


def engine_uses():
    """Every use of a blank object, per class: (class, use) -> a function of
    the blank object."""
    def submit(**args):
        return lambda x: served().submit(**({"initial_state": vc.State(), "tokens": [1]} | {k: x for k in args}))

    def in_engine(x):
        return vc.Engine(MemoryStore(), x, Llama().weights, **ENGINE)

    uses = {
        vc.State: value_uses("tail", ("tail", [1])) | {
            "submit": submit(initial_state=True), "page_keys": lambda x: served().page_keys(x),
            "==, as the other": lambda x: vc.State() == x},
        vc.SamplingParams: value_uses("temperature", ("top_k", 3)) | {"submit": submit(sampling=True)},
        vc.EvictionPolicy: value_uses("n_working", ("cycle_tokens", 8)) | {"submit": submit(eviction=True)},
        vc.CycleEnd: value_uses("reached") | {"read token_count": lambda x: x.token_count},
        vc.Llama3RopeScaling: value_uses("factor") | {
            "RopeParameters": lambda x: vc.RopeParameters(theta=1e4, llama3_scaling=x)},
        vc.RopeParameters: value_uses("theta") | {"ModelConfig": lambda x: vc.ModelConfig(rope=x, **LLAMA)},
        vc.ModelConfig: value_uses("rope") | {"Engine": in_engine},
        vc.Gemma4Config: value_uses("layer_types") | {"Engine": in_engine},
        vc.Request: {"take": lambda x: x.take(), "cancel": lambda x: x.cancel()},
        vc.Engine: {"fileno": lambda x: x.fileno(), "clear_wake": lambda x: x.clear_wake(),
                    "exception": lambda x: x.exception(), "page_digests": lambda x: x.page_digests([1] * 16),
                    "submit": lambda x: x.submit(vc.State(), [1])},
    }
    # A pickle whose fields the constructor refuses builds nothing either.
    for cls, fields in ((vc.State, ([b"short"], [])), (vc.SamplingParams, (0.0, 1.0, -1, None)),
                        (vc.RopeParameters, (0.0, 1.0, None))):
        uses[cls]["repr after a refused pickle"] = lambda x, fields=fields: after_refused_pickle(x, fields)
    return {(cls.__name__, use): fn for cls, by_use in uses.items() for use, fn in by_use.items()}


def after_refused_pickle(x, fields):
    try:
        x.__setstate__(fields)
    except ValueError:
        return repr(x)
    raise AssertionError("the fields were taken")


CASES = [f"{cls} {use}" for cls, use in engine_uses()]


def outcomes():
    """(exception type, message) of each use, each on an object of its own."""
    classes = {cls.__name__: cls for cls in (vc.State, vc.SamplingParams, vc.EvictionPolicy, vc.CycleEnd,
                                             vc.Llama3RopeScaling, vc.RopeParameters, vc.ModelConfig,
                                             vc.Gemma4Config, vc.Request, vc.Engine)}
    out = {}
    for (cls, use), fn in engine_uses().items():
        try:
            fn(blank(classes[cls]))
            out[f"{cls} {use}"] = None
        except Exception as e:
            out[f"{cls} {use}"] = [type(e).__name__, str(e)]
    return out


@pytest.fixture(scope="module")
def refused():
    done = run_python("import json, test_uninitialised as t; print(json.dumps(t.outcomes()))", timeout=120)
    assert done.returncode == 0, f"the child ended with {done.returncode}: {done.stderr[-2000:]}"
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("case", CASES)
def test_every_use_of_an_uninitialised_object_is_refused(refused, case):
    cls = case.split()[0]
    assert refused[case] == [
        "TypeError", f"{cls} object was not initialised: __new__ made it and neither __init__ nor __setstate__ ran"]


GEMMA4 = dict(vocab_size=128, hidden_size=64, n_heads=4, n_kv_heads=2, head_dim=32, global_n_kv_heads=1,
              global_head_dim=64, attention_k_eq_v=True, layer_types=["sliding_attention", "full_attention"],
              sliding_window=8, sliding_rope=vc.RopeParameters(**ROPE), full_rope=vc.RopeParameters(theta=1e6),
              rms_norm_eps=1e-6, final_logit_softcapping=30.0, num_kv_shared_layers=0,
              hidden_size_per_layer_input=0, enable_moe_block=False, top_k_experts=0, relevance_layers=[1])
# class -> the keywords of a valid object, and one spoilt field of its pickle
# with what the constructor says of it
CONSTRUCTED = {
    vc.State: (dict(page_hashes=[D1], tail=[3, 1]), (0, [b"short"]), ValueError, "a digest is 16 bytes, not 5"),
    vc.SamplingParams: (dict(temperature=0.5, top_k=4), (2, -1), ValueError, "top_k must lie in [0, 2^64), not -1"),
    vc.EvictionPolicy: (dict(n_sink=2, max_pages=9), (3, 1.5), TypeError,
                        "max_pages must be an int, not float 1.5"),
    vc.Llama3RopeScaling: (dict(factor=8.0, low_freq_factor=1.0, high_freq_factor=4.0,
                                original_max_position_embeddings=8192.0), (0, 0.0), ValueError,
                           "Llama3RopeScaling: factor must be finite and positive, not 0"),
    vc.RopeParameters: (ROPE, (0, 0.0), ValueError, "RopeParameters: theta must be finite and positive, not 0"),
    vc.ModelConfig: (LLAMA | {"rope": vc.RopeParameters(**ROPE)}, (8, ROPE), TypeError,
                     "rope must be a RopeParameters, not dict {'theta': 10000.0}"),
    vc.Gemma4Config: (GEMMA4, (8, ["global"]), ValueError, "unknown Gemma 4 layer type global"),
}


@pytest.mark.parametrize("cls", CONSTRUCTED, ids=lambda c: c.__name__)
def test_init_or_setstate_builds_what_new_made(cls):
    keywords = CONSTRUCTED[cls][0]
    made = cls(**keywords)
    by_init, by_state = blank(cls), blank(cls)
    by_init.__init__(**keywords)
    by_state.__setstate__(made.__getstate__())
    assert by_init == made and by_state == made and repr(by_state) == repr(made)


@pytest.mark.parametrize("cls", CONSTRUCTED, ids=lambda c: c.__name__)
def test_a_pickle_goes_through_the_constructors_checks(cls):
    keywords, (field, value), kind, message = CONSTRUCTED[cls]
    fields = list(cls(**keywords).__getstate__())
    fields[field] = value
    with pytest.raises(kind, match=f"^{re.escape(message)}$"):
        blank(cls).__setstate__(tuple(fields))
    with pytest.raises(kind, match=f"^{re.escape(message)}$"):
        pickle.loads(pickle.dumps(Spoilt(cls, tuple(fields))))


class Spoilt:
    """Pickles as the class's own objects do (an object from __new__, then
    __setstate__), but with the given fields."""

    def __init__(self, cls, fields):
        self.cls, self.fields = cls, fields

    def __reduce__(self):
        return blank, (self.cls,), self.fields


def test_a_cycle_end_is_built_from_its_pickle_only():
    fields = (vc.State([D1], [2]), 7)
    end = blank(vc.CycleEnd)
    end.__setstate__(fields)
    assert (end.reached, end.token_count) == fields
    assert pickle.loads(pickle.dumps(end)) == end
    with pytest.raises(ValueError, match=r"^token_count must lie in \[0, 2\^64\), not -1$"):
        blank(vc.CycleEnd).__setstate__((vc.State(), -1))
