"""The records are values: they pickle, copy and deepcopy with every field,
compare by value and show their fields in their repr. A server keeps States
between the turns of a conversation, so a State must come back from a pickle
equal and resume as the original does."""

import copy
import pickle

import pytest

import vantorel_core as vc
from engine_support import Llama, engine, generate, prompt
from vantorel_test_hooks import gemma4_config_fields, model_config_fields

D1, D2 = bytes(range(16)), bytes(range(16, 32))
SCALING = dict(factor=8.0, low_freq_factor=1.0, high_freq_factor=4.0, original_max_position_embeddings=8192.0)


def rope(**kw):
    return vc.RopeParameters(**({"theta": 500000.0} | kw))


def scaled_rope():
    return rope(partial_rotary_factor=0.5, llama3_scaling=vc.Llama3RopeScaling(**SCALING))


# class -> (keywords of a sample, one other value per field)
RECORDS = {
    vc.State: (dict(page_hashes=[D1, D2], tail=[3, 1, 4]), dict(page_hashes=[D2, D1], tail=[3, 1])),
    vc.SamplingParams: (dict(temperature=0.7, top_p=0.9, top_k=40, seed=2**64 - 1),
                        dict(temperature=0.75, top_p=0.5, top_k=41, seed=None)),
    vc.EvictionPolicy: (dict(n_sink=4, n_working=8, cycle_tokens=32, max_pages=None, evict_tau=0.25,
                             attention_mass_decay=0.125),
                        dict(n_sink=5, n_working=9, cycle_tokens=33, max_pages=12, evict_tau=0.5,
                             attention_mass_decay=1.0)),
    vc.Llama3RopeScaling: (SCALING, dict(factor=4.0, low_freq_factor=2.0, high_freq_factor=3.0,
                                         original_max_position_embeddings=4096.0)),
    vc.RopeParameters: (dict(theta=10000.0, partial_rotary_factor=0.25, llama3_scaling=vc.Llama3RopeScaling(**SCALING)),
                        dict(theta=20000.0, partial_rotary_factor=1.0, llama3_scaling=None)),
    vc.ModelConfig: (dict(architecture="qwen3", n_layers=2, n_heads=8, n_kv_heads=4, head_dim=32, hidden=256,
                          intermediate=704, vocab_size=1000, rope=scaled_rope(), rms_eps=1e-5,
                          relevance_layers=[1, 0]),
                     dict(architecture="llama", n_layers=3, n_heads=16, n_kv_heads=2, head_dim=64, hidden=512,
                          intermediate=705, vocab_size=1001, rope=rope(), rms_eps=1e-6, relevance_layers=[1])),
    vc.Gemma4Config: (dict(vocab_size=262144, hidden_size=640, n_heads=4, n_kv_heads=2, head_dim=256,
                           global_n_kv_heads=1, global_head_dim=512, attention_k_eq_v=True,
                           layer_types=["sliding_attention", "full_attention"], sliding_window=512,
                           sliding_rope=rope(theta=10000.0), full_rope=rope(theta=1e6, partial_rotary_factor=0.25),
                           rms_norm_eps=1e-6, final_logit_softcapping=30.0, num_kv_shared_layers=1,
                           hidden_size_per_layer_input=128, enable_moe_block=False, top_k_experts=3,
                           relevance_layers=[2]),
                      dict(vocab_size=262145, hidden_size=641, n_heads=5, n_kv_heads=3, head_dim=128,
                           global_n_kv_heads=2, global_head_dim=256, attention_k_eq_v=False,
                           layer_types=["full_attention", "full_attention"], sliding_window=256,
                           sliding_rope=rope(theta=10001.0), full_rope=rope(theta=1e6, partial_rotary_factor=0.5),
                           rms_norm_eps=1e-5, final_logit_softcapping=None, num_kv_shared_layers=0,
                           hidden_size_per_layer_input=0, enable_moe_block=True, top_k_experts=2,
                           relevance_layers=[])),
}


def fields_of(x):
    """Every field of a record, read through its properties or the test hooks,
    never through the code under test."""
    if x is None:
        return None
    if isinstance(x, vc.ModelConfig):
        return model_config_fields(x)
    if isinstance(x, vc.Gemma4Config):
        return gemma4_config_fields(x)
    if isinstance(x, vc.CycleEnd):
        return fields_of(x.reached), x.token_count
    if isinstance(x, vc.RopeParameters):
        return x.theta, x.partial_rotary_factor, fields_of(x.llama3_scaling)
    names = [n for n, a in vars(type(x)).items() if isinstance(a, property)]
    return {n: getattr(x, n) for n in names}


