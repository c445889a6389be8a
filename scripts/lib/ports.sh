# shellcheck shell=bash
# Free loopback ports for the test servers.
#
# The ports come from below the kernel's ephemeral range (ip_local_port_range, 32768 and up by
# default) and above the range the tests give the service (10000-19999). A port in the ephemeral
# range can be taken by any outgoing connection while its server is down for a restart, and a
# long-lived one (a broker's, a client's) then keeps the server from coming back on it.

# Prints a loopback port that nothing is bound to now. The caller may still lose a race for it
# and retries with another.
free_port() {
  local low=20000 high p _
  read -r high _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || high=32768
  # A machine whose ephemeral range starts low: use the top of the port space above it instead.
  if [ "$high" -le $((low + 1000)) ]; then
    low=61000 high=65535
  fi
  for _ in $(seq 1 200); do
    p=$((low + RANDOM % (high - low)))
    if perl -MIO::Socket::INET -e \
        'IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1", LocalPort => $ARGV[0])
           or exit 1' "$p" 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}
