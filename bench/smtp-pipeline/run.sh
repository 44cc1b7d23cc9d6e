#!/bin/sh
# The whole mail road, ours against amavisd-new and rspamd behind the same
# Postfix, like for like (smtp_pipeline_bench.cpp says what it measures).
# Everything runs as root in temporary folders on free loopback ports.
#   bench/smtp-pipeline/run.sh BUILD_TREE [--short] [--rounds N] [--connections N]
#                              [--clean N] [--attachments N] [--infected N]
#                              [--alone-mails N] [--alone-only]
#                              [--corpus clean|attachments|infected]
# BUILD_TREE is a tree with the test support and the benchmarks, e.g.
#   scripts/build.sh build/rel -DCMAKE_BUILD_TYPE=Release
# --short checks the set-up: few mails, one round. --alone-only runs only the
# filters alone (smtp-source -> filter -> smtp-sink, no Postfix). --corpus
# times one corpus's Postfix rounds alone (no filters alone).
set -eu
if [ $# -lt 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 BUILD_TREE [--short] [--rounds N] [--connections N] [--clean N] [--attachments N] [--infected N] [--alone-mails N] [--alone-only] [--corpus clean|attachments|infected]" >&2
  exit 2
fi
tree=$1
shift
cmake --build "$tree" --target smtp_pipeline_bench >/dev/null
exec "$tree/bench/smtp-pipeline/smtp_pipeline_bench" "$@"
