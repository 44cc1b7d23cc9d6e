#!/bin/sh
# The whole mail road, ours against amavisd-new and rspamd behind the same
# Postfix, like for like (smtp_pipeline_bench.cpp says what it measures).
# Everything runs as root in temporary folders on free loopback ports.
#   bench/smtp-pipeline/run.sh BUILD_TREE [--short] [--rounds N] [--connections N]
#                              [--clean N] [--attachments N] [--infected N]
#                              [--alone-mails N] [--alone-only]
#                              [--corpus clean|attachments|infected]
#                              [--signatures realistic|test] [--peer-temp auto|memory|disk]
#                              [--infected-action stop|remove] [--no-rate] [--rate-rounds N] [--rate-connections N]
#                              [--rate-seconds S] [--p99-bound-ms MS]
#                              [--alone-size 5K,100K,1M] [--alone-connections N]
#                              [--alone-load unique|smtp-source] [--alone-zip 1,10,100] [--engines hg|h]
# BUILD_TREE is a tree with the test support and the benchmarks, e.g.
#   scripts/build.sh build/rel -DCMAKE_BUILD_TYPE=Release
# Through Postfix (in_flow_delay = 0s on every loop): bursts, then a search
# for the highest steady rate each system holds with its p99 within a bound
# (3 rounds, at least 50 mails per step, the bound scaled by the corpus's
# largest mail; --no-rate skips it); then the filters alone (client -> filter ->
# smtp-sink, no Postfix, each mail with a serial of its own; --alone-load
# smtp-source sends smtp-source's identical copies) for each --alone-size,
# then for a mail with a zip of each --alone-zip count of 4 KB text members.
# Every mail carries its serial in its header and in each of its parts and
# archive members: no two alike, the infected samples excepted. Both
# engines load a signature set the size of a real one (--signatures test: the two test hashes alone).
# --short checks the set-up: few mails, one round, short rate steps.
# After the verdict check, the whole-mail net's added cost per mail: each
# corpus mail scanned whole with the net's options by the chain's nvavsd.
# --engines hg, the default, loads the rule engine beside libclamav
# (nvavsd's defaults; it then scans what libclamav takes out of each mail)
# and gives clamd the same rule file; h, libclamav alone and clamd without
# the rules. The engines that ran are printed at the start.
# --alone-only runs only the filters alone. --corpus times one corpus's
# Postfix rounds alone (no filters alone). The load is printed at the start,
# beside every turn and at the end; the last lines repeat every ratio.
set -eu
if [ $# -lt 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 BUILD_TREE [--short] [--rounds N] [--connections N] [--clean N] [--attachments N] [--infected N] [--alone-mails N] [--alone-only] [--corpus clean|attachments|infected] [--signatures realistic|test] [--peer-temp auto|memory|disk] [--infected-action stop|remove] [--no-rate] [--rate-rounds N] [--rate-connections N] [--rate-seconds S] [--p99-bound-ms MS] [--alone-size 5K,100K,1M] [--alone-connections N] [--alone-load unique|smtp-source] [--alone-zip 1,10,100] [--engines hg|h]" >&2
  exit 2
fi
tree=$1
shift
cmake --build "$tree" --target smtp_pipeline_bench >/dev/null
exec "$tree/bench/smtp-pipeline/smtp_pipeline_bench" "$@"
