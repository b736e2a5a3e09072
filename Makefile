# Thin wrapper over the CMake presets. `make run` serves ./web on :8080; `make test` runs every test;
# `make deb` and `make image` build the Debian package and the container image.
.PHONY: run build test test-release tsan fuzz bench deb image clean

JOBS ?= $(shell nproc)

build:
	@scripts/install-deps.sh build
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

run: build
	./build/release/src/app/depot

# The Image.* tests run the container image of the static build, so it is built too.
test:
	@scripts/install-deps.sh test
	cmake --preset test >/dev/null
	cmake --build --preset test -j $(JOBS)
	cmake --preset image >/dev/null
	cmake --build --preset image -j $(JOBS)
	ctest --test-dir build/test --output-on-failure -j $(JOBS)

# Every test under ThreadSanitizer, the two-loop ones included; the first report fails its test.
tsan:
	@scripts/install-deps.sh test
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
		ctest --test-dir build/tsan --output-on-failure -j $(JOBS)

# The same tests against an optimised build without sanitizers, for faults only optimisation shows.
test-release:
	@scripts/install-deps.sh test
	cmake --preset test-release >/dev/null
	cmake --build --preset test-release -j $(JOBS)
	ctest --test-dir build/test-release --output-on-failure -j $(JOBS)

# Bounded fuzzing of every target; FUZZ_SECONDS per target (default 60).
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/install-deps.sh fuzz
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	scripts/run-fuzzers.sh build/fuzz $(FUZZ_SECONDS)

# Debian package of the release build: build/deb/depot_<version>_<arch>.deb
deb:
	@scripts/install-deps.sh deb
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	cpack --config build/release/CPackConfig.cmake -B build/deb

# Container image of the static build, without a container engine: build/image/oci (an OCI layout)
# and build/image/depot-image.tar (for podman load / docker load). The same commit gives the same
# digest. The Containerfile builds the same image with docker or podman.
image:
	@scripts/install-deps.sh image
	cmake --preset image >/dev/null
	cmake --build --preset image -j $(JOBS)
	scripts/build-image.sh build/image

bench:
	@scripts/install-deps.sh bench
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)
	bench/run.sh build/bench/src/app/depot

clean:
	rm -rf build
