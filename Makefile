# The two set-up commands of the README: `make run` and `make test`; `make tsan` for ThreadSanitizer.
JOBS ?= $(shell nproc)

.PHONY: run test build build-test bench tsan deps clean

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

# ThreadSanitizer over the test programs labelled "tsan" (request threads, gRPC streams, the
# HTTP engine, the executor and agent channels, the tunnel transport and watch streams, cancellation
# and logging); not part of `make test`. Suppressions for the
# libraries built without it are in tests/tsan.supp.
TSAN_TARGETS = test_shared_base test_shared_logger test_shared_http test_proxy_server_grpc \
	test_proxy_server_http test_proxy_server_http_handlers test_proxy_server_http_handlers_helm \
	test_proxy_server_http_handlers_k8s test_shared_executor test_shared_channel test_proxy_agent_channel \
	test_kubernetes_kube test_kubernetes_client_transport test_kubernetes_client_adapter test_kubernetes_client_watch \
	test_kubernetes_client_informer

tsan: deps
	@cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELKA_TSAN=ON -DVELKA_BUILD_TESTS=ON >/dev/null
	@cmake --build build/tsan -j $(JOBS) --target $(TSAN_TARGETS)
	@cd build/tsan && ctest -L tsan --output-on-failure --timeout 900 -j $(JOBS)

bench: deps
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKA_BUILD_TESTS=OFF -DVELKA_BUILD_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build
