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
