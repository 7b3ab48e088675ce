#!/bin/sh
# Runs one end-to-end test under the machine-wide lock that the benchmarks also take: the test
# build listens for its fake cloud on fixed loopback ports, so two test runs on one machine (two
# checkouts, or a benchmark beside the suite) must not start agents at the same time. Listing the
# tests needs no ports and does not wait for the lock.
case " $* " in
  *" --gtest_list_tests "*) exec "$@" ;;
esac
exec flock /tmp/varnoke-e2e.lock "$@"
