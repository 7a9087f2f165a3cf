"""Greedy tokens against an outside implementation: a tiny random model of
every family in Hugging Face transformers, its state_dict handed to Engine.

A step whose top-1/top-2 margin in transformers lies within what the two
implementations may differ by is a near tie: there either token is right, so
the engine restarts from transformers' context after it and is compared up
to the next one. Each case must compare enough tokens to mean something. The
prompt spans pages and arrives in prefill chunks, each segment decodes, and
the continuation outgrows Gemma 4's sliding window. In bfloat16 (the
tensor-core paths) the engine is compared with transformers' float32 run of
the same, rounded, weights, the margin bound being twice what transformers'
own bfloat16 run differs from that by."""

import pytest
import torch

import families
from engine_support import DEVICE, MemoryStore, generate, prompt

import vantorel_core as vc

PROMPT, STEPS, MIN_COMPARED, MIN_COMPARED_BF16 = 20, 28, 20, 12
# Float32 against float32: each logit differs by rounding only, far below this.
FLOAT32_TIE = 1e-3

CASES = {
    "llama": lambda **kw: families.dense("llama", 11, **kw),
    "llama3 rope scaling": lambda **kw: families.dense("llama", 12, llama3=True, **kw),
    "qwen2 tied head": lambda **kw: families.dense("qwen2", 13, tied=True, **kw),
    "qwen2 own head": lambda **kw: families.dense("qwen2", 14, **kw),
    "qwen3": lambda **kw: families.dense("qwen3", 15, **kw),
    "gemma4 sliding and full": lambda **kw: families.gemma4(16, **kw),
    "gemma4 shared kv, per-layer inputs, k=v, softcap, partial rotary": lambda **kw: families.gemma4(
        17, shared=2, per_layer=16, k_eq_v=True, softcap=5.0, partial=0.25, **kw),
    "gemma4 mixture of experts": lambda **kw: families.gemma4(18, moe=True, per_layer=16, softcap=5.0, **kw),
    "gemma4 own head": lambda **kw: families.gemma4(19, tied=False, softcap=5.0, **kw),
}


def engine_for(family, dtype):
    return vc.Engine(MemoryStore(), family.config, family.weights(dtype, DEVICE), model_name="parity",
                     page_size=16, kv_dtype=dtype, kv_cache_gib=0.01, store_gib=0.01, device=DEVICE, stop_ids=[],
                     prefill_tokens_per_step=8)


def compare(family, dtype, tokens, expected, margins, tie):
    """Runs the engine from transformers' context at each step that follows a
    near tie (margin at most `tie`) and checks its greedy tokens up to the
    next one; returns how many tokens were compared."""
    eng, compared, i = engine_for(family, dtype), 0, 0
    while i < len(expected):
        j = next((k for k in range(i, len(expected)) if margins[k] <= tie), len(expected))
        if j > i:
            got = generate(eng, tokens + expected[:i], max_tokens=j - i).tokens
            assert got == expected[i:j], f"from step {i}: {got} for {expected[i:j]}"
            compared += j - i
        i = j + 1
    return compared


@pytest.mark.parametrize("case", CASES)
def test_float32_greedy_tokens_match(case):
    family = CASES[case]()
    tokens = prompt(PROMPT, 1, family.vocab)
    expected, margins = families.hf_greedy(family.hf, tokens, STEPS)
    assert compare(family, torch.float32, tokens, expected, margins, FLOAT32_TIE) >= MIN_COMPARED
# One per family, with the head sizes the tensor cores take.
BF16_CASES = {
    "llama": dict(head_dim=64),
    "qwen2 own head": dict(head_dim=64),
    "qwen3": dict(head_dim=64),
    "gemma4 shared kv, per-layer inputs, k=v, softcap, partial rotary": dict(head_dim=64, global_head_dim=128),
}


@torch.no_grad()
def logits_along(hf, sequence, positions):
    return hf(torch.tensor([sequence])).logits[0, positions].to(torch.float64)


@pytest.mark.parametrize("case", BF16_CASES)
def test_bfloat16_greedy_tokens_match(case):
    family = CASES[case](**BF16_CASES[case])
    family.hf.to(torch.bfloat16).to(torch.float32)  # the weights both sides run
    tokens = prompt(PROMPT, 2, family.vocab)
    expected, margins = families.hf_greedy(family.hf, tokens, STEPS)
    sequence = tokens + expected[:-1]
    positions = list(range(PROMPT - 1, len(sequence)))
    f32 = logits_along(family.hf, sequence, positions)
    bf16 = logits_along(family.hf.to(torch.bfloat16), sequence, positions)
    tie = 2 * float((bf16 - f32).abs().max())
    assert compare(family, torch.bfloat16, tokens, expected, margins, tie) >= MIN_COMPARED_BF16
