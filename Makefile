# The two everyday commands: `make run` and `make test`. Both install what they need first:
# `make run`, `make build` and `make package` the build set, the others the test set on top.
# `make package` builds the Debian package build/tunvera_VERSION_ARCH.deb.
JOBS ?= $(shell nproc)

.PHONY: deps test-deps build test-build run test package test-sanitize bench fuzz clean format \
  format-check tidy open-check

deps:
	bash scripts/install-deps build

test-deps:
	bash scripts/install-deps test

# A first configure leaves the tests out, so that building and running need no GoogleTest;
# `make test` turns them on, and later builds keep what the build folder was given.
FIRST_CONFIGURE = $(if $(wildcard build/CMakeCache.txt),,-DTUNVERA_TESTS=OFF)

build: deps
	cmake --preset default $(FIRST_CONFIGURE)
	cmake --build --preset default -j $(JOBS)

test-build: test-deps
	cmake --preset default -DTUNVERA_TESTS=ON
	cmake --build --preset default -j $(JOBS)

# Without a desktop session the window cannot open: tunvera says so and what runs without
# one, and exits 1 before it makes anything.
run: build
	@./build/tunvera

test: test-build
	ctest --preset default

package: build
	cmake --build --preset default --target package

test-sanitize: test-deps
	cmake --preset sanitize
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize

bench: test-deps
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	bash bench/run

fuzz: test-deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	bash tests/fuzz/run $(FUZZ_SECONDS)

SOURCES = git ls-files '*.cpp' '*.hpp' '*.c' '*.mm'

# The C++ by clang-format; the JavaScript (the page, its tests, the page benchmark) by
# Prettier and ESLint, pinned in package.json.
format:
	$(SOURCES) | xargs clang-format -i
	npm run --silent format

format-check: test-deps
	$(SOURCES) | xargs clang-format --dry-run -Werror
	npm run --silent format:check
	npm run --silent lint

# clang-tidy over the project's own translation units with the default build's compile
# commands (the checks are in .clang-tidy; any finding fails). The fuzz targets and the
# benchmarks are built by their own presets and are left out.
tidy: open-check test-build
	git ls-files '*.cpp' | grep -v -e '^tests/fuzz/' -e '^bench/' | \
	  xargs -P $(JOBS) -n 8 clang-tidy -p build --quiet

# core/files is the one opener of a user's path: `::open(` stands only under core/ (the tests
# and benchmarks make their own files).
open-check:
	@if git grep --untracked -n -E '(^|[^[:alnum:]_])::open\(' -- '*.cpp' '*.hpp' '*.c' '*.mm' \
	    ':!core/' ':!tests/' ':!bench/'; then \
	  echo "open-check: open paths through core/files, not ::open"; exit 1; fi

clean:
	rm -rf build build-sanitize build-bench build-fuzz
