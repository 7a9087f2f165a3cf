"""The request-side records: constructors, defaults, properties, digest bytes."""

import pytest

import vantorel_core as vc

# word 0 = 1 and word 1 = 2, each little-endian
DIGEST_1_2 = bytes([1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0])
OTHER = bytes(range(16))


class TestState:
    def test_defaults_are_empty(self):
        s = vc.State()
        assert s.page_hashes == []
        assert s.tail == []

    def test_positional_and_keyword(self):
        s = vc.State([DIGEST_1_2], [1, 2])
        assert s.page_hashes == [DIGEST_1_2]
        assert s.tail == [1, 2]
        s = vc.State(tail=[7], page_hashes=[OTHER, DIGEST_1_2])
        assert s.page_hashes == [OTHER, DIGEST_1_2]
        assert s.tail == [7]

    def test_digest_bytes_are_two_little_endian_words(self):
        from vantorel_test_hooks import digest_from_words, digest_words

        assert digest_from_words(1, 2) == DIGEST_1_2
        assert digest_words(DIGEST_1_2) == [1, 2]
        assert digest_words(OTHER) == [0x0706050403020100, 0x0F0E0D0C0B0A0908]
        assert digest_from_words(2**64 - 1, 0) == b"\xff" * 8 + bytes(8)

    def test_digest_bytes_round_trip_in_order(self):
        hashes = [bytes([i] * 16) for i in range(5)] + [OTHER, DIGEST_1_2]
        assert vc.State(hashes).page_hashes == hashes

    @pytest.mark.parametrize("length", [0, 15, 17, 32])
    def test_wrong_digest_length_is_a_value_error(self, length):
        with pytest.raises(ValueError, match=rf"^a digest is 16 bytes, not {length}$"):
            vc.State([DIGEST_1_2, bytes(length)])

    def test_wrong_digest_length_in_the_setter_keeps_the_old_digests(self):
        s = vc.State([DIGEST_1_2])
        with pytest.raises(ValueError, match=r"^a digest is 16 bytes, not 17$"):
            s.page_hashes = [OTHER, bytes(17)]
        assert s.page_hashes == [DIGEST_1_2]

    def test_setters_replace(self):
        s = vc.State([DIGEST_1_2], [1, 2, 3])
        s.page_hashes = [OTHER]
        s.tail = [9]
        assert s.page_hashes == [OTHER]
        assert s.tail == [9]

    def test_list_properties_are_copies(self):
        s = vc.State([DIGEST_1_2], [1, 2])
        s.page_hashes.append(OTHER)
        s.tail.append(3)
        s.tail[0] = 100
        assert s.page_hashes == [DIGEST_1_2]
        assert s.tail == [1, 2]
        tail = [5, 6]
        s.tail = tail
        tail.append(7)
        assert s.tail == [5, 6]

    @pytest.mark.parametrize(
        "args",
        [
            ([DIGEST_1_2.hex()],),  # str, not bytes
            ([DIGEST_1_2], ["1"]),
        ],
    )
    def test_wrong_types_are_type_errors(self, args):
        with pytest.raises(TypeError):
            vc.State(*args)

    def test_a_token_past_64_bits_is_a_value_error(self):
        with pytest.raises(ValueError):
            vc.State([DIGEST_1_2], [2**63])  # tail is signed 64-bit

    def test_negative_tokens_are_kept(self):
        assert vc.State(tail=[-1, -(2**63)]).tail == [-1, -(2**63)]


def test_cycle_end_has_no_constructor():
    with pytest.raises(TypeError):
        vc.CycleEnd()
    assert {"reached", "token_count"} <= set(dir(vc.CycleEnd))
    assert vc.CycleEnd.reached.fset is None
    assert vc.CycleEnd.token_count.fset is None


