"""Inference engine for decoder-only transformer language models.

An Engine runs one model on one device with a thread of its own. Submit
requests to it, wait on Engine.fileno(), then clear_wake() and take() each
request's results. Every full page of keys and values goes to the page store
given to the Engine, and a request can resume from a State by its pages'
digests, which the engine finds on the device or fetches from that store.

Arguments are converted by name: an int argument takes an int (or an object
with __index__, such as a NumPy integer) but never a bool, a float or a
tensor; a float argument takes an int or a float (or an object with
__float__) but never a bool or a tensor; a list argument takes any sequence
but a str, bytes or tensor (pass tensor.tolist()). A value of the wrong type raises TypeError, one out of the
field's range (below 0 or from 2^64 for a count, a seed or an id; outside
[-2^63, 2^63) for a token or a model configuration's integer) raises
ValueError, each naming the argument (an item of a list as tokens[3]) and
showing the value. A call that does not fit a signature raises a TypeError
naming the missing, unknown or repeated argument.

State, CycleEnd, SamplingParams, EvictionPolicy, ModelConfig, RopeParameters,
Llama3RopeScaling and Gemma4Config are values: == compares every field, repr
shows them, and pickle, copy and deepcopy keep them (a pickle is checked as the
constructor checks its arguments). Having no hash, they are no dict keys. An
object of any class of the module that Cls.__new__(Cls) made and no __init__
(or, for a pickle, __setstate__) built holds nothing: every use of it raises
TypeError."""

import enum
from typing import Any, Sequence

import torch

backend: str
"""The device backend the module was built with: "cuda", or "host" (CPU tensors
stand in for the device and the kernels run in an emulator)."""

class State:
    """Where a request stands: the digests of its full pages and the tokens after them.

    A State holds the tokens forwarded through the model. The last token a
    request sampled was never forwarded, so it is not in the State that the
    request ended with: to go on from there, submit that State with the last
    sampled token first among the tokens. After an eviction the State names
    only the pages that were kept, and the view closes up: the kept keys take
    new positions, those of a view in which the evicted pages never were, and
    the tokens after them follow on from there.

    A State resumes only on an engine of the model that produced it (the same
    weights, model_name, page size and KV dtype). The engine cannot tell a
    State of another model: its tail is forwarded and its pages are looked up
    by their digests, so one whose pages come through a store shared with the
    other model's engine continues from that model's keys and values."""

    def __init__(self, page_hashes: list[bytes] = [], tail: list[int] = []) -> None: ...
    @property
    def page_hashes(self) -> list[bytes]:
        """One 16-byte digest per full page, in view order (a new list)."""
    @page_hashes.setter
    def page_hashes(self, value: list[bytes]) -> None: ...
    @property
    def tail(self) -> list[int]:
        """The tokens after the last full page (a new list), fewer than a page; a resume forwards them again."""
    @tail.setter
    def tail(self, value: list[int]) -> None: ...

class CycleEnd:
    """The state a request reached at the end of one cycle; made only by the engine."""

    @property
    def reached(self) -> State:
        """The State at the cycle's end, after any eviction; a request can resume from it."""
    @property
    def token_count(self) -> int:
        """Tokens forwarded for the request since it was submitted, its re-forwarded tail included."""

class RequestError(enum.Enum):
    MISS = 0
    OOM = 1
    CANCELLED = 2
    LOOP_EXITED = 3

