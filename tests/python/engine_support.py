"""What the engine tests share: a tiny Llama with seeded random weights, an
in-memory page store, driving requests to their end through the wake
descriptor, and the digest scheme computed with hashlib."""

import concurrent.futures
import hashlib
import os
import select
import signal
import struct
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import torch

import vantorel_core as vc

PAGE = 16
DEVICE = torch.device("cpu") if vc.backend == "host" else torch.device("cuda")
END_TIMEOUT = 30


def run_python(*parts, timeout=60, hang="the script did not end in time"):
    """Runs the parts, each dedented, as one script in a fresh interpreter
    that finds these tests' modules; a hang fails the test with `hang`."""
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here, os.environ.get("PYTHONPATH", "")]))
    script = "".join(textwrap.dedent(part) for part in parts)
    try:
        return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout,
                              env=env)
    except subprocess.TimeoutExpired as e:
        err = e.stderr.decode(errors="replace") if isinstance(e.stderr, bytes) else e.stderr or ""
        raise AssertionError(f"{hang} ({timeout} s); its stderr:\n{err[-2000:]}") from None


def in_forked_child(work, alarm=40):
    """The text that work() returns in a child of os.fork(), which ends with
    status 0 and which a hang ends by its alarm."""
    read_end, write_end = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
        pid = os.fork()
    if pid == 0:
        signal.alarm(alarm)
        try:
            os.write(write_end, work().encode())
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        answer = f.read()
    _, status = os.waitpid(pid, 0)
    assert status == 0, f"the child ended with status {status}"
    return answer


class Llama:
    """A tiny Llama: its configuration record and a weight dictionary."""

    def __init__(self, seed=0, *, layers=2, heads=4, kv_heads=2, head_dim=32, hidden=64, intermediate=128,
                 vocab=128, tied=False, dtype=torch.float32):
        self.layers, self.kv_heads, self.head_dim, self.vocab = layers, kv_heads, head_dim, vocab
        self.dtype = dtype
        self.config = vc.ModelConfig(
            architecture="llama", n_layers=layers, n_heads=heads, n_kv_heads=kv_heads, head_dim=head_dim,
            hidden=hidden, intermediate=intermediate, vocab_size=vocab, rope=vc.RopeParameters(theta=10000.0),
            rms_eps=1e-5, relevance_layers=[])
        g = torch.Generator().manual_seed(seed)

        def matrix(rows, cols):
            return torch.randn(rows, cols, generator=g) / cols**0.5

        def norm(n):
            return 1 + 0.1 * torch.randn(n, generator=g)

        w = {"model.embed_tokens.weight": torch.randn(vocab, hidden, generator=g), "model.norm.weight": norm(hidden)}
        if not tied:
            w["lm_head.weight"] = matrix(vocab, hidden)
        for i in range(layers):
            p = f"model.layers.{i}."
            w[p + "input_layernorm.weight"] = norm(hidden)
            w[p + "post_attention_layernorm.weight"] = norm(hidden)
            w[p + "self_attn.q_proj.weight"] = matrix(heads * head_dim, hidden)
            w[p + "self_attn.k_proj.weight"] = matrix(kv_heads * head_dim, hidden)
            w[p + "self_attn.v_proj.weight"] = matrix(kv_heads * head_dim, hidden)
            w[p + "self_attn.o_proj.weight"] = matrix(hidden, heads * head_dim)
            w[p + "mlp.gate_proj.weight"] = matrix(intermediate, hidden)
            w[p + "mlp.up_proj.weight"] = matrix(intermediate, hidden)
            w[p + "mlp.down_proj.weight"] = matrix(hidden, intermediate)
        self.weights = {k: v.to(dtype=dtype, device=DEVICE) for k, v in w.items()}

    def kv_layers(self):
        """(n_kv_heads, head_dim, k_eq_v) per KV layer."""
        return [(self.kv_heads, self.head_dim, False)] * self.layers


