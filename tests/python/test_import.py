import torch
import vantorel_core


def test_module_loads_beside_torch():
    assert vantorel_core.__name__ == "vantorel_core"
    assert torch.zeros(1).device.type == "cpu"