class SamplingParams:
    """How a request's tokens are drawn: the highest logit, or a sample of the
    softmax at `temperature` after the top-k and top-p filters.

    Both filters look at the full softmax at `temperature`, with its tokens
    ranked by probability (a tie goes to the lower id): top_k keeps the first
    top_k, top_p keeps each token whose higher-ranked tokens hold at most top_p
    of the probability, and the token is drawn from those that both keep, in
    proportion to their probabilities. Hugging Face transformers instead
    applies top-k, renormalises what is left, then applies top-p to that, so
    when both are set it can keep fewer tokens than this engine does."""

    def __init__(
        self, *, temperature: float = 0.0, top_p: float = 1.0, top_k: int = 0, seed: int | None = None
    ) -> None: ...
    temperature: float
    """At or below 0 the highest logit is chosen."""
    top_p: float
    """Filters only when strictly between 0 and 1."""
    top_k: int
    """0 means no limit."""
    seed: int | None
    """None: the engine draws one when it admits the request.

    A request's random stream starts again at every submit: the n-th token of
    a seeded request is drawn with the same random numbers whatever ran beside
    it, and a request resumed from a State with the same seed repeats the
    draws of the first part instead of going on with them.

    Each token's random number depends only on the seed, the draw's place in
    the request and the token's id, never on its rank, so with top_k and top_p
    as without, a seeded request draws the same tokens alone or in any batch
    and at any prefill_tokens_per_step. Those move its logits only at
    rounding level, which decides a draw only at a near-tie: of the two best
    scores after the noise, of the tokens ranked top_k and top_k + 1, or of
    top_p and the probability that a token's higher-ranked tokens hold. Where
    one decides, that token and every later one may differ."""

class EvictionPolicy:
    """When a request reports its state and which of its pages it lets go.

    A request runs in cycles of `cycle_tokens` forwarded tokens. At the end of
    each it reports a CycleEnd and, when `evict_tau` is above 0 or `max_pages`
    is set, evicts pages: each page between the first `n_sink` and the last
    `n_working` is scored by the attention that the model's relevance layers
    gave it during the cycle (its decayed mass over the tokens since the page
    was written or the cycle began, normalised so that a page that drew the
    same attention from each of those tokens scores that attention). A page's
    attention is that of its most attended token, averaged over the query
    heads, the largest over the relevance layers, and relative to uniform
    attention: under uniform attention (every visible token drawing the same
    share) every page scores 1, above 1 a page draws more than its share. An
    evicted page leaves the request's view and State; it stays in the store.
    Under the default policy no page is evicted. An evicting policy (evict_tau
    above 0 or max_pages set) on a model without relevance layers raises
    ValueError at submit: every page would score 0."""

    def __init__(
        self,
        *,
        n_sink: int = 64,
        n_working: int = 512,
        cycle_tokens: int = 512,
        max_pages: int | None = None,
        evict_tau: float = 0.0,
        attention_mass_decay: float = 0.001953125,
    ) -> None: ...
    n_sink: int
    """Pages at the start that are never evicted."""
    n_working: int
    """Pages at the end that are never evicted; at least 1 (the engine raises it to what a sliding window needs)."""
    cycle_tokens: int
    """Tokens per cycle, at least 1. The request takes the KV lines of a whole
    cycle at once: at admission and at each cycle end (OOM when they are not
    free), fewer when max_tokens ends it sooner."""
    max_pages: int | None
    """Page budget at each cycle end: the lowest-scoring pages beyond it are
    evicted, but never sink or working pages, so the budget may stay exceeded.
    None: no budget."""
    evict_tau: float
    """Score threshold: at each cycle end the pages scoring below
    evict_tau / (1 - evict_tau) are evicted; 0 or below evicts none by score,
    1 or above every scored page. The threshold is measured against the
    score 1 of a page under uniform attention: 0.5 (threshold 1) evicts the
    pages drawing less than their share, 0.2 (threshold 0.25) those drawing
    less than a quarter of it."""
    attention_mass_decay: float
    """The share of a page's accumulated attention that fades with each
    forwarded token, in (0, 1]: 1 scores by the last step only, small values
    weigh the whole cycle alike."""

