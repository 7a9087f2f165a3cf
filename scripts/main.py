"""The main job: load the module (the Python engine comes with later work)."""
import torch
import vantorel_core

print(f"vantorel_core loaded from {vantorel_core.__file__} (torch {torch.__version__})")