class MemoryStore:
    """A page store in a dict; fetches are answered at once."""

    def __init__(self):
        self.pages = {}
        self.lock = threading.Lock()
        self.fetched = []  # the keys of every fetch, in order
        self.puts = []  # (keys, owners) of every put

    def fetch(self, keys):
        with self.lock:
            self.fetched.append(list(keys))
            answer = [self.pages.get(k) for k in keys]
        future = concurrent.futures.Future()
        future.set_result(answer)
        return future

    def put(self, keys, pages, owners):
        with self.lock:
            self.puts.append((list(keys), list(owners)))
            for k, p in zip(keys, pages):
                self.pages[k] = p

    def fetched_keys(self):
        with self.lock:
            return [k for keys in self.fetched for k in keys]

    def put_keys(self):
        with self.lock:
            return [k for keys, _ in self.puts for k in keys]


def engine(model, store=None, **overrides):
    args = dict(model_name="tiny", page_size=PAGE, kv_dtype=model.dtype, kv_cache_gib=0.01, store_gib=0.01,
                device=DEVICE, stop_ids=[], prefill_tokens_per_step=64)
    args.update(overrides)
    return vc.Engine(MemoryStore() if store is None else store, model.config, model.weights, **args)


class Result:
    def __init__(self):
        self.tokens, self.cycles, self.outcome = [], [], None

    def add(self, taken):
        tokens, cycles, outcome = taken
        self.tokens += tokens
        self.cycles += cycles
        if outcome is not None:
            assert self.outcome is None, "a second outcome"
            self.outcome = outcome
        return outcome is not None


def run_to_end(eng, requests, timeout=END_TIMEOUT):
    """Waits on the engine's descriptor, clearing before taking, until every
    request has its outcome; returns one Result per request."""
    results = [Result() for _ in requests]
    open_ = set(range(len(requests)))
    deadline = time.monotonic() + timeout
    while open_:
        left = deadline - time.monotonic()
        # Every result stored after the last clear has woken the descriptor.
        assert left > 0 and select.select([eng.fileno()], [], [], left)[0], f"requests {sorted(open_)} did not end"
        eng.clear_wake()
        for i in list(open_):
            if results[i].add(requests[i].take()):
                open_.discard(i)
    return results


def generate(eng, tokens, state=None, **submit):
    return run_to_end(eng, [eng.submit(state or vc.State(), tokens, **submit)])[0]


def prompt(n, seed, vocab):
    return torch.randint(0, vocab, (n,), generator=torch.Generator().manual_seed(seed)).tolist()


def wait_for(predicate, timeout=END_TIMEOUT):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.001)


# The digest scheme, from its definition.

def _sha16(domain, message):
    return hashlib.sha256(domain + message).digest()[:16]


def _u64(v):
    return struct.pack("<Q", v)


def _string(s):
    b = s.encode()
    return _u64(len(b)) + b


DTYPE_NAMES = {torch.float32: "Float", torch.float16: "Half", torch.bfloat16: "BFloat16"}


def root_digest(model_name, page_size, dtype, kv_layers):
    msg = _string("sha256") + _string(model_name) + _u64(len(kv_layers))
    for heads, head_dim, k_eq_v in kv_layers:
        msg += _string(DTYPE_NAMES[dtype]) + _u64(1) + _u64(page_size) + _u64(heads) + _u64(head_dim)
        msg += _u64(int(k_eq_v))
    return _sha16(b"vantorel root digest", msg)


def page_digests(root, tokens, page_size):
    out, previous = [], root
    for start in range(0, len(tokens) - page_size + 1, page_size):
        page = b"".join(struct.pack("<q", t) for t in tokens[start:start + page_size])
        previous = _sha16(b"vantorel page digest", previous + page)
        out.append(previous)
    return out


def store_key(digest, layer):
    return _sha16(b"vantorel root digest", digest + _u64(layer))


def page_keys(pages, page_size, windows):
    """windows: one per KV layer, None for a layer without a sliding window."""
    n, keys = len(pages), []
    for layer, w in enumerate(windows):
        skip = (page_size * n + 1 - w) // page_size if w is not None and w < page_size * n + 1 else 0
        keys += [store_key(pages[i], layer) for i in range(skip, n)]
    return keys
