# Sourced by the test scripts. `cannot_run REASON` ends a test that lacks a
# tool or a facility here: exit 77, which ctest shows as skipped, or under CI
# (CI=true, as .ci/run sets it) a failure, so that a CI run cannot pass
# without having run it.
cannot_run() {
  case "$(printf '%s' "${CI:-}" | tr '[:upper:]' '[:lower:]')" in
    "" | 0 | false | no)
      echo "SKIP: $*"
      exit 77
      ;;
  esac
  echo "FAIL: $*; under CI (CI=$CI) every test must run" >&2
  exit 1
}
