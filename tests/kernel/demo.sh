# The demo's update in the guest (scripts/demo.sh --kernel): fuseupdate as on a board, its
# progress and status files reported as they change, then its output and the files it keeps, for
# the host to show as the demo does. With operate=1 (set before this script), then fusekit verify
# and fusekit update --if-different.

dump() {  # PATH: the file's lines for the host, when it exists
  [ -e "$1" ] || return 0
  say "exists $1"
  while IFS= read -r line || [ -n "$line" ]; do say "line $1 $line"; done <"$1"
}

fuseupdate >/tmp/stdout 2>/tmp/stderr &
pid=$!
last_progress=""
last_status=""
while kill -0 $pid 2>/dev/null; do
  progress=$(cat /var/i2c_cpld_update_progress 2>/dev/null)
  status=$(cat /conf/i2c_cpld_update_status 2>/dev/null)
  [ "$progress" != "$last_progress" ] && say "progress $progress" && last_progress=$progress
  [ "$status" != "$last_status" ] && say "status $status" && last_status=$status
  sleep 0.1
done
wait $pid
say "exit $?"
for file in /tmp/stdout /tmp/stderr /var/bp_cpld_upgrade /conf/i2c_cpld_update_status \
    /var/i2c_cpld_update_progress /conf/cpld_update_result; do
  dump "$file"
done

if [ "$operate" = 1 ]; then
  number=0
  for command in "verify /var/cpld.jed" "update --if-different /var/cpld.jed"; do
    number=$((number + 1))
    fusekit $command >/tmp/fusekit-$number.out 2>/tmp/fusekit-$number.err
    say "fusekit $? $command"
    dump /tmp/fusekit-$number.out
    dump /tmp/fusekit-$number.err
  done
fi
