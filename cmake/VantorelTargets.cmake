# Shared compile settings and the helpers that the source folders use.

# Settings of every target of ours: warnings, no fast-math, no contraction on
# the host (kernels whose rounding is pinned must round every product), and
# line info in device code for compute-sanitizer and the profilers (it
# changes no generated code).
add_library(vantorel_options INTERFACE)
target_compile_options(vantorel_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers -ffp-contract=off -fno-fast-math>
  $<$<COMPILE_LANGUAGE:CUDA>:--expt-relaxed-constexpr -Xcompiler=-ffp-contract=off -lineinfo>)
target_compile_definitions(vantorel_options INTERFACE
  $<$<STREQUAL:${VANTOREL_BACKEND},cuda>:VANTOREL_BACKEND_CUDA=1>
  $<$<STREQUAL:${VANTOREL_BACKEND},host>:VANTOREL_BACKEND_HOST=1>)
if(VANTOREL_SANITIZE)
  target_compile_options(vantorel_options INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-fsanitize=${VANTOREL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all>)
  target_link_options(vantorel_options INTERFACE -fsanitize=${VANTOREL_SANITIZE})
  if(VANTOREL_SANITIZE MATCHES "address")
    target_compile_definitions(vantorel_options INTERFACE VANTOREL_ASAN=1)
  endif()
  if(VANTOREL_SANITIZE MATCHES "thread")
    target_compile_definitions(vantorel_options INTERFACE VANTOREL_TSAN=1)
  endif()
endif()

# ATen's headers, precompiled once per owner target (the core library, the
# Python module's library) and reused by the targets over it: parsing them and
# their debug info is most of a translation unit's compile time. C++ only.
function(vantorel_torch_pch target)
  if(VANTOREL_TORCH_PCH)
    target_precompile_headers(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:<ATen/ATen.h$<ANGLE-R>>)
  endif()
endfunction()
function(vantorel_reuse_torch_pch target owner)
  if(VANTOREL_TORCH_PCH)
    # They were made for -fPIC, which an executable may use as well as -fPIE.
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${target} PRIVATE -fPIC)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endif()
endfunction()

# Kernel sources (.cu) are CUDA on the cuda backend and plain C++ over the
# SIMT emulator on the host backend: the same file either way.
function(vantorel_kernel_sources)
  if(VANTOREL_BACKEND STREQUAL "host")
    set_source_files_properties(${ARGN} PROPERTIES LANGUAGE CXX COMPILE_OPTIONS "-xc++")
  endif()
endfunction()

# A unity build: the sources of a test executable are compiled a few at a time
# in one translation unit, so the headers and templates they share (GoogleTest,
# the core's, torch's beyond the precompiled ones) are parsed, instantiated and
# given debug info once per batch rather than once per file. Small batches keep
# several of them to compile at once on two cores. -DVANTOREL_UNITY_BUILD=OFF
# compiles every file on its own. Sources added to the target later (the test
# support files) join the batches too.
set(VANTOREL_UNITY_BATCH_SIZE 4 CACHE STRING "Sources per translation unit in the unity builds of the tests")
function(vantorel_unity_build target)
  if(VANTOREL_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VANTOREL_UNITY_BATCH_SIZE})
    # Included into the batch, a source counts as a header, where a test class
    # over a fixture in an anonymous namespace draws this warning.
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endfunction()

# vantorel_test(AREA LIBS lib... [TORCH]): one GoogleTest executable per test
# folder, from every .cpp and .cu in it, registered with CTest under the
# folder's label. TORCH tests are skipped when libtorch is not built; on the
# cuda backend only the kernels are compiled (nothing here can run them).
function(vantorel_test area)
  cmake_parse_arguments(T "TORCH" "" "LIBS" ${ARGN})
  if(T_TORCH AND NOT VANTOREL_TORCH)
    return()
  endif()
  file(GLOB _cpp CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB _cu CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cu)
  if(VANTOREL_BACKEND STREQUAL "cuda")
    if(_cu)
      add_library(test_${area}_kernels OBJECT ${_cu})
      target_link_libraries(test_${area}_kernels PRIVATE ${T_LIBS} vantorel_options)
      target_include_directories(test_${area}_kernels PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests/support)
    endif()
    return()
  endif()
  vantorel_kernel_sources(${_cu})
  add_executable(test_${area} ${_cpp} ${_cu})
  vantorel_unity_build(test_${area})
  target_link_libraries(test_${area} PRIVATE ${T_LIBS} vantorel_options GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(test_${area} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests/support)
  if(T_TORCH)
    vantorel_reuse_torch_pch(test_${area} vantorel_core)
  endif()
  add_test(NAME ${area} COMMAND test_${area})
  set_tests_properties(${area} PROPERTIES LABELS ${area} TIMEOUT 1200)
endfunction()
