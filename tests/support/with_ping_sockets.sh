#!/bin/sh
# Runs a command in a network namespace of its own whose net.ipv4.ping_group_range admits
# root, so that unprivileged ICMP sockets can be tested without touching the machine's
# setting. Not root, or no namespaces here: exit 77 (ctest's skip).
[ "$(id -u)" = 0 ] || exit 77
command -v ip >/dev/null || exit 77
unshare -n true 2>/dev/null || exit 77
exec unshare -n sh -c 'ip link set lo up && sysctl -qw net.ipv4.ping_group_range="0 0" && exec "$@"' sh "$@"
