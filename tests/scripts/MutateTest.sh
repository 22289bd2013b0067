#!/usr/bin/env bash
# The mutation tool on a tree of one small file: every verdict of a list
# counted, a mutant whose replacement text occurs elsewhere on its line taken
# back, the verdicts of an earlier run left uncounted, several lists in one
# run, and the tree copied from left as it was.
# Usage: MutateTest.sh PROJECT_ROOT WORK_DIR
set -euo pipefail
root="$1"
work="$2"
fixture="$root/tests/scripts/mutate"
rm -rf "$work"
mkdir -p "$work/run.earlier"
# An earlier run's verdicts, in the places the tool used to count them from.
printf 'KILLED\tclamp.cpp\t6\t\n' | tee "$work/1.results" "$work/run.earlier/one.1.results" \
  >/dev/null
before="$(cat "$fixture/clamp.cpp")"

output="$(CONNECTOR_MUTATE_NO_INSTALL=1 "$root/scripts/mutate" --jobs 2 --timeout 60 \
  --source "$fixture" --work "$work" "$fixture/one.mutants" "$fixture/two.mutants")"
echo "$output"

fail() { echo "FAILED: $*" >&2; exit 1; }
expect() {  # a line the output must hold, whole
  grep -qxF -- "$1" <<<"$output" || fail "no line: $1"
}
expect "one: killed 2 of 3 mutants (66%), 1 not compiled, 1 not on their line, 1 equivalent left out (default)"
expect "two: killed 1 of 1 mutants (100%), 0 not compiled, 0 not on their line, 0 equivalent left out (default)"
expect "all lists: killed 3 of 4 mutants (75%) (default)"
expect $'SURVIVED\tclamp.cpp\t4\tsurvives: the test never has lo >= hi'
expect $'KILLED\tclamp.cpp\t5\tkilled: 10 is not clamped'
expect $'STILLBORN\tclamp.cpp\t4\tdoes not compile'
expect $'MISPLACED\tclamp.cpp\t5\tnot on its line'
expect $'KILLED\tclamp.cpp\t6\tkilled: the value in range is moved'
[ "$(cat "$fixture/clamp.cpp")" = "$before" ] || fail "the source tree was changed"
for job in 1 2; do
  cmp -s "$fixture/clamp.cpp" "$work/$job/clamp.cpp" || fail "job $job's copy was not put back"
done
echo "mutate tool: ok"