class ModelConfig:
    """A Llama, Qwen2 or Qwen3 model (`architecture` "llama", "qwen2" or
    "qwen3").

    The weights are named as the checkpoints' state_dict() names them, those
    of layer i under "model.layers.{i}." (shown as ...):

    ====================================  ======  =====  =====
    name                                  llama   qwen2  qwen3
    ====================================  ======  =====  =====
    model.embed_tokens.weight             yes     yes    yes
    model.norm.weight                     yes     yes    yes
    lm_head.weight                        opt.    opt.   opt.
    ...input_layernorm.weight             yes     yes    yes
    ...post_attention_layernorm.weight    yes     yes    yes
    ...self_attn.{q,k,v,o}_proj.weight    yes     yes    yes
    ...self_attn.{q,k,v}_proj.bias        no      yes    no
    ...self_attn.{q,k}_norm.weight        no      no     yes
    ...mlp.{gate,up,down}_proj.weight     yes     yes    yes
    ...self_attn.rotary_emb.inv_freq      skip    skip   skip
    model.rotary_emb.inv_freq             skip    skip   skip
    ====================================  ======  =====  =====

    yes: required (a missing one raises ValueError naming it); opt.: the
    untied head, without which the embedding is the head; no: the family has
    no such weight; skip: the rotary frequencies that older checkpoints saved
    beside the weights, computed from rope and never read (as transformers
    ignores them). Any other name (a bias the family has not, a layer past
    n_layers, a misspelt lm_head) raises ValueError naming the first few such
    names and how many more. A missing weight's error also says what the
    weights hold instead when they are another family's, hold the names under
    another prefix, or hold lm_head.weight in place of the embedding (as a
    tied checkpoint may). The embedding (and the head) may have more rows
    than vocab_size, as a head padded to a round size has: only ids below
    vocab_size are ever sampled.

    relevance_layers are the layers whose attention scores pages for
    eviction (EvictionPolicy); collecting it adds work to those layers'
    attention. [] collects nothing, and then no request may evict. A
    sensible default is the last quarter of the layers:
    list(range(3 * n_layers // 4, n_layers))."""

    def __init__(
        self,
        *,
        architecture: str,
        n_layers: int,
        n_heads: int,
        n_kv_heads: int,
        head_dim: int,
        hidden: int,
        intermediate: int,
        vocab_size: int,
        rope: RopeParameters,
        rms_eps: float,
        relevance_layers: list[int],
    ) -> None: ...
    @property
    def rope(self) -> RopeParameters: ...

class Llama3RopeScaling:
    """Llama 3's frequency-band scaling of the rotary embedding; every value
    must be finite and positive (ValueError otherwise)."""

    def __init__(
        self,
        *,
        factor: float,
        low_freq_factor: float,
        high_freq_factor: float,
        original_max_position_embeddings: float,
    ) -> None: ...
    @property
    def factor(self) -> float: ...
    @property
    def low_freq_factor(self) -> float: ...
    @property
    def high_freq_factor(self) -> float: ...
    @property
    def original_max_position_embeddings(self) -> float: ...

class RopeParameters:
    """The rotary embedding: theta finite and positive, partial_rotary_factor
    in (0, 1] (ValueError otherwise)."""

    def __init__(
        self, *, theta: float, partial_rotary_factor: float = 1.0, llama3_scaling: Llama3RopeScaling | None = None
    ) -> None: ...
    @property
    def theta(self) -> float: ...
    @property
    def partial_rotary_factor(self) -> float: ...
    @property
    def llama3_scaling(self) -> Llama3RopeScaling | None: ...

