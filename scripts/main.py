"""The main job: a small, honest generation with vantorel_core.

A tiny Llama with seeded random weights serves a few requests with different
sampling parameters; their tokens are printed as they arrive, by waiting on
the engine's wake descriptor. Every full page goes to an in-memory page store,
and a second engine, whose own cache is empty, resumes one request from its
final State by fetching those pages back, checked against the same
continuation run without the interruption. A short summary ends it.
"""

import os

# The model is tiny: torch's intra-op threads would only spin against each
# other (and, on the host backend, against the emulator's workers).
os.environ.setdefault("OMP_NUM_THREADS", "1")

import concurrent.futures  # noqa: E402
import selectors  # noqa: E402
import sys  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

import torch  # noqa: E402

import vantorel_core as vc  # noqa: E402

DEVICE = torch.device("cuda" if vc.backend == "cuda" else "cpu")
PAGE = 16
LAYERS, HEADS, KV_HEADS, HEAD_DIM, HIDDEN, INTERMEDIATE, VOCAB = 2, 4, 2, 32, 64, 128, 256


def tiny_llama(seed):
    """A Llama configuration and weights of unit scale, from a seeded generator."""
    g = torch.Generator().manual_seed(seed)

    def matrix(rows, cols):
        return torch.randn(rows, cols, generator=g) / cols**0.5

    def norm():
        return 1 + 0.1 * torch.randn(HIDDEN, generator=g)

    weights = {"model.embed_tokens.weight": torch.randn(VOCAB, HIDDEN, generator=g),
               "model.norm.weight": norm(), "lm_head.weight": matrix(VOCAB, HIDDEN)}
    for i in range(LAYERS):
        p = f"model.layers.{i}."
        weights |= {
            p + "input_layernorm.weight": norm(),
            p + "post_attention_layernorm.weight": norm(),
            p + "self_attn.q_proj.weight": matrix(HEADS * HEAD_DIM, HIDDEN),
            p + "self_attn.k_proj.weight": matrix(KV_HEADS * HEAD_DIM, HIDDEN),
            p + "self_attn.v_proj.weight": matrix(KV_HEADS * HEAD_DIM, HIDDEN),
            p + "self_attn.o_proj.weight": matrix(HIDDEN, HEADS * HEAD_DIM),
            p + "mlp.gate_proj.weight": matrix(INTERMEDIATE, HIDDEN),
            p + "mlp.up_proj.weight": matrix(INTERMEDIATE, HIDDEN),
            p + "mlp.down_proj.weight": matrix(HIDDEN, INTERMEDIATE),
        }
    config = vc.ModelConfig(architecture="llama", n_layers=LAYERS, n_heads=HEADS, n_kv_heads=KV_HEADS,
                            head_dim=HEAD_DIM, hidden=HIDDEN, intermediate=INTERMEDIATE, vocab_size=VOCAB,
                            rope=vc.RopeParameters(theta=10000.0), rms_eps=1e-5, relevance_layers=[LAYERS - 1])
    return config, {name: w.to(DEVICE) for name, w in weights.items()}


class MemoryStore:
    """The page store protocol over a dict: put keeps the pages, fetch answers at once."""

    def __init__(self):
        self.pages, self.lock = {}, threading.Lock()
        self.handed_over = self.asked = self.found = 0

    def put(self, keys, pages, owners):
        with self.lock:
            self.pages.update(zip(keys, pages))
            self.handed_over += len(keys)

    def fetch(self, keys):
        with self.lock:
            answer = [self.pages.get(key) for key in keys]
            self.asked += len(keys)
            self.found += sum(page is not None for page in answer)
        future = concurrent.futures.Future()
        future.set_result(answer)
        return future


def make_engine(store, config, weights):
    return vc.Engine(store, config, weights, model_name="tiny-llama", page_size=PAGE, kv_dtype=torch.float32,
                     kv_cache_gib=0.01, store_gib=0.01, device=DEVICE, stop_ids=[], prefill_tokens_per_step=64)


