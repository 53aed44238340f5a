#!/usr/bin/env bash
# Which tests did not run, and why, so that a missing facility (no network namespaces, no
# display, a missing tool) shows in the run's summary instead of passing unseen.
#
#   skipped_tests.sh collect RUN CTEST_OUTPUT [LAST_TEST_LOG]
#     Reads CTest's console output (its list "The following tests did not run:") and its
#     LastTest.log (the tests' own output), and prints one line per test that did not run:
#     RUN, the test's name, the reason and where the test gave it, separated by tabs. The
#     reason of a GoogleTest skip is its GTEST_SKIP message, raised at a file and line; of
#     any other skip (a skip return code), the test's last line of output; of a disabled
#     test, "disabled".
#   skipped_tests.sh summary FILE
#     Prints the collected lines of FILE grouped by reason ("none" when FILE is empty).
set -euo pipefail

mode="${1:-}"
case "$mode" in
  collect)
    run="$2" output="$3" log="${4:-}"
    if [ -z "$log" ] || [ ! -f "$log" ]; then
      log=/dev/null
    fi
    awk -v run="$run" '
      # The tests output first (LastTest.log), then the list of tests that did not run.
      FNR == NR {
        if ($0 ~ /^[0-9]+\/[0-9]+ Test: /) {
          name = substr($0, index($0, " Test: ") + 7)
          inside = 0
          next
        }
        if ($0 == "Output:") {
          inside = 1; started = 0; grabbing = 0; skipped = 0; message = ""; where = ""; last = ""
          next
        }
        if (!inside) {
          next
        }
        if (!started) { # the rule below "Output:"
          started = 1
          if ($0 ~ /^-+$/) {
            next
          }
        }
        line = $0
        ended = sub(/<end of output>$/, "", line)
        if (grabbing) {
          if (line ~ /^\[  SKIPPED \] /) {
            grabbing = 0
          } else if (line != "") {
            message = message (message == "" ? "" : " / ") line
          }
        } else if (!skipped && line ~ /: Skipped$/) {
          where = substr(line, 1, length(line) - length(": Skipped"))
          sub(/^.*\/tests\//, "tests/", where)
          skipped = 1
          grabbing = 1
        } else if (line != "") {
          last = line
        }
        if (ended) {
          inside = 0
          if (skipped) {
            reason[name] = message == "" ? "(no reason given)" : message
            place[name] = where
          } else if (last != "") {
            reason[name] = last
          }
        }
        next
      }
      /^The following tests did not run:/ {
        listing = 1
        next
      }
      listing && /^[ \t]+[0-9]+ - / {
        entry = $0
        sub(/^[ \t]+[0-9]+ - /, "", entry)
        status = entry
        sub(/^.* \(/, "", status)
        sub(/\)$/, "", status)
        test = substr(entry, 1, length(entry) - length(status) - 3)
        if (status == "Disabled") {
          why = "disabled"
        } else if (test in reason) {
          why = reason[test]
        } else {
          why = "(no reason given)"
        }
        if (status != "Skipped" && status != "Disabled") {
          why = why " [" status "]"
        }
        printf "%s\t%s\t%s\t%s\n", run, test, why, place[test]
        next
      }
      listing && !/^[ \t]/ {
        listing = 0
      }
    ' "$log" "$output"
    ;;
  summary)
    file="$2"
    if [ ! -s "$file" ]; then
      echo "skipped tests: none"
      exit 0
    fi
    awk -F '\t' '
      {
        if (!($3 in seen_reason)) {
          seen_reason[$3] = 1
          reasons[++nreasons] = $3
        }
        key = $3 SUBSEP $2
        if (!(key in runs)) {
          names[$3] = names[$3] SUBSEP $2
          runs[key] = $1
          where[key] = $4
          ++ntests
        } else if (index(", " runs[key] ", ", ", " $1 ", ") == 0) {
          runs[key] = runs[key] ", " $1
        }
      }
      END {
        printf "skipped tests: %d (by reason; in brackets the builds whose runs skipped them)\n", ntests
        for (r = 1; r <= nreasons; ++r) {
          printf "  %s\n", reasons[r]
          count = split(substr(names[reasons[r]], 2), list, SUBSEP)
          for (i = 1; i <= count; ++i) {
            key = reasons[r] SUBSEP list[i]
            printf "    %s%s [%s]\n", list[i], where[key] == "" ? "" : " (" where[key] ")", runs[key]
          }
        }
      }
    ' "$file"
    ;;
  *)
    echo "usage: $0 collect RUN CTEST_OUTPUT [LAST_TEST_LOG] | summary FILE" >&2
    exit 2
    ;;
esac
