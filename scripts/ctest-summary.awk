# Reads a CTest JUnit report (ctest --output-junit) and prints one line per test that did not
# pass, with the reason a skipped test gave, then a line "counts PASSED FAILED SKIPPED".
#
#   awk -v build=NAME -f scripts/ctest-summary.awk REPORT.xml
function decode(text) {
  gsub(/&lt;/, "<", text); gsub(/&gt;/, ">", text); gsub(/&quot;/, "\"", text)
  gsub(/&apos;/, "'", text); gsub(/&amp;/, "\\&", text)
  return text
}
function finish() {
  if (name == "") return
  if (status == "run" && !failed) {
    ++passed
  } else if (status == "notrun" && !failed) {
    ++skipped
    printf "  skipped (%s) %s: %s\n", build, name, (reason != "" ? reason : first_line)
  } else {
    ++failures
    printf "  FAILED  (%s) %s\n", build, name
  }
  name = ""
}
/<testcase / {
  finish()
  match($0, /name="[^"]*"/); name = decode(substr($0, RSTART + 6, RLENGTH - 7))
  match($0, /status="[^"]*"/); status = substr($0, RSTART + 8, RLENGTH - 9)
  failed = 0; reason = ""; first_line = ""; after_skip = 0; in_output = 0
}
/<failure/ { failed = 1 }
/<system-out>/ { in_output = 1; sub(/.*<system-out>/, "") }
in_output {
  line = decode($0)
  sub(/<\/system-out>.*/, "", line)
  if (after_skip && reason == "") reason = line
  after_skip = (line ~ /: Skipped$/)
  if (first_line == "" && line != "" && line !~ /^Running main\(\)|^Note: Google Test filter/) first_line = line
  if ($0 ~ /<\/system-out>/) in_output = 0
}
END {
  finish()
  printf "counts %d %d %d\n", passed, failures, skipped
}
