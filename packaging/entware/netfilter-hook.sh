#!/bin/sh
# Keenetic runs the scripts of /opt/etc/ndm/netfilter.d after it rebuilt a
# netfilter table ($type: iptables or ip6tables, $table: the table's name):
# the kv-tun accept rules of the kelvanor-router agent go back into filter.
[ "$table" = filter ] || exit 0
exec /opt/libexec/kelvanor-router-firewall add "$type"
