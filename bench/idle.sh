#!/usr/bin/env bash
# The agent at rest, online against the fake cloud: with no programs, then with 10 quiet programs
# on the real engine and their 10 log channels. Each run settles for 10 s, then over 60 s prints
# CPU as a share of one core, context switches a second (all threads), threads, RSS, PSS,
# anonymous memory and the five largest mappings; then RSS growth over 10 more minutes.
#   bench/idle.sh
#   VARNOKE_IDLE_SECONDS=60          # the measured window
#   VARNOKE_IDLE_GROWTH_MINUTES=10   # 0 leaves the growth out (a quick rerun); printed every minute
#   VARNOKE_IDLE_MAPPINGS=5          # how many of the largest mappings to print
#   VARNOKE_IDLE_TOUCHED=1           # the agent's files resident only where it touched them: each
#                                    # page a mapping of its own (tests/bench/page_split_audit.cpp),
#                                    # so the kernel maps no pages around a touched one (fault-around)
#   VARNOKE_IDLE_SYSTEM_CAS=1        # the agent trusts the system's authorities too, as a device does
#   VARNOKE_IDLE_KERNEL_CONFIG=FILE  # FILE as the kernel's build configuration in /boot, which every
#                                    # authentication sends (this machine may have none)
# Beside each mapping's RSS stands what of it the agent referenced in the measured window; a shared
# library's pages count as referenced also when another process read them from the file.
# BUILD_DIR (default build/) holds the test tree; each run takes the e2e lock (bench/program_logs.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${VARNOKE_IDLE_SECONDS:-60}
growth=${VARNOKE_IDLE_GROWTH_MINUTES:-10}
for programs in 0 10; do
  bash "$here/bench/program_logs.sh" idle "$seconds" "$programs" "$growth"
done
