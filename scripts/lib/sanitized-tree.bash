# Sourced by scripts/sanitize and scripts/fuzz: the one build folder (build-san/) whose code is
# compiled with clang 14, AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer's coverage
# hooks. The sanitizer run of the tests and the fuzz targets share it, so the libraries, the
# stand-ins and veltrio-cli are compiled once for both.
#
# Settings: VELTRIO_SAN_BUILD_DIR (default build-san), VELTRIO_SAN_OPT (optimisation, default -O0:
# the instrumented code compiles three times faster than at -O1, which keeps the CI run short; a
# long fuzz run is worth a folder of its own at -O1, where the targets run two to three times faster).

san_here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
san_build="${VELTRIO_SAN_BUILD_DIR:-$san_here/build-san}"

# Every library is instrumented (fuzzer-no-link: coverage hooks without libFuzzer's main; the test
# executables link the sanitizers' weak defaults of those hooks). clang 14 cannot emit the
# `function` check's prologue data into coroutines ("Cannot represent a difference across
# sections"), so that one check of -fsanitize=undefined is left out. _GLIBCXX_ASSERTIONS turns the
# standard library's unchecked misuse (an empty optional read, an index past the end) into an abort.
san_flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined -fno-omit-frame-pointer -D_GLIBCXX_ASSERTIONS"
# Line tables only: readable stack traces at a fraction of full debug information's build time.
san_opt="${VELTRIO_SAN_OPT:--O0} -gline-tables-only"

# Installs clang 14 when missing and configures the folder (again when the flags changed).
san_configure() {
  "$san_here/scripts/install-deps" --fuzz
  local tool
  for tool in clang-14 clang++-14; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "$tool is missing (apt-get install clang-14)" >&2
      return 1
    fi
  done
  if [ -f "$san_build/CMakeCache.txt" ] \
    && grep -qxF "CMAKE_CXX_FLAGS:STRING=$san_flags" "$san_build/CMakeCache.txt" \
    && grep -qxF "CMAKE_CXX_FLAGS_SANITIZE:STRING=$san_opt" "$san_build/CMakeCache.txt"; then
    return 0
  fi
  local generator=()
  if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
  (
    exec 9>/tmp/veltrio-build.lock
    flock 9
    CC=clang-14 CXX=clang++-14 cmake -S "$san_here" -B "$san_build" "${generator[@]}" \
      -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_CXX_FLAGS_SANITIZE="$san_opt" \
      -DCMAKE_CXX_FLAGS="$san_flags" \
      -DVELTRIO_BUILD_TESTS=ON -DVELTRIO_BUILD_BENCH=OFF -DVELTRIO_FUZZ=ON >/dev/null
  )
}

# Builds these targets in the folder (serialised with every other build).
san_build_targets() {
  VELTRIO_BUILD_DIR="$san_build" "$san_here/scripts/build" --target "$@"
}
