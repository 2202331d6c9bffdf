# Masks what differs between two runs of the station on the same bench:
# calendar times. (The bench's measured values are seeded and the same in
# every run; a value that differs shows in the comparison.)
s/Set to: [0-9]+/Set to: <time>/g
s/^result [0-9]+ /result <time> /
# The test server shows its own receive time as an ISO 8601 UTC time.
s/^result [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z /result <time> /
s/Time of test \(UTC\): [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]{2} [0-9:]{8} [0-9]{4}/Time of test (UTC): <time>/g
