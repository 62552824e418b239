# shellcheck shell=bash
# Sourced by the plot scripts, installed beside them: the options they share.

# parse_plot_options NAME ARG...: reads --help, --title TEXT (or
# --title=TEXT) and --; sets title and leaves the rest in plot_args. A
# usage error prints why on stderr, then the caller's usage, and exits 2.
# The caller defines usage().
# shellcheck disable=SC2034  # title and plot_args are the caller's
parse_plot_options() {
  local name=$1
  shift
  title=""
  while [ $# -gt 0 ]; do
    case $1 in
      --help) usage; exit 0 ;;
      --title)
        [ $# -ge 2 ] || { echo "$name: --title needs a text" >&2; exit 2; }
        title=$2; shift 2 ;;
      --title=*) title=${1#--title=}; shift ;;
      --) shift; break ;;
      -*) echo "$name: unknown option $1" >&2; usage >&2; exit 2 ;;
      *) break ;;
    esac
  done
  plot_args=("$@")
}

# need_plot_tools NAME TOOL...: exits 1, naming the packages to install,
# unless every tool is on PATH.
need_plot_tools() {
  local name=$1 tool packages
  shift
  packages=$(printf '%s\n' "$@" | sed 's/^gnuplot$/gnuplot-nox/' | paste -sd' ')
  for tool in "$@"; do
    command -v "$tool" >/dev/null ||
      { echo "$name: $tool is not installed (apt-get install $packages)" >&2; exit 1; }
  done
}

# need_readable NAME FILE: exits 2 unless FILE is a readable regular file.
need_readable() {
  [[ -r $2 && -f $2 ]] || { echo "$1: cannot read $2" >&2; exit 2; }
}
