# The two everyday commands: `make run` and `make test`. Both install what they need first.
# `make package` builds the Debian package build/tunvera_VERSION_ARCH.deb.
JOBS ?= $(shell nproc)

.PHONY: deps build run test package test-sanitize bench fuzz clean format

deps:
	bash scripts/install-deps

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

run: build
	./build/tunvera

test: build
	ctest --test-dir build --output-on-failure

package: build
	cmake --build --preset default --target package

test-sanitize: deps
	cmake --preset sanitize
	cmake --build --preset sanitize -j $(JOBS)
	ctest --test-dir build-sanitize --output-on-failure -L 'unit|service'

bench: deps
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	bash bench/run

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	bash tests/fuzz/run $(FUZZ_SECONDS)

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build build-sanitize build-bench build-fuzz
