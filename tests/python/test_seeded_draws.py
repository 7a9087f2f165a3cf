"""A seeded request draws the same tokens whatever shares its steps: alone at
several prefill chunkings and beside random neighbours, with top-k and top-p
too. The model's head gives every even token a twin whose logit differs from
its own by about 1e-7 relative, so every step holds near-ties that rounding
orders either way: the chunking and the rows around a request move the
logits at that level, and a draw whose noise followed a token's rank would
then follow its twin's. (Rounding still decides a near-tie of the two best
scores after the noise, or at the edge of what top_k or top_p keeps; these
draws meet none.)"""

import random

import pytest
import torch

import vantorel_core as vc
from engine_support import Llama, engine, generate, prompt, run_to_end

VOCAB = 256
PROMPT = prompt(160, seed=7, vocab=VOCAB)
TOKENS = 24
FILTERS = {
    "top_p 0.9": dict(temperature=1.0, top_p=0.9),
    "top_p 0.999": dict(temperature=1.0, top_p=0.999),
    "top_k 255": dict(temperature=1.0, top_k=VOCAB - 1),
    "top_k 40, top_p 0.95 at T 0.8": dict(temperature=0.8, top_k=40, top_p=0.95),
    "none": dict(temperature=1.0),
}


def seeded(name):
    return vc.SamplingParams(seed=42, **FILTERS[name])


@pytest.fixture(scope="module")
def twins():
    model = Llama(seed=1, vocab=VOCAB)
    head = model.weights["lm_head.weight"].clone()
    g = torch.Generator().manual_seed(3)
    scale = 1 + 1e-7 * torch.randn(VOCAB // 2, 1, generator=g, dtype=torch.float64)
    head[1::2] = (head[0::2].double() * scale.to(head.device)).to(head.dtype)
    model.weights = dict(model.weights) | {"lm_head.weight": head}
    return model


@pytest.fixture(scope="module")
def alone(twins):
    """Each filter's tokens alone, the whole prompt in one step."""
    eng = engine(twins, prefill_tokens_per_step=256)
    return {name: generate(eng, PROMPT, sampling=seeded(name), max_tokens=TOKENS).tokens for name in FILTERS}


@pytest.mark.parametrize("chunk", [16, 48, 64, 128])
def test_alone_at_any_prefill_chunking(twins, alone, chunk):
    eng = engine(twins, prefill_tokens_per_step=chunk)
    assert {name: generate(eng, PROMPT, sampling=seeded(name), max_tokens=TOKENS).tokens for name in FILTERS} == alone


@pytest.mark.parametrize("neighbours_seed", [1, 2, 3])
def test_beside_random_neighbours(twins, alone, neighbours_seed):
    """Every filter's request at once, in a random order among neighbours of
    random lengths, sampling and token limits."""
    rng = random.Random(neighbours_seed)
    mine = [(name, dict(sampling=seeded(name), max_tokens=TOKENS)) for name in FILTERS]
    others = []
    for k in range(6):
        sampling = vc.SamplingParams(temperature=rng.choice([0.0, 0.7, 1.2]), top_k=rng.choice([0, 20]),
                                     top_p=rng.choice([1.0, 0.8]), seed=rng.choice([None, k]))
        others.append((None, dict(tokens=prompt(rng.randint(1, 120), seed=100 * neighbours_seed + k, vocab=VOCAB),
                                  sampling=sampling, max_tokens=rng.randint(1, 40))))
    order = mine + others
    rng.shuffle(order)
    eng = engine(twins, prefill_tokens_per_step=rng.choice([32, 64]))
    requests = [eng.submit(vc.State(), args.pop("tokens", PROMPT), **args) for _, args in order]
    results = run_to_end(eng, requests)
    assert {name: result.tokens for (name, _), result in zip(order, results) if name is not None} == alone
