# veskorind's start lists (/etc/veskorin/start.ctl): control lines sent to
# the module at start, before the first packet, one datagram for them all.
#
#   add|del ID RANGE     RANGE: an address, A-B, or a prefix A/LEN
#
# A list's number or, with /etc/veskorin/names, its name. Keep the file up
# to date from the running daemon before a reboot:
#   veskorin save > /etc/veskorin/start.ctl
# (static entries only: learned ones are forgotten when the daemon stops).
#
# As installed, it holds no line and the lists start empty. For example:
#add 2 192.0.2.0/24
#add 2 198.51.100.7
#add 2 203.0.113.10-203.0.113.20
