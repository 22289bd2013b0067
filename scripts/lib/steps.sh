# shellcheck shell=bash
# Quiet steps, sourced by scripts/test and scripts/example: each step prints
# one line, what it does and how it ended, while the output of the tools it
# runs (apt-get, CMake, Ninja, ctest) goes to a log under build/logs/; when a
# step fails, the log's last lines follow and the script exits with the
# step's status.
#
# Set before sourcing:
#   step_logs  the folder of the logs (created)
#   step_fd    the descriptor the lines go to (1, or 2 to keep standard
#              output for a program's own output)

# shellcheck disable=SC2154 # both are the sourcing script's
: "${step_logs:?set step_logs before sourcing steps.sh}" "${step_fd:?set step_fd too}"
mkdir -p "$step_logs"

# say TEXT...: one line of the script's own.
say() { echo "$*" >&"$step_fd"; }

# step NAME WHAT COMMAND...: runs COMMAND with its output in
# $step_logs/NAME.log, after printing WHAT; then "ok" and the seconds it took,
# or "failed", the log's last 40 lines (runs of ctest's padding dots
# squeezed), and exit.
step() {
  local log="$step_logs/$1.log" what="$2" start=$SECONDS status=0
  shift 2
  printf '%s ... ' "$what" >&"$step_fd"
  "$@" >"$log" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    printf 'ok (%d s)\n' $((SECONDS - start)) >&"$step_fd"
    return 0
  fi
  printf 'failed (status %d); the last lines of %s:\n' "$status" "$log" >&"$step_fd"
  tail -n 40 "$log" | sed -E 's/ \.{4,}/ .../' >&"$step_fd"
  exit "$status"
}

# install_step GROUP: installs what GROUP of scripts/install-deps lacks,
# naming it (or saying that nothing is missing).
install_step() {
  local missing
  missing="$(scripts/install-deps --missing "$1")"
  if [ -z "$missing" ]; then
    say "install: the packages of '$1' are all there"
  else
    step install "install: $missing" scripts/install-deps "$1"
  fi
}
