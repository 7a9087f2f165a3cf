"""The model configuration classes: keyword-only constructors, what they store,
and the few read-only properties they offer."""

import pytest

import vantorel_core as vc
from vantorel_test_hooks import gemma4_config_fields, model_config_fields, vocab_size

SCALING = dict(factor=8.0, low_freq_factor=1.0, high_freq_factor=4.0, original_max_position_embeddings=8192.0)


def rope(**overrides):
    return vc.RopeParameters(**({"theta": 500000.0} | overrides))


# Distinct values everywhere, so that two swapped fields show.
MODEL = dict(
    architecture="llama",
    n_layers=2,
    n_heads=8,
    n_kv_heads=4,
    head_dim=32,
    hidden=256,
    intermediate=704,
    vocab_size=1000,
    rope=None,  # filled per test
    rms_eps=1e-5,
    relevance_layers=[1, 0],
)

GEMMA4 = dict(
    vocab_size=262144,
    hidden_size=640,
    n_heads=4,
    n_kv_heads=2,
    head_dim=256,
    global_n_kv_heads=1,
    global_head_dim=512,
    attention_k_eq_v=True,
    layer_types=["sliding_attention", "sliding_attention", "full_attention"],
    sliding_window=512,
    sliding_rope=None,
    full_rope=None,
    rms_norm_eps=1e-6,
    final_logit_softcapping=30.0,
    num_kv_shared_layers=1,
    hidden_size_per_layer_input=128,
    enable_moe_block=False,
    top_k_experts=3,
    relevance_layers=[2],
)


def model_args(**overrides):
    return MODEL | {"rope": rope(llama3_scaling=vc.Llama3RopeScaling(**SCALING))} | overrides


def gemma4_args(**overrides):
    return (
        GEMMA4
        | {"sliding_rope": rope(theta=10000.0), "full_rope": rope(theta=1e6, partial_rotary_factor=0.25)}
        | overrides
    )


class TestRope:
    def test_defaults(self):
        r = vc.RopeParameters(theta=10000.0)
        assert (r.theta, r.partial_rotary_factor, r.llama3_scaling) == (10000.0, 1.0, None)

    def test_scaling_is_held(self):
        s = vc.Llama3RopeScaling(**SCALING)
        assert (s.factor, s.low_freq_factor, s.high_freq_factor, s.original_max_position_embeddings) == tuple(
            SCALING.values()
        )
        r = vc.RopeParameters(theta=2.0, partial_rotary_factor=0.5, llama3_scaling=s)
        assert (r.theta, r.partial_rotary_factor) == (2.0, 0.5)
        assert r.llama3_scaling.factor == 8.0
        assert r.llama3_scaling.original_max_position_embeddings == 8192.0

    @pytest.mark.parametrize(
        "call",
        [
            lambda: vc.RopeParameters(),
            lambda: vc.RopeParameters(10000.0),
            lambda: vc.RopeParameters(theta="big"),
            lambda: vc.Llama3RopeScaling(**(SCALING | {"factor": None})),
            lambda: vc.Llama3RopeScaling(*SCALING.values()),
            lambda: vc.Llama3RopeScaling(factor=8.0, low_freq_factor=1.0, high_freq_factor=4.0),
        ],
    )
    def test_bad_arguments_are_type_errors(self, call):
        with pytest.raises(TypeError):
            call()

    @pytest.mark.parametrize("attr", ["theta", "partial_rotary_factor", "llama3_scaling"])
    def test_properties_are_read_only(self, attr):
        with pytest.raises(AttributeError):
            setattr(vc.RopeParameters(theta=1.0), attr, None)
        with pytest.raises(AttributeError):
            vc.Llama3RopeScaling(**SCALING).factor = 2.0


class TestModelConfig:
    def test_stores_every_field_in_place(self):
        args = model_args()
        fields = model_config_fields(vc.ModelConfig(**args))
        assert fields == MODEL | {"rope": (500000.0, 1.0, tuple(SCALING.values()))}

    def test_rope_is_copied_in_and_read_only(self):
        r = rope(partial_rotary_factor=0.5)
        c = vc.ModelConfig(**model_args(rope=r))
        assert (c.rope.theta, c.rope.partial_rotary_factor, c.rope.llama3_scaling) == (500000.0, 0.5, None)
        with pytest.raises(AttributeError):
            c.rope = rope()

    def test_offers_only_rope(self):
        c = vc.ModelConfig(**model_args())
        assert [a for a in dir(c) if not a.startswith("_")] == ["rope"]
        with pytest.raises(AttributeError):
            c.vocab_size

    def test_relevance_list_is_copied_in(self):
        layers = [0, 1]
        c = vc.ModelConfig(**model_args(relevance_layers=layers))
        layers.append(5)
        assert model_config_fields(c)["relevance_layers"] == [0, 1]

    def test_vocab_size(self):
        assert vocab_size(vc.ModelConfig(**model_args(vocab_size=32000))) == 32000

    def test_architecture_is_not_checked_here(self):
        assert model_config_fields(vc.ModelConfig(**model_args(architecture="Llama")))["architecture"] == "Llama"

    @pytest.mark.parametrize("missing", list(MODEL))
    def test_every_keyword_is_required(self, missing):
        args = model_args()
        del args[missing]
        with pytest.raises(TypeError):
            vc.ModelConfig(**args)

    def test_positional_arguments_are_refused(self):
        with pytest.raises(TypeError):
            vc.ModelConfig(*model_args().values())


