# Sourced by the scripts that need root (network namespaces, TAP devices, packages).
# As root: nothing happens. Otherwise the calling script runs again through sudo when
# sudo exists, or stops with a message that says what to do.
as_root() {
  [ "$(id -u)" -eq 0 ] && return 0
  if command -v sudo >/dev/null 2>&1; then
    exec sudo --preserve-env=FUZZ_SECONDS,FUZZ_BUDGET,E2E_JOBS,KELMAR_BUILD "$0" "$@"
  fi
  echo "$(basename "$0"): needs root (network namespaces, TAP devices, packages): run it as root, or install sudo" >&2
  exit 1
}
