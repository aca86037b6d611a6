# Writes corvane-once.service from corvane.service, so that the one-shot
# unit always runs under exactly the sandbox of the long-running agent:
#   cmake -DIN=corvane.service -DOUT=corvane-once.service -P once-unit.cmake
# One poll cycle per start (-once), started by corvane-once.timer; the
# exit status of the cycle (0 when every entry succeeded, 1 otherwise) marks
# the unit as succeeded or failed. What belongs to a long-running process
# (restarts and their limits, reloads, readiness and watchdog notification,
# the [Install] section: the timer starts it) is left out, each setting
# with the comment above it.
file(READ ${IN} unit)
string(REGEX REPLACE "\n\\[Install\\].*$" "\n" unit "${unit}")
string(REGEX REPLACE "\n(#[^\n]*\n)*(Restart|RestartSec|RestartPreventExitStatus|StartLimitIntervalSec|StartLimitBurst|ExecReload|WatchdogSec|NotifyAccess|TimeoutStartSec|Type)=[^\n]*" "" unit "${unit}")
string(REGEX REPLACE "\nDescription=[^\n]*"
       "\nDescription=corvane certificate sync, one cycle\n# Both would write the same state and certificate files: starting a cycle\n# stops a long-running agent that was left enabled by mistake.\nConflicts=corvane.service\n# Conflicts= orders nothing by itself: the agent is stopped first, so that\n# it has let go of the state directory's lock (and written its state) before\n# the cycle starts, rather than the cycle waiting for the lock and giving up.\nAfter=corvane.service" unit "${unit}")
string(REPLACE "\n[Service]\n" "\n[Service]\nType=oneshot\nTimeoutStartSec=15min\n" unit "${unit}")
string(REGEX REPLACE "\nExecStart=([^ \n]*/corvane) " "\nExecStart=\\1 -once " unit "${unit}")
file(WRITE ${OUT} "# Generated from corvane.service by once-unit.cmake: one poll cycle per\n# start, for hosts that prefer corvane-once.timer to the long-running agent.\n# Enable one or the other, not both:\n#   systemctl disable --now corvane.service\n#   systemctl enable --now corvane-once.timer\n\n${unit}")
