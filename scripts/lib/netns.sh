# shellcheck shell=bash
# The two network namespaces of VPN mode's demo and benchmark. Source it; it defines functions only.

# make_namespace_pair <home> <net> <gateway>: namespace <home> (for the client and the
# applications) and namespace <net> (for the servers), joined by a veth pair: phys0 in <home> with
# 10.99.0.2/24 and its default route via <gateway>, gw0 in <net> with <gateway>/24 (10.99.0.x).
make_namespace_pair() {
  local home=$1 net=$2 gateway=$3
  ip netns add "$home"
  ip netns add "$net"
  ip -n "$home" link set lo up
  ip -n "$net" link set lo up
  ip link add phys0 netns "$home" type veth peer name gw0 netns "$net"
  ip -n "$home" addr add 10.99.0.2/24 dev phys0
  ip -n "$home" link set phys0 up
  ip -n "$home" route add default via "$gateway"
  ip -n "$net" addr add "$gateway/24" dev gw0
  ip -n "$net" link set gw0 up
}
