"""Layers spread over several devices as llama.cpp spreads them (``plan/split.py``).

The expected counts are worked out by hand from llama.cpp's rule: the proportions are
summed into cut points, and slot i of n (the blocks, then the output when every block
is offloaded) goes to the first device whose cut point lies above i / n.
"""

import pytest

from zorv_builder.plan.split import split_layers

GIB = 2**30


def gpus(*free_gib, buffers_gib=0.5):
    return [{"name": f"GPU{i}", "free_bytes": int(f * GIB), "buffers_bytes": int(buffers_gib * GIB)}
            for i, f in enumerate(free_gib)]


@pytest.mark.parametrize("free, blocks, layers, output", [
    # Two equal cards, 32 blocks + output = 33 slots: i / 33 < 0.5 for i <= 16.
    ((24, 24), 32, [17, 15], 1),
    # A 1:3 split cuts at 0.25 > 8/33, so block 8 is still on the first device.
    ((8, 24), 32, [9, 23], 1),
    # Three equal cards: 11/33 is the first cut itself, so block 11 goes on.
    ((24, 24, 24), 32, [11, 11, 10], 2),
    # A device with no free memory gets nothing, and no buffers are charged to it.
    ((24, 0, 24), 32, [17, 0, 15], 2),
])
def test_layers_follow_free_memory_as_llama_cpp_assigns_them(free, blocks, layers, output):
    got = split_layers(gpus(*free), [GIB // 8] * blocks, GIB // 4)
    assert got["layers"] == layers
    assert got["output_device"] == output
    assert got["fits"] and got["basis"] == "free_memory"
    held = [n * GIB // 8 + (GIB // 2 if n or d == output else 0) + (GIB // 4 if d == output else 0)
            for d, n in enumerate(layers)]
    assert got["per_device_bytes"] == held


def _replayed(split, blocks, **kw):
    """The layers llama.cpp gives when handed ``split`` as --tensor-split: the same rule
    with the proportions as free memory on devices roomy enough for anything."""
    roomy = [{"name": f"D{i}", "free_bytes": int(p * 1000 * GIB), "buffers_bytes": 0}
             for i, p in enumerate(split["tensor_split"])]
    return split_layers(roomy, [1] * blocks, 1, **kw)["layers"]


@pytest.mark.parametrize("devices, blocks, basis", [
    # Free memory says 3:1, but the small card's 4 GiB of buffers leave it room for few
    # layers: the split by the room left fits.
    ([(24, 0.5), (8, 4)], 40, "room"),
    # Split by the room left (3.5 : 8.1 GiB), the first card would get 8 of 24 slots where
    # 7 blocks fill it: the cards are filled in order instead.
    ([(4, 0.5), (9.6, 0.5)], 23, "filled"),
])
def test_a_free_memory_split_that_overflows_is_replaced_by_one_that_fits(devices, blocks, basis):
    devices = [{"name": f"GPU{i}", "free_bytes": int(f * GIB), "buffers_bytes": int(b * GIB)}
               for i, (f, b) in enumerate(devices)]
    sizes = [GIB // 2] * blocks
    got = split_layers(devices, sizes, GIB)
    assert got["fits"] and got["basis"] == basis, got
    assert all(need <= d["free_bytes"] for need, d in zip(got["per_device_bytes"], devices))
    assert sum(got["layers"]) == blocks and got["output_device"] == 1
    # What the server is handed makes llama.cpp cut at the same blocks.
    assert _replayed(got, blocks) == got["layers"]


def test_partial_offload_puts_the_last_blocks_on_the_devices_and_keeps_the_output_home():
    got = split_layers(gpus(8, 8), [GIB // 2] * 40, GIB, gpu_layers=24)
    assert got["layers"] == [12, 12] and got["output_device"] is None
    assert got["per_device_bytes"] == [6 * GIB + GIB // 2] * 2
    assert _replayed(got, 40, gpu_layers=24) == got["layers"]


def test_a_model_too_large_for_all_devices_does_not_fit_and_keeps_llama_cpps_split():
    got = split_layers(gpus(8, 8), [GIB // 2] * 40, GIB)
    assert not got["fits"] and got["basis"] == "free_memory"
    assert got["layers"] == [21, 19]


@pytest.mark.parametrize("output_on, charged", [("cpu", None), (0, 0)])
def test_the_output_can_be_placed_by_the_caller(output_on, charged):
    got = split_layers(gpus(24, 24), [GIB // 8] * 32, GIB, output_on=output_on)
    assert got["output_device"] == charged
    extra = [GIB if d == charged else 0 for d in range(2)]
    assert [b - x for b, x in zip(got["per_device_bytes"], extra)] == \
        [n * GIB // 8 + GIB // 2 for n in got["layers"]]


def test_blocks_of_different_sizes_are_charged_where_they_land():
    sizes = [GIB] * 4 + [2 * GIB] * 4
    got = split_layers(gpus(40, 40, buffers_gib=0), sizes, 0)
    # 9 slots: i / 9 < 0.5 for i <= 4, so the first device has blocks 0-4.
    assert got["layers"] == [5, 3]
    assert got["per_device_bytes"] == [6 * GIB, 6 * GIB]


def test_no_device_no_split():
    assert split_layers([], [GIB] * 4, 0) == {"layers": [], "tensor_split": [], "fits": False,
                                               "per_device_bytes": [], "output_device": None,
                                               "basis": "free_memory"}