def test_request_error_is_a_native_enum():
    import enum

    assert issubclass(vc.RequestError, enum.Enum)
    assert [(e.name, e.value) for e in vc.RequestError] == [
        ("MISS", 0),
        ("OOM", 1),
        ("CANCELLED", 2),
        ("LOOP_EXITED", 3),
    ]
    assert vc.RequestError.OOM.value == 1
    assert vc.RequestError(3) is vc.RequestError.LOOP_EXITED
    assert not vc.RequestError.__doc__


class TestSamplingParams:
    def test_defaults(self):
        p = vc.SamplingParams()
        assert (p.temperature, p.top_p, p.top_k, p.seed) == (0.0, 1.0, 0, None)

    def test_keywords_and_writes(self):
        p = vc.SamplingParams(temperature=0.7, top_p=0.9, top_k=40, seed=2**64 - 1)
        assert (p.temperature, p.top_p, p.top_k, p.seed) == (0.7, 0.9, 40, 2**64 - 1)
        p.temperature, p.top_p, p.top_k, p.seed = 1.5, 0.5, 3, None
        assert (p.temperature, p.top_p, p.top_k, p.seed) == (1.5, 0.5, 3, None)
        p.seed = 5
        assert p.seed == 5

    def test_values_are_not_validated(self):
        p = vc.SamplingParams(temperature=-1.0, top_p=7.0)
        assert (p.temperature, p.top_p) == (-1.0, 7.0)

    @pytest.mark.parametrize(
        "call",
        [
            lambda: vc.SamplingParams(0.5),
            lambda: vc.SamplingParams(temperature="hot"),
            lambda: vc.SamplingParams(temp=1.0),
        ],
    )
    def test_bad_arguments_are_type_errors(self, call):
        with pytest.raises(TypeError):
            call()

    @pytest.mark.parametrize(
        "call",
        [
            lambda: vc.SamplingParams(top_k=-1),
            lambda: vc.SamplingParams(seed=-1),
            lambda: vc.SamplingParams(seed=2**64),
        ],
    )
    def test_values_out_of_range_are_value_errors(self, call):
        with pytest.raises(ValueError):
            call()

    def test_negative_write_is_a_value_error(self):
        p = vc.SamplingParams(top_k=4)
        with pytest.raises(ValueError):
            p.top_k = -1
        assert p.top_k == 4


class TestEvictionPolicy:
    def test_defaults(self):
        e = vc.EvictionPolicy()
        assert (e.n_sink, e.n_working, e.cycle_tokens, e.max_pages, e.evict_tau) == (64, 512, 512, None, 0.0)
        assert e.attention_mass_decay == 0.001953125 == 1 / 512

    def test_keywords_and_writes(self):
        e = vc.EvictionPolicy(
            n_sink=1, n_working=2, cycle_tokens=3, max_pages=4, evict_tau=0.5, attention_mass_decay=0.25
        )
        assert (e.n_sink, e.n_working, e.cycle_tokens, e.max_pages, e.evict_tau, e.attention_mass_decay) == (
            1,
            2,
            3,
            4,
            0.5,
            0.25,
        )
        e.max_pages = None
        e.n_working = 0  # checked by the engine at submit, not here
        e.attention_mass_decay = 2.0
        assert (e.max_pages, e.n_working, e.attention_mass_decay) == (None, 0, 2.0)

    @pytest.mark.parametrize(
        "call",
        [
            lambda: vc.EvictionPolicy(64),
            lambda: vc.EvictionPolicy(cycle_tokens=1.5),
        ],
    )
    def test_bad_arguments_are_type_errors(self, call):
        with pytest.raises(TypeError):
            call()

    @pytest.mark.parametrize(
        "call", [lambda: vc.EvictionPolicy(n_sink=-1), lambda: vc.EvictionPolicy(max_pages=-2)]
    )
    def test_negative_counts_are_value_errors(self, call):
        with pytest.raises(ValueError):
            call()


def test_records_are_independent_values():
    a, b = vc.SamplingParams(), vc.SamplingParams()
    a.top_k = 9
    assert b.top_k == 0
    e, f = vc.EvictionPolicy(), vc.EvictionPolicy()
    e.max_pages = 3
    assert f.max_pages is None
