"""Tiny random models of every family in Hugging Face transformers, the
outside oracle, with the configuration records and weights the engine takes
for the very same model."""

import torch
import transformers

import vantorel_core as vc

VOCAB = 128


def randomize(model, seed):
    """Weights of unit scale, so greedy tokens are rarely near a tie: matrices
    with entries of variance 1 / fan-in (a quarter of it for the embeddings,
    so that a tied head does not just repeat the last token), and every other
    parameter its own initial value with a little noise."""
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if p.dim() >= 2:
                scale = 0.5 if "embed_tokens" in name else 1.0
                p.copy_(scale * torch.randn(p.shape, generator=g) / p.shape[-1] ** 0.5)
            else:
                p.add_(0.1 * torch.randn(p.shape, generator=g))
        for name, b in model.named_buffers():
            if name.endswith("layer_scalar"):
                b.copy_(0.5 + torch.rand(b.shape, generator=g))
    return model.eval()


class Family:
    """One tiny model: transformers' module, and the engine's configuration
    record and weight dictionary for the same weights."""

    def __init__(self, hf, config):
        self.hf, self.config = hf, config
        self.vocab = VOCAB

    def weights(self, dtype, device):
        return {k: v.detach().to(dtype=dtype, device=device).clone() for k, v in self.hf.state_dict().items()}


def rope_of(theta, scaling=None, partial=1.0):
    llama3 = None
    if scaling is not None:
        llama3 = vc.Llama3RopeScaling(factor=scaling["factor"], low_freq_factor=scaling["low_freq_factor"],
                                      high_freq_factor=scaling["high_freq_factor"],
                                      original_max_position_embeddings=scaling["original_max_position_embeddings"])
    return vc.RopeParameters(theta=theta, partial_rotary_factor=partial, llama3_scaling=llama3)


LLAMA3_SCALING = dict(factor=8.0, low_freq_factor=1.0, high_freq_factor=4.0, original_max_position_embeddings=64)


def dense(architecture, seed, *, head_dim=32, tied=False, llama3=False):
    """Llama, Qwen2 or Qwen3: two layers, grouped-query attention."""
    hidden, heads, kv_heads, layers, intermediate = 64, 4, 2, 2, 128
    rope = {"rope_type": "default", "rope_theta": 10000.0}
    if llama3:
        rope = {"rope_type": "llama3", "rope_theta": 10000.0, **LLAMA3_SCALING}
    common = dict(vocab_size=VOCAB, hidden_size=hidden, intermediate_size=intermediate, num_hidden_layers=layers,
                  num_attention_heads=heads, num_key_value_heads=kv_heads, head_dim=head_dim, rms_norm_eps=1e-5,
                  rope_parameters=rope, tie_word_embeddings=tied, max_position_embeddings=4096)
    make = {
        "llama": (transformers.LlamaConfig, transformers.LlamaForCausalLM),
        "qwen2": (transformers.Qwen2Config, transformers.Qwen2ForCausalLM),
        "qwen3": (transformers.Qwen3Config, transformers.Qwen3ForCausalLM),
    }[architecture]
    torch.manual_seed(seed)
    hf = randomize(make[1](make[0](**common)), seed)
    config = vc.ModelConfig(architecture=architecture, n_layers=layers, n_heads=heads, n_kv_heads=kv_heads,
                            head_dim=head_dim, hidden=hidden, intermediate=intermediate, vocab_size=VOCAB,
                            rope=rope_of(10000.0, LLAMA3_SCALING if llama3 else None), rms_eps=1e-5,
                            relevance_layers=[])
    return Family(hf, config)


def gemma4(seed, *, head_dim=32, global_head_dim=64, shared=0, per_layer=0, k_eq_v=False, softcap=None,
           partial=1.0, moe=False, window=8, tied=True):
    """Gemma 4, text only: sliding and full layers with a window of `window` tokens,
    optionally KV-shared layers, per-layer inputs, K=V full layers, soft-capped
    logits, a mixture of experts (4 experts, 2 per token) and a head of its own."""
    # transformers gives full layers their own KV head count only with K=V.
    hidden, heads, kv_heads, global_kv_heads = 64, 4, 2, 1 if k_eq_v else 2
    layer_types = ["sliding_attention", "full_attention", "sliding_attention", "sliding_attention", "full_attention"]
    sliding = {"rope_type": "default", "rope_theta": 10000.0}
    full = {"rope_type": "proportional", "partial_rotary_factor": partial, "rope_theta": 1e6}
    text = transformers.Gemma4TextConfig(
        vocab_size=VOCAB, vocab_size_per_layer_input=VOCAB, hidden_size=hidden, intermediate_size=128,
        num_hidden_layers=len(layer_types), num_attention_heads=heads, num_key_value_heads=kv_heads,
        head_dim=head_dim, global_head_dim=global_head_dim, num_global_key_value_heads=global_kv_heads,
        attention_k_eq_v=k_eq_v, layer_types=layer_types, sliding_window=window,
        rope_parameters={"sliding_attention": sliding, "full_attention": full}, final_logit_softcapping=softcap,
        num_kv_shared_layers=shared, hidden_size_per_layer_input=per_layer, enable_moe_block=moe,
        num_experts=4 if moe else None, top_k_experts=2 if moe else None, moe_intermediate_size=16 if moe else None,
        rms_norm_eps=1e-6, max_position_embeddings=4096, tie_word_embeddings=tied)
    torch.manual_seed(seed)
    hf = transformers.Gemma4ForConditionalGeneration(
        transformers.Gemma4Config(text_config=text, vision_config=None, audio_config=None,
                                  tie_word_embeddings=tied))
    config = vc.Gemma4Config(
        vocab_size=VOCAB, hidden_size=hidden, n_heads=heads, n_kv_heads=kv_heads, head_dim=head_dim,
        global_n_kv_heads=global_kv_heads, global_head_dim=global_head_dim, attention_k_eq_v=k_eq_v,
        layer_types=layer_types, sliding_window=window, sliding_rope=rope_of(10000.0),
        full_rope=rope_of(1e6, partial=partial), rms_norm_eps=1e-6, final_logit_softcapping=softcap,
        num_kv_shared_layers=shared, hidden_size_per_layer_input=per_layer, enable_moe_block=moe,
        top_k_experts=2 if moe else 0, relevance_layers=[])
    randomize(hf, seed)
    # Gemma 4 attends at scale 1 over normalised queries and keys: norm
    # weights of 1/2 keep the scores of unit scale, so that random attention
    # is not so sharp that bfloat16 rounding flips it.
    with torch.no_grad():
        for name, p in hf.named_parameters():
            if name.endswith(("q_norm.weight", "k_norm.weight")):
                p.mul_(0.5)
    return Family(hf, config)


@torch.no_grad()
def hf_greedy(hf, tokens, steps):
    """transformers' greedy continuation by full forward passes (no cache, no
    generate(), which would mask Gemma 4's prompt tokens equal to its pad id),
    with the top-1 to top-2 margin of each step."""
    seq, out, margins = list(tokens), [], []
    for _ in range(steps):
        top = torch.topk(hf(torch.tensor([seq])).logits[0, -1].to(torch.float64), 2)
        out.append(int(top.indices[0]))
        margins.append(float(top.values[0] - top.values[1]))
        seq.append(out[-1])
    return out, margins