class Gemma4Config:
    """A Gemma 4 model.

    The weights are the text model's, named as a Gemma 4 checkpoint's
    state_dict() names them: under "model.language_model." (layer i under
    "model.language_model.layers.{i}."), and the optional untied head:

    ==========================================  ==========================================
    name                                        when
    ==========================================  ==========================================
    embed_tokens.weight, norm.weight            always
    lm_head.weight (no prefix)                  optional: without it the embedding is the head
    embed_tokens_per_layer.weight,              hidden_size_per_layer_input > 0
    per_layer_model_projection.weight,
    per_layer_projection_norm.weight
    layers.{i}. + input_layernorm.weight,       always
    post_attention_layernorm.weight,
    pre_feedforward_layernorm.weight,
    post_feedforward_layernorm.weight,
    self_attn.q_proj.weight,
    self_attn.q_norm.weight,
    self_attn.o_proj.weight,
    mlp.{gate,up,down}_proj.weight,
    layer_scalar
    layers.{i}. + self_attn.k_proj.weight,      layers that keep KV: i below
    self_attn.k_norm.weight                     len(layer_types) - num_kv_shared_layers
    layers.{i}. + self_attn.v_proj.weight       layers that keep KV, except full
                                                layers with attention_k_eq_v
    layers.{i}. + per_layer_input_gate.weight,  hidden_size_per_layer_input > 0
    per_layer_projection.weight,
    post_per_layer_input_norm.weight
    layers.{i}. + router.proj.weight,           enable_moe_block
    router.scale, router.per_expert_scale,
    experts.gate_up_proj, experts.down_proj,
    pre_feedforward_layernorm_2.weight,
    post_feedforward_layernorm_1.weight,
    post_feedforward_layernorm_2.weight
    ==========================================  ==========================================

    Every weight its row's condition asks for is required (a missing one
    raises ValueError naming it, and what the weights hold instead when, as
    for ModelConfig, they make a common mistake, such as a text-only
    checkpoint's names under "model." where "model.language_model." is read).
    The names under "model.vision_tower.", "model.audio_tower.",
    "model.embed_vision." and "model.embed_audio." (the other parts of a
    multimodal checkpoint) are skipped, so a whole state_dict() may be passed.
    Any other name raises ValueError, naming the first few and how many more:
    a weight whose condition does not hold names the field that leaves it out
    (enable_moe_block, hidden_size_per_layer_input, attention_k_eq_v,
    num_kv_shared_layers); a bias or any name no Gemma 4 model has, that it
    has no such weight. As for ModelConfig, the
    embeddings and the head may have more rows than vocab_size.

    relevance_layers are the full-attention layers whose attention scores
    pages for eviction (EvictionPolicy); a sliding layer raises ValueError.
    [] collects nothing, and then no request may evict. A sensible default
    is the full-attention layers of the last quarter."""

    def __init__(
        self,
        *,
        vocab_size: int,
        hidden_size: int,
        n_heads: int,
        n_kv_heads: int,
        head_dim: int,
        global_n_kv_heads: int,
        global_head_dim: int,
        attention_k_eq_v: bool,
        layer_types: list[str],
        sliding_window: int,
        sliding_rope: RopeParameters,
        full_rope: RopeParameters,
        rms_norm_eps: float,
        final_logit_softcapping: float | None,
        num_kv_shared_layers: int,
        hidden_size_per_layer_input: int,
        enable_moe_block: bool,
        top_k_experts: int,
        relevance_layers: list[int],
    ) -> None: ...
    @property
    def layer_types(self) -> list[str]:
        """Per layer, "sliding_attention" or "full_attention" (a new list)."""
    @property
    def global_n_kv_heads(self) -> int: ...
    @property
    def hidden_size_per_layer_input(self) -> int: ...
    @property
    def sliding_rope(self) -> RopeParameters:
        """A copy."""
    @property
    def full_rope(self) -> RopeParameters:
        """A copy."""
    @property
    def relevance_layers(self) -> list[int]:
        """A new list."""

class Request:
    """A submitted request; made only by Engine.submit. Dropping it cancels the request.

    In a child of os.fork() that inherited it, take() and cancel() raise
    RuntimeError: its engine runs in the parent only."""

    def take(self) -> tuple[list[int], list[CycleEnd], State | RequestError | None]:
        """The tokens and cycle ends since the previous take, and the outcome: None until
        the request ended, then once its final State or RequestError, then None again.

        A sampled stop id is reported like any other token, as the last one,
        and counts toward max_tokens. The errors: MISS, a page of the initial
        State is neither on the device nor in the store (or the store failed);
        OOM, too few free KV lines for the request's cycle, or no host memory
        for its new pages (at once, before any step, for a request without
        eviction that could not get, even alone in the engine, the KV lines it
        takes until it has forwarded its prompt and its first token, or only
        its prompt when the engine has stop ids or max_tokens is 0 or 1: those
        of a whole cycle at admission and at each cycle end, fewer when
        max_tokens ends it sooner, with the lines that sliding windows have
        given back by each cycle end free again); CANCELLED, after cancel() or
        dropping the Request; LOOP_EXITED, the engine stopped (it was
        destroyed, or failed: see Engine.exception()) before the request
        ended."""
    def cancel(self) -> None:
        """Ends the request with CANCELLED: at once while its pages are being
        fetched, otherwise at the end of its next step."""

