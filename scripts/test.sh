#!/usr/bin/env bash
# The whole test run: set-up, the plain build's tests, the sanitizer builds of the Qt-free
# libraries, and the fuzz targets' corpus replays. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/setup.sh

echo "== format"
bash scripts/check-format.sh

echo "== plain build"
ctest --test-dir build -j "$jobs" --output-on-failure --no-tests=error

echo "== Debian packages from build/: lint, install, serve a port as the unit does, purge"
timeout 900 bash scripts/package-test.sh

echo "== address and undefined-behaviour sanitizers (Qt-free libraries)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVSP_WERROR=ON \
  -DVSP_SANITIZE=address,undefined -DVSP_WITH_QT=OFF -DVSP_WITH_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan -j "$jobs" --output-on-failure --no-tests=error

echo "== thread sanitizer (kernel substitute and driver)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVSP_WERROR=ON \
  -DVSP_SANITIZE=thread -DVSP_WITH_QT=OFF -DVSP_WITH_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target tests_kernel tests_driver
ctest --test-dir build-tsan -j "$jobs" --output-on-failure --no-tests=error -L "^(kernel|driver)$"

if [ -n "$(grep -rl --include=CMakeLists.txt '^ *vsp_fuzz(' . 2>/dev/null | grep -v '^./build')" ]; then
  echo "== fuzz targets (clang), corpus replay"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DVSP_FUZZ=ON -DVSP_SANITIZE=address,undefined -DVSP_WITH_QT=OFF -DVSP_WITH_BENCH=OFF >/dev/null
  cmake --build build-fuzz -j "$jobs" --target fuzz_all
  ctest --test-dir build-fuzz -j "$jobs" --output-on-failure -L fuzz
fi
echo "== all tests passed"
