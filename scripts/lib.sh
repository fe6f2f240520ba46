# Shared by scripts/test, scripts/run and scripts/fuzz (sourced, not run).
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=$(nproc)

# build_tree PREFIX DIR [CMAKE OPTIONS...] [-- TARGETS...]
# Configures and builds DIR. On a terminal the build shows its own progress line; otherwise its
# output goes to DIR/build.log and progress is shown in steps of 10%, and the errors of a failed
# step are shown. Returns non-zero on a failure.
build_tree() {
  local prefix=$1 dir=$2; shift 2
  local opts=() targets=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do opts+=("$1"); shift; done
  [ $# -gt 0 ] && shift && targets=("$@")
  mkdir -p "$dir"
  local log=$dir/build.log
  if ! cmake -S "$ROOT" -B "$dir" -G Ninja "${opts[@]}" >"$log" 2>&1; then
    grep -A 20 "CMake Error" "$log" | head -n 60 >&2
    echo "$prefix: configuring $dir failed (log $log)" >&2
    return 1
  fi
  local cmd=(cmake --build "$dir" -j "$JOBS")
  [ ${#targets[@]} -gt 0 ] && cmd+=(--target "${targets[@]}")
  if [ -t 1 ]; then
    "${cmd[@]}" && return 0
    echo "$prefix: building $dir failed" >&2
    return 1
  fi
  if "${cmd[@]}" 2>&1 | awk -v prefix="$prefix" -v logf="$log" '
      { print >> logf; fflush(logf) }
      $1 ~ /^\[[0-9]+\/[0-9]+\]$/ {
        s = $1; gsub(/[][]/, "", s); split(s, n, "/")
        if (n[2] > 0 && int(10 * n[1] / n[2]) > shown) {
          shown = int(10 * n[1] / n[2]); printf "%s: building %d%%\n", prefix, 10 * shown; fflush()
        }
      }'; [ "${PIPESTATUS[0]}" -eq 0 ]; then
    return 0
  fi
  awk '/^FAILED: /{on = 1} on' "$log" | head -n 80 >&2
  echo "$prefix: building $dir failed (log $log)" >&2
  return 1
}

minutes() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }
