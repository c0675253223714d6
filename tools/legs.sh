# Shell functions of the test scripts (sourced): configure, build and test one
# leg of the suite with a banner, its time and its counts.
#
#     . "$top/tools/legs.sh"
#     leg "plain build" build -DCMAKE_BUILD_TYPE=RelWithDebInfo
#     legs_summary
#
# Before calling leg, set the leg's environment (sanitizer options) in the
# environment of the call: VAR=value leg ...

legs_total=0
legs_failed=0
legs_skipped=0
legs_lines=""
legs_start=$(date +%s)

# Where the sanitizer reports of the build in folder $1 are written.
legs_reports() { echo "$top/$1/sanitizer-reports"; }

# leg TITLE DIR CMAKE-ARGS...: configures and builds $top/DIR and runs its
# tests. A failing build or test ends the script with status 1, after the
# sanitizer reports of the leg.
leg() {
  title=$1; dir="$top/$2"; out=$(legs_reports "$2"); shift 2
  printf '\n==== %s (%s)\n' "$title" "$dir"
  started=$(date +%s)
  cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -- --quiet
  rm -rf "$out"
  mkdir -p "$out"
  log="$dir/ctest.log"
  status=0
  rm -f "$dir/ctest.status"
  # The whole output goes to the log; the terminal gets a line at each tenth
  # of the tests and one for each test that did not pass, as it happens.
  { ctest --test-dir "$dir" --output-on-failure -j "${jobs:-$(nproc)}" --timeout 600 2>&1 ||
      echo $? >"$dir/ctest.status"; } | tee "$log" | legs_progress
  if [ -f "$dir/ctest.status" ]; then status=$(cat "$dir/ctest.status"); rm -f "$dir/ctest.status"; fi
  grep -vE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* +Passed +[0-9.]+ sec$' "$log" |
    grep -vE '^(Internal ctest changing into directory|Test project| *Start +[0-9]+:)' || true
  seconds=$(( $(date +%s) - started ))
  counts=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests* failed out of \([0-9]*\)$/\1 \2/p' "$log")
  failed=${counts% *}; total=${counts#* }
  skipped=$(grep -c '(Skipped)$' "$log" || true)
  [ -n "$counts" ] || { failed=1; total=0; }
  legs_total=$((legs_total + total)); legs_failed=$((legs_failed + failed))
  legs_skipped=$((legs_skipped + skipped))
  legs_skip_reasons "$dir"
  line="$title: $total tests, $failed failed, $skipped skipped, ${seconds} s"
  legs_lines="$legs_lines$line
"
  printf '==== %s\n' "$line"
  if [ "$status" -ne 0 ]; then
    for report in "$out"/*; do
      [ -f "$report" ] || continue
      echo "==== sanitizer report $(basename "$report")"
      cat "$report"
    done
    legs_summary
    exit 1
  fi
}

# Reads ctest's output and prints its progress: "  120/1210 tests done, 0
# failed" at each tenth, and each test that did not pass at once.
legs_progress() {
  awk '
    match($0, /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /) {
      split($1, part, "/"); done = part[1] + 0; total = part[2] + 0
      if ($0 !~ / Passed +[0-9.]+ sec$/ && $0 !~ /\(Skipped\)$/) { failed++; print "  " $0 }
      tenth = int(done * 10 / total)
      if (tenth > shown) {
        shown = tenth
        printf "  %d/%d tests done, %d failed\n", done, total, failed
      }
      fflush()
    }'
}

# Prints the reason of each test of the build in $1 that skipped itself (the
# message its GTEST_SKIP gave), from ctest's log of the last run.
legs_skip_reasons() {
  [ -f "$1/Testing/Temporary/LastTest.log" ] || return 0
  awk '
    /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); name = $0; next }
    /: Skipped$/ { getline reason; printf "  skipped %s: %s\n", name, reason }
  ' "$1/Testing/Temporary/LastTest.log"
}

# build_leg TITLE DIR CMAKE-ARGS...: a leg that only builds.
build_leg() {
  title=$1; dir="$top/$2"; shift 2
  printf '\n==== %s (%s)\n' "$title" "$dir"
  started=$(date +%s)
  cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -- --quiet
  line="$title: built, $(( $(date +%s) - started )) s"
  legs_lines="$legs_lines$line
"
  printf '==== %s\n' "$line"
}

# script_leg COMMAND...: a leg that a script of its own runs; its last line
# beginning "==== " goes into the summary. A failure ends the script with 1.
script_leg() {
  log=$(mktemp)
  status=0
  "$@" >"$log" 2>&1 || status=$?
  cat "$log"
  line=$(grep '^==== ' "$log" | tail -n 1 | sed 's/^==== //')
  rm -f "$log"
  [ "$status" -eq 0 ] || line="${line:-$1} (failed, status $status)"
  legs_lines="$legs_lines$line
"
  if [ "$status" -ne 0 ]; then
    legs_failed=$((legs_failed + 1))
    legs_summary
    exit 1
  fi
}

legs_summary() {
  printf '\n==== summary\n%s' "$legs_lines"
  printf 'all legs: %s tests, %s failed, %s skipped, %s s\n' "$legs_total" "$legs_failed" \
    "$legs_skipped" "$(( $(date +%s) - legs_start ))"
}