class TestGemma4Config:
    def test_stores_every_field_in_place(self):
        fields = gemma4_config_fields(vc.Gemma4Config(**gemma4_args()))
        assert fields == GEMMA4 | {
            "layer_types": [0, 0, 1],
            "sliding_rope": (10000.0, 1.0, None),
            "full_rope": (1e6, 0.25, None),
        }

    def test_no_softcapping(self):
        assert gemma4_config_fields(vc.Gemma4Config(**gemma4_args(final_logit_softcapping=None)))[
            "final_logit_softcapping"
        ] is None

    def test_properties(self):
        c = vc.Gemma4Config(**gemma4_args())
        assert c.layer_types == GEMMA4["layer_types"]
        assert (c.global_n_kv_heads, c.hidden_size_per_layer_input) == (1, 128)
        assert c.relevance_layers == [2]
        assert (c.sliding_rope.theta, c.full_rope.theta, c.full_rope.partial_rotary_factor) == (10000.0, 1e6, 0.25)

    def test_offers_only_its_properties(self):
        c = vc.Gemma4Config(**gemma4_args())
        assert {a for a in dir(c) if not a.startswith("_")} == {
            "layer_types",
            "global_n_kv_heads",
            "hidden_size_per_layer_input",
            "sliding_rope",
            "full_rope",
            "relevance_layers",
        }
        with pytest.raises(AttributeError):
            c.vocab_size
        for attr in ("layer_types", "global_n_kv_heads", "relevance_layers", "full_rope"):
            with pytest.raises(AttributeError):
                setattr(c, attr, getattr(c, attr))

    def test_properties_are_copies(self):
        c = vc.Gemma4Config(**gemma4_args())
        c.layer_types.append("full_attention")
        c.layer_types[0] = "full_attention"
        c.relevance_layers.append(0)
        assert c.layer_types == GEMMA4["layer_types"]
        assert c.relevance_layers == [2]
        assert c.sliding_rope is not c.sliding_rope

    def test_arguments_are_copied_in(self):
        types = ["full_attention"]
        layers = [0]
        c = vc.Gemma4Config(**gemma4_args(layer_types=types, relevance_layers=layers))
        types.append("sliding_attention")
        layers.append(1)
        assert (c.layer_types, c.relevance_layers) == (["full_attention"], [0])

    def test_vocab_size(self):
        assert vocab_size(vc.Gemma4Config(**gemma4_args(vocab_size=99))) == 99

    @pytest.mark.parametrize(
        "names, bad",
        [
            (["global"], "global"),
            (["sliding_attention", "Full_attention"], "Full_attention"),
            (["sliding_attention", "", "nope"], ""),  # the first unknown name is the one named
            (["full_attention "], "full_attention "),
        ],
    )
    def test_unknown_layer_type_is_a_value_error(self, names, bad):
        with pytest.raises(ValueError) as raised:
            vc.Gemma4Config(**gemma4_args(layer_types=names))
        assert str(raised.value) == "unknown Gemma 4 layer type " + bad

    def test_no_layers(self):
        assert vc.Gemma4Config(**gemma4_args(layer_types=[])).layer_types == []

    @pytest.mark.parametrize("missing", list(GEMMA4))
    def test_every_keyword_is_required(self, missing):
        args = gemma4_args()
        del args[missing]
        with pytest.raises(TypeError):
            vc.Gemma4Config(**args)

    @pytest.mark.parametrize(
        "override",
        [{"layer_types": "sliding_attention"}, {"n_heads": 4.0}, {"sliding_rope": 10000.0}, {"top_k_experts": None}],
    )
    def test_wrong_types_are_type_errors(self, override):
        with pytest.raises(TypeError):
            vc.Gemma4Config(**gemma4_args(**override))
