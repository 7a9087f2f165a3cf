# Shared settings of the scripts (sourced, not run).
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${VANTOREL_VENV:-$HOME/.cache/vantorel/venv}"
python="$venv/bin/python"
jobs="${VANTOREL_JOBS:-$(nproc)}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="$repo"
export CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
# pip's build of the module names the compiler as Python was built (gcc, g++):
# the plain builds name it alike, so ccache serves each from the other.
export CC="${CC:-gcc}" CXX="${CXX:-g++}"
# With precompiled headers ccache hashes the .gch: it cannot see the macros
# and times behind it.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# The venv carries a CMake new enough for nvcc 13 (Debian 12 has 3.25).
export PATH="$venv/bin:/usr/local/cuda/bin:$PATH"

# configure BUILD_DIR [cmake args...]: Ninja, against the venv's torch.
configure() {
  local dir="$1"; shift
  cmake -S "$repo" -B "$dir" -G Ninja -DPython_EXECUTABLE="$python" "$@" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; return 1; }
}
