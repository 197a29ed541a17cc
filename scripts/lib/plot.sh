# Sourced by the scripts that run servers with their measurement files (benchmark, cluster, soak).
# plot_stats <png> <title> <csv...>: one picture of the measurement files (scripts/plot-stats.py,
# under Debian's /usr/bin/python3, which has matplotlib); true when it was written. What the
# script printed is kept beside the picture, as <png without .png>.plot.log.
plot_stats() {
  local png=$1 title=$2
  shift 2
  [ $# -gt 0 ] || return 1
  /usr/bin/python3 scripts/plot-stats.py "$@" -o "$png" --title "$title" >"${png%.png}.plot.log" 2>&1
}