def samples():
    """(id, the sample, and the sample with one field changed, per field)"""
    for cls, (base, other) in RECORDS.items():
        variants = {field: cls(**(base | {field: other[field]})) for field in base}
        yield cls.__name__, cls(**base), variants


SAMPLES = list(samples())
COPIES = {**{f"pickle {p}": (lambda x, p=p: pickle.loads(pickle.dumps(x, protocol=p)))
             for p in range(pickle.HIGHEST_PROTOCOL + 1)},
          "copy": copy.copy, "deepcopy": copy.deepcopy}


@pytest.mark.parametrize("how", COPIES)
@pytest.mark.parametrize("name, sample, variants", SAMPLES, ids=[s[0] for s in SAMPLES])
def test_copies_keep_every_field(name, sample, variants, how):
    for x in [sample, *variants.values()]:
        y = COPIES[how](x)
        assert type(y) is type(x) and y is not x
        assert fields_of(y) == fields_of(x)
        assert y == x and not y != x


@pytest.mark.parametrize("name, sample, variants", SAMPLES, ids=[s[0] for s in SAMPLES])
def test_equality_sees_every_field(name, sample, variants):
    cls, (base, _) = type(sample), RECORDS[type(sample)]
    assert sample == cls(**base)
    for field, variant in variants.items():
        assert fields_of(variant) != fields_of(sample), field  # the variant differs
        assert variant != sample and not variant == sample, field
    assert sample != object() and sample != fields_of(sample)
    with pytest.raises(TypeError):
        hash(sample)  # mutable or not, a record compares by value: no hash


@pytest.mark.parametrize("name, sample, variants", SAMPLES, ids=[s[0] for s in SAMPLES])
def test_repr_shows_every_field_in_order(name, sample, variants):
    base = RECORDS[type(sample)][0]
    text = repr(sample)
    assert text.startswith(name + "(") and text.endswith(")")
    positions = [text.index(f"{field}=") for field in base]
    assert positions == sorted(positions)
    for x in [sample, *variants.values()]:
        assert fields_of(eval(repr(x), vars(vc))) == fields_of(x)


def test_repr_reads_as_a_constructor_call():
    assert repr(vc.SamplingParams(temperature=0.5, top_k=4)) == (
        "SamplingParams(temperature=0.5, top_p=1.0, top_k=4, seed=None)")
    assert repr(vc.State([D1], [7])) == f"State(page_hashes=[{D1!r}], tail=[7])"
    assert repr(rope(theta=2.0)) == "RopeParameters(theta=2.0, partial_rotary_factor=1.0, llama3_scaling=None)"


def test_copies_are_independent():
    s = vc.State([D1], [1, 2])
    c = copy.copy(s)
    c.tail = [9]
    c.page_hashes = []
    assert (s.page_hashes, s.tail) == ([D1], [1, 2])
    p = vc.SamplingParams(top_k=3)
    q = copy.deepcopy(p)
    q.top_k = 5
    assert p.top_k == 3


@pytest.fixture(scope="module")
def run():
    """A request with cycles of 16 tokens and a final State, on a tiny Llama."""
    llama = Llama(seed=4)
    eng = engine(llama)
    tokens = prompt(37, seed=6, vocab=llama.vocab)
    result = generate(eng, tokens, max_tokens=20, eviction=vc.EvictionPolicy(cycle_tokens=16))
    assert isinstance(result.outcome, vc.State) and len(result.cycles) >= 2
    return eng, result


def test_a_state_resumes_after_a_pickle_as_the_original_does(run):
    eng, result = run
    state = result.outcome
    kept = pickle.loads(pickle.dumps(state))
    assert kept == state and fields_of(kept) == fields_of(state) and len(kept.page_hashes) >= 2
    follow = [result.tokens[-1]]
    sampled = dict(sampling=vc.SamplingParams(temperature=0.8, top_k=20, seed=3), max_tokens=5)
    assert generate(eng, follow, kept, **sampled).tokens == generate(eng, follow, state, **sampled).tokens


def test_cycle_ends_pickle_copy_and_compare(run):
    _, result = run
    first, second = result.cycles[:2]
    assert first != second and first == first
    for how, copied in COPIES.items():
        c = copied(first)
        assert type(c) is vc.CycleEnd and c == first, how
        assert fields_of(c) == fields_of(first), how
    assert repr(first) == f"CycleEnd(reached={first.reached!r}, token_count={first.token_count})"