def stream(engine, requests, timeout=60.0):
    """Prints the requests' tokens as they arrive, one line per wake-up:
    waits until the engine's descriptor is readable, clears it, then takes
    from every open request. Returns {name: (tokens, outcome)}."""
    tokens = {name: [] for name in requests}
    outcomes = {}
    selector = selectors.DefaultSelector()
    selector.register(engine.fileno(), selectors.EVENT_READ)
    deadline = time.monotonic() + timeout
    print("  " + "".join(f"{name:>16}" for name in requests))
    while len(outcomes) < len(requests):
        if not selector.select(deadline - time.monotonic()):
            raise SystemExit(f"main: no result within {timeout} s; engine: {engine.exception()}")
        engine.clear_wake()  # before taking: a result stored after this wakes us again
        line = ""
        for name, request in requests.items():
            new, _, outcome = (([], [], None) if name in outcomes else request.take())
            tokens[name] += new
            if outcome is not None:
                outcomes[name] = outcome
            line += f"{' '.join(map(str, new)):>16}"
        if line.strip():
            print("  " + line, flush=True)
    selector.close()
    return {name: (tokens[name], outcomes[name]) for name in requests}


def main():
    start = time.monotonic()
    print(f"vantorel_core on the {vc.backend} backend (torch {torch.__version__}, device {DEVICE})")
    config, weights = tiny_llama(seed=2024)
    store = MemoryStore()
    engine = make_engine(store, config, weights)

    g = torch.Generator().manual_seed(7)
    prompts = {name: torch.randint(0, VOCAB, (n,), generator=g).tolist()
               for name, n in [("greedy", 37), ("warm", 20), ("top-k", 9), ("top-p", 50)]}
    sampling = {
        "greedy": vc.SamplingParams(),
        "warm": vc.SamplingParams(temperature=0.8, seed=1),
        "top-k": vc.SamplingParams(temperature=1.0, top_k=5, seed=2),
        "top-p": vc.SamplingParams(temperature=1.2, top_p=0.9, seed=3),
    }
    print("streaming four requests:")
    requests = {name: engine.submit(vc.State(), prompts[name], sampling=sampling[name], max_tokens=24,
                                    request_id=i)
                for i, name in enumerate(prompts)}
    results = stream(engine, requests)

    # Resume the greedy request from its final State on a fresh engine: its
    # pages come back from the store. The last token it sampled was never
    # forwarded, so it leads the resumed request's tokens.
    tokens, state = results["greedy"]
    resumed_engine = make_engine(store, config, weights)
    print(f"resuming 'greedy' on a second engine from {len(state.page_hashes)} pages and a tail of "
          f"{len(state.tail)} tokens:")
    resumed = stream(resumed_engine, {"resumed": resumed_engine.submit(state, [tokens[-1]], max_tokens=16)})
    # The same continuation without the interruption, for comparison.
    whole = stream(engine, {"whole": engine.submit(vc.State(), prompts["greedy"], max_tokens=40)})
    resumed_tokens, whole_tokens = resumed["resumed"][0], whole["whole"][0]
    matches = tokens + resumed_tokens == whole_tokens

    failures = [e for e in (engine.exception(), resumed_engine.exception()) if e is not None]
    del engine, resumed_engine
    wall = time.monotonic() - start

    print("summary:")
    for name, (got, outcome) in results.items():
        kind = "State" if isinstance(outcome, vc.State) else outcome
        print(f"  {name:>10}: {len(got)} tokens from a prompt of {len(prompts[name])}, ended with {kind}")
    print(f"  {'resumed':>10}: {len(resumed_tokens)} tokens; with the first 24 they "
          f"{'equal' if matches else 'DIFFER FROM'} one uninterrupted run of 40")
    print(f"  pages handed to the store: {store.handed_over} (one per KV layer and full page)")
    print(f"  pages fetched back: {store.found} of {store.asked} asked")
    print(f"  wall time: {wall:.1f} s")
    if failures or not matches or store.found != store.asked or store.found == 0:
        print(f"main: FAILED {failures}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
