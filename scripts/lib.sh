# Shared by scripts/test and scripts/try. Sourced, not run.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Installs the packages of scripts/packages that are not installed yet.
# Safe to run again: with nothing missing it does nothing.
ensure_packages() {
  local missing=()
  local pkg
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done < "$ROOT/scripts/packages"
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    local sudo=()
    [[ "$(id -u)" != 0 ]] && sudo=(sudo)
    "${sudo[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

# Parallel build and test jobs: CORVANE_JOBS when set, else the cores (at most 8).
jobs_count() {
  local n
  n="${CORVANE_JOBS:-$(nproc 2>/dev/null || echo 4)}"
  ((n > 8)) && n=8
  echo "$n"
}

# Node and npm for the stand-in Premiere bridge of the tests, from Debian only
# where this machine has none (an existing node is never replaced).
ensure_node() {
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    echo "installing: nodejs npm"
    local sudo=()
    [[ "$(id -u)" != 0 ]] && sudo=(sudo)
    "${sudo[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends \
      -o DPkg::Lock::Timeout=900 nodejs npm
  fi
}

# The npm packages of the stand-in bridge (tests/support/bridge), installed
# from its committed package-lock.json when node_modules is missing or older
# than the lock file.
ensure_bridge_modules() {
  local dir="$ROOT/tests/support/bridge"
  local stamp="$dir/node_modules/.package-lock.json"
  if [[ ! -f "$stamp" || "$dir/package-lock.json" -nt "$stamp" ]]; then
    ensure_node
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}
