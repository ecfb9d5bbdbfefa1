#!/usr/bin/env bash
# Builds Kadrelo and starts it. The configuration file Kadrelo.cfg lives in the folder you start
# it from.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/build.sh"
exec "$root/build/kadrelo" "$@"
