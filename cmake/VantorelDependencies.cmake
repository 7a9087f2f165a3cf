# Python (the venv's interpreter), libtorch from the installed torch wheel,
# pybind11, OpenSSL, Boost.Context and GoogleTest.
find_package(Python 3.13 EXACT REQUIRED COMPONENTS Interpreter Development.Module)

execute_process(
  COMMAND "${Python_EXECUTABLE}" -c "import torch, os; print(torch.utils.cmake_prefix_path); print(os.path.dirname(torch.__file__))"
  OUTPUT_VARIABLE _vantorel_torch_paths OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _vantorel_torch_status)
if(NOT _vantorel_torch_status EQUAL 0)
  message(FATAL_ERROR "torch is not importable by ${Python_EXECUTABLE}")
endif()
string(REPLACE "\n" ";" _vantorel_torch_paths "${_vantorel_torch_paths}")
list(GET _vantorel_torch_paths 0 VANTOREL_TORCH_CMAKE_PREFIX)
list(GET _vantorel_torch_paths 1 VANTOREL_TORCH_DIR)
list(APPEND CMAKE_PREFIX_PATH "${VANTOREL_TORCH_CMAKE_PREFIX}")

# The one copy of {fmt}: the headers that ship with torch, used header-only.
add_library(vantorel_fmt INTERFACE)
target_include_directories(vantorel_fmt SYSTEM INTERFACE "${VANTOREL_TORCH_DIR}/include")
target_compile_definitions(vantorel_fmt INTERFACE FMT_HEADER_ONLY=1)

# The compute capabilities the kernels are compiled for. The device layer
# knows them too: the engine refuses a GPU outside them, and the host
# backend's virtual device applies CUDA's rule over them.
set(VANTOREL_CUDA_ARCH_LIST "8.0;8.6;8.9;9.0;10.0;12.0+PTX" CACHE STRING
  "Compute capabilities of the kernel images, as TORCH_CUDA_ARCH_LIST writes them")
if(VANTOREL_TORCH OR VANTOREL_BACKEND STREQUAL "cuda")
  # Name the targets, or TorchConfig probes for a GPU (there is none here).
  # TorchConfig turns CMAKE_CUDA_ARCHITECTURES off and adds nvcc's -gencode
  # flags from this list instead: machine code for each, PTX for 12.0.
  set(TORCH_CUDA_ARCH_LIST "${VANTOREL_CUDA_ARCH_LIST}")
  find_package(Torch REQUIRED)
  # libtorch_cuda needs the wheel's NCCL; without this the linker takes the
  # toolkit's older libnccl from TorchConfig's rpath and misses symbols.
  if(EXISTS "${VANTOREL_TORCH_DIR}/../nvidia/nccl/lib")
    add_link_options("LINKER:-rpath-link,${VANTOREL_TORCH_DIR}/../nvidia/nccl/lib")
  endif()
endif()
if(VANTOREL_TORCH)
  # PyTorch's Python bindings (the tensor, dtype and device casters) live in
  # libtorch_python, which TorchConfig does not export.
  find_library(VANTOREL_TORCH_PYTHON_LIBRARY torch_python PATHS "${VANTOREL_TORCH_DIR}/lib" NO_DEFAULT_PATH REQUIRED)
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -c "import pybind11; print(pybind11.get_cmake_dir())"
    OUTPUT_VARIABLE _vantorel_pybind11_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
  find_package(pybind11 3 CONFIG REQUIRED HINTS "${_vantorel_pybind11_dir}")
endif()

find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
find_package(Boost 1.74 REQUIRED COMPONENTS context)
find_package(Threads REQUIRED)
if(VANTOREL_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VANTOREL_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
