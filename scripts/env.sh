# Shared settings of the scripts (sourced, not run).
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${VANTOREL_VENV:-$HOME/.cache/vantorel/venv}"
python="$venv/bin/python"
jobs="${VANTOREL_JOBS:-$(nproc)}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="$repo"
export CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
# ATen's precompiled headers: ccache must hash the .gch, not the macros and
# times it cannot see through it.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# The venv carries a CMake new enough for nvcc 13 (Debian 12 has 3.25).
export PATH="$venv/bin:/usr/local/cuda/bin:$PATH"

# configure BUILD_DIR [cmake args...]: Ninja, against the venv's torch.
configure() {
  local dir="$1"; shift
  cmake -S "$repo" -B "$dir" -G Ninja -DPython_EXECUTABLE="$python" "$@" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; return 1; }
}
