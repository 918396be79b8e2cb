# The two set-up commands of the README: `make run` and `make test`.
JOBS ?= $(shell nproc)

.PHONY: run test build build-test bench deps clean

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKA_BUILD_TESTS=OFF >/dev/null
	@cmake --build build/release -j $(JOBS) --target velka-proxy

run: build
	@scripts/run-local.sh

build-test: deps
	@cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELKA_SANITIZE=ON -DVELKA_BUILD_TESTS=ON >/dev/null
	@cmake --build build/asan -j $(JOBS)

test: build-test
	@cd build/asan && ctest --output-on-failure -j $(JOBS)

bench: deps
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKA_BUILD_TESTS=OFF -DVELKA_BUILD_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build
