#!/usr/bin/env bash
# Runs a command with throwaway test CAs, the first of them as the system's
# only trusted root: in a private mount namespace its certificate is
# bind-mounted over the system bundle, so GnuTLS (which reads no environment
# variable for its roots) trusts it without any switch in the program under
# test. Needs root (CAP_SYS_ADMIN) and unshare(1).
#
#   with_test_ca.sh COMMAND [ARGS...]
#
# The command finds the certificates under $DEPTHPANE_TEST_CERTS:
# trusted/ and untrusted/, each with ca.pem, server.pem and server.key for
# localhost and 127.0.0.1 (scripts/make-test-certs.sh).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
dir=$(mktemp -d)
trap 'rm -rf -- "$dir"' EXIT
bash "$here/../../scripts/make-test-certs.sh" "$dir/trusted" >/dev/null
bash "$here/../../scripts/make-test-certs.sh" "$dir/untrusted" >/dev/null
export DEPTHPANE_TEST_CERTS="$dir"
unshare --mount --propagation private \
  sh -c 'mount --bind "$1" /etc/ssl/certs/ca-certificates.crt && shift && exec "$@"' \
  sh "$dir/trusted/ca.pem" "$@"
