"""Inference engine for decoder-only transformer language models."""

import enum
from typing import Any, Sequence

import torch

backend: str
"""The device backend the module was built with: "cuda", or "host" (CPU tensors
stand in for the device and the kernels run in an emulator)."""

class State:
    """Where a request stands: the digests of its full pages and the tokens after them."""

    def __init__(self, page_hashes: list[bytes] = [], tail: list[int] = []) -> None: ...
    @property
    def page_hashes(self) -> list[bytes]:
        """One 16-byte digest per full page, in view order (a new list)."""
    @page_hashes.setter
    def page_hashes(self, value: list[bytes]) -> None: ...
    @property
    def tail(self) -> list[int]:
        """The tokens after the last full page (a new list)."""
    @tail.setter
    def tail(self, value: list[int]) -> None: ...

class CycleEnd:
    """The state a request reached at the end of one cycle; made only by the engine."""

    @property
    def reached(self) -> State: ...
    @property
    def token_count(self) -> int:
        """Tokens forwarded for the request since it was submitted, its re-forwarded tail included."""

class RequestError(enum.Enum):
    MISS = 0
    OOM = 1
    CANCELLED = 2
    LOOP_EXITED = 3

class SamplingParams:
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
    """None: the engine draws one when it admits the request."""

class EvictionPolicy:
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
    n_working: int
    cycle_tokens: int
    max_pages: int | None
    evict_tau: float
    attention_mass_decay: float

class ModelConfig:
    """A Llama, Qwen2 or Qwen3 model."""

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
    """A Gemma 4 model."""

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
    """A submitted request; made only by Engine.submit. Dropping it cancels the request."""

    def take(self) -> tuple[list[int], list[CycleEnd], State | RequestError | None]:
        """The tokens and cycle ends since the previous take, and the outcome: None until
        the request ended, then once its final State or RequestError, then None again."""
    def cancel(self) -> None: ...

class Engine:
    """One model on one device, with its engine thread.

    The store is any object with fetch(keys), which returns an object with
    add_done_callback(fn) whose result() gives, per key, None or a (keys, values)
    tensor pair; and put(keys, pages, owners)."""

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
        device: torch.device,
        stop_ids: list[int],
        prefill_tokens_per_step: int,
    ) -> None: ...
    def submit(
        self,
        initial_state: State,
        tokens: list[int],
        *,
        sampling: SamplingParams = ...,
        max_tokens: int | None = None,
        eviction: EvictionPolicy = ...,
        request_id: int = 0,
    ) -> Request: ...
    def page_digests(self, tokens: Sequence[int]) -> list[bytes]:
        """The chained digests of the full pages of a token list."""
    def page_keys(self, state: State) -> list[bytes]:
        """The store keys that admitting the state would fetch if nothing were resident."""
    def fileno(self) -> int:
        """A descriptor that is readable while results wait: clear_wake(), then take()."""
    def clear_wake(self) -> None: ...
    def exception(self) -> str | None:
        """What stopped the engine thread, if it stopped."""