class Engine:
    """One model on one device, with its engine thread.

    The store is any object with two methods, both called on the engine
    thread with the GIL held:

    fetch(keys) is called when a request resumes from a State whose pages
    are not on the device. keys is a list of 16-byte bytes, one per full page
    per KV layer (a key names a page's digest and its KV layer; see
    page_keys). It returns at once an object with add_done_callback(fn), such
    as a concurrent.futures.Future, and the engine goes on with other requests
    meanwhile. fn(future) may run on any thread, as soon as the future is
    done; it calls future.result(), which gives, per key in order, None for a
    page the store lacks or a (k, v) pair of tensors of shape
    [1, page_size, n_kv_heads, head_dim] in the KV dtype, on the CPU or the
    engine's device, in any memory layout. A page on the engine's device
    must be complete when the future resolves: the engine copies it into its
    line on its own stream, which waits for no stream of the store's (finish
    the store's copies, e.g. with an event's synchronize(), before
    set_result). No returned page, on the CPU or the device, may be written
    until the engine has dropped it: the engine copies it after the future
    resolved, while it goes on serving, and keeps its reference until the
    copy is done. Replace the store's entries with new tensors, never
    overwrite a returned page's memory (say, a slot of one large tensor that
    a later put reuses). fetch runs on the engine thread, not on an asyncio
    loop's: it reaches a loop only through the loop's thread-safe calls
    (call_soon_threadsafe, asyncio.run_coroutine_threadsafe). It may return
    a future of an asyncio loop (one with get_loop) as it is: one already
    done is read at once, and a pending one gets fn from its own loop
    (added there through call_soon_threadsafe), which completes it as usual.
    A failing fetch, add_done_callback or result(), an answer of another
    length or anything but None or a pair of tensors in it, makes every page
    of that fetch missing; a page that does not fit its line (its
    sizes, dtype, layout or device) is missing, and so is every page of a
    future dropped without completing, or of an asyncio future whose loop
    is closed before it adds fn. One whose loop is closed after it added fn
    is answered only when it is dropped or completed, and then the same way
    (asyncio refuses to complete a future of a closed loop, and lets fn go):
    its requests wait until then. Each such failure reaches
    sys.unraisablehook with "vantorel page store fetch", and the requests that
    needed the pages end with MISS; nothing else stops.

    put(keys, pages, owners) is called after every step that filled pages.
    keys is a list of 16-byte bytes, one per new full page per KV layer;
    pages, one (k, v) pair of CPU tensors per key, shaped as above (pinned
    memory while store_gib has room; the store may keep them as long as it
    likes, and for a KV layer whose values are its keys, k and v are one
    tensor). A page's memory goes back to the engine the moment the store
    drops its last reference to it, and a later put may overwrite it at
    once. PyTorch keeps the source of a non-blocking copy alive only for
    memory of its own pinned allocator, which these pages are not from: a
    store that copies a page asynchronously (k.to("cuda", non_blocking=True))
    must keep the page until that copy is done, for instance by recording an
    event after its copies and dropping the pages once event.query() is true
    (see the README). owners, (request_id, page_index) tuples naming the requests
    that filled each page, page_index indexing keys and pages. put blocks the
    engine thread, and with it every request of the engine, until it returns:
    hand slow work to another thread. Its return value is ignored; an
    exception reaches sys.unraisablehook with "vantorel page store put", and
    the pages count as stored.

    A store may hold its engine: the garbage collector frees the two
    together. An engine let go on another thread (a daemon's, say) as the
    interpreter exits is destroyed before the interpreter finalises, which
    waits for it; one let go there once that wait has begun is stopped and
    left to the process. Once the interpreter finalises, no engine calls its
    store: a page filled then is dropped, not put, and a fetch then misses.
    An engine still alive then is destroyed by the exiting thread if the
    interpreter frees it (a module's global, say), and left to the process
    if not (one that only a daemon thread holds). A child of os.fork()
    builds engines of its own; an engine it inherited refuses submit there,
    and a Request it inherited take and cancel. With the cuda backend a
    child whose parent initialised CUDA, by PyTorch or any other means,
    cannot build one: use the "spawn" start method."""

    def __init__(
        self,
        store: Any,
        model: ModelConfig | Gemma4Config,
        weights: dict[str, torch.Tensor],
        *,
        model_name: str,
        page_size: int,
        kv_dtype: torch.dtype,
        kv_cache_gib: float = 4.0,
        store_gib: float,
        device: torch.device | str | int,
        stop_ids: list[int],
        prefill_tokens_per_step: int,
    ) -> None:
        """Builds the model from its configuration and weights (shared, not
        copied; in kv_dtype and on the device) and starts the engine thread.

        model_name is hashed into every page digest, with the page size, the
        KV dtype and the KV layers' shapes: engines share pages through a store
        only when all of these agree, so give every set of weights a name of
        its own. kv_cache_gib is the device memory of the KV cache, taken at
        once; store_gib the pinned host memory that pages go to the store in
        (beyond it, ordinary memory). stop_ids end a request when sampled.
        prefill_tokens_per_step bounds the prompt tokens forwarded in one step,
        over all requests; decoding requests forward one token each besides.

        What the engine cannot run is refused here, before anything is built,
        with a message naming it: a ValueError for a configuration that
        contradicts itself, a weight whose shape, dtype or device is not what
        the configuration, kv_dtype and device say, a missing weight or one the
        model would not read (see ModelConfig and Gemma4Config), a stop id
        outside [0, vocab_size), a kv_dtype or a KV layer the attention
        kernels do not take (see below), a memory size past 2^64 bytes, or a
        kv_cache_gib of more lines than a KV layer numbers (2^32 - 2 lines, of
        the model's smallest line size); a TypeError for a store without
        callable fetch and put.

        The KV layers that the attention kernels take: page size 16 or 32 in
        every KV dtype; in float32, any even head dimension from 2 to 512 and
        any whole number of query heads per KV head; in float16 and bfloat16 (the
        tensor-core kernels), head dimension 64, 128, 256 or 512, at most 16
        query heads per KV head, and a device whose shared memory per block
        (opt-in) holds the kernels' tiles, up to 85504 bytes at page size 32
        and head dimension 512. kv_dtype is one of these three: any other
        raises ValueError naming kv_dtype before any weight is looked at.

        device is what torch.device takes: a torch.device, a str such as
        "cpu", "cuda" or "cuda:1", or an int, the index of a CUDA device. The
        host backend's engine runs on the CPU, the cuda backend's on a CUDA
        device."""
    def submit(
        self,
        initial_state: State,
        tokens: list[int],
        *,
        sampling: SamplingParams = ...,
        max_tokens: int | None = None,
        eviction: EvictionPolicy = ...,
        request_id: int = 0,
    ) -> Request:
        """Starts a request: from initial_state (its tail is forwarded again),
        forwarding tokens, then generating until a stop id, max_tokens tokens
        (a stop id counts) or, without either, until it is cancelled or finds
        no free KV lines for its next cycle (OOM). request_id names the
        request among the owners of the pages it hands to the store. An
        invalid request raises ValueError and nothing is handed over: a tail
        of a page or more, nothing to forward, a token id outside the
        vocabulary, an eviction policy outside its ranges or one that evicts on
        a model without relevance layers, or a NaN temperature or top_p."""
    def page_digests(self, tokens: Sequence[int]) -> list[bytes]:
        """The chained digests of the full pages of a token list."""
    def page_keys(self, state: State) -> list[bytes]:
        """The store keys that admitting the state would fetch if nothing were resident:
        per KV layer in order, one per page of the State inside the layer's window."""
    def fileno(self) -> int:
        """A descriptor that is readable while results wait: clear_wake(), then take()."""
    def clear_wake(self) -> None:
        """Drains the descriptor; call it before taking the results it announced."""
    def exception(self) -> str | None:
        """What stopped the engine thread, if it stopped."""
