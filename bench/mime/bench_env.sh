# Sourced by the MIME benchmark scripts.
#   build_tree [DIR]       the build tree to use: DIR, else the README's
#                          release tree (build/release); configured here for
#                          a release build when it does not exist yet
#   build_targets DIR T..  builds the targets
#   machine_load           the load average and core count, for the record
#   median V...            the median of numbers
bench_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

build_tree() {
  local dir=${1:-$bench_top/build/release}
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$bench_top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORAN_TESTS=OFF >/dev/null
  fi
  (cd "$dir" && pwd)
}

build_targets() {
  local dir=$1
  shift
  cmake --build "$dir" --target "$@" >/dev/null
}

machine_load() {
  echo "machine load: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) on $(nproc) cores"
}

median() {
  python3 -c 'import statistics, sys; print("%.2f" % statistics.median(map(float, sys.argv[1:])))' "$@"
}
