# Two commands for a fresh Debian 12 machine:
#   make run    installs every dependency, builds, and starts the program
#   make test   installs every dependency, builds, and runs every suite
# Both are idempotent and quick when nothing changed.

SHELL := /bin/bash
JOBS ?= $(shell nproc)
UI := apps/client/ui
BUILD := build
BUILD_ASAN := build-asan
# Warnings are errors in CI; locally they are shown but do not stop the build.
WERROR := $(if $(CI),ON,OFF)
CMAKE_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_WERROR=$(WERROR)
# The sanitizer build runs the unit and integration tests only: no benchmarks. It is
# clang's, with libFuzzer's coverage in every library, so that the fuzzers (fuzz/) link
# against the same objects instead of a third build compiling everything again.
ASAN_FLAGS := -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=ON -DTARNWICK_WITH_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTARNWICK_FUZZ=ON

.PHONY: run test deps apt npm extension build build-asan ui commands commands-check format format-check lint test-native test-asan test-stress test-ui test-e2e bench clean package test-package release

run: deps build ui
	bash scripts/run.sh

# Every stage in order, timed (scripts/test.sh prints the times at the end).
test:
	@bash scripts/test.sh

deps: apt npm extension

apt:
	@bash scripts/install-deps.sh

npm: $(UI)/node_modules/.package-lock.json

$(UI)/node_modules/.package-lock.json: $(UI)/package.json $(UI)/package-lock.json
	cd $(UI) && npm ci --no-audit --no-fund
	@touch $@

extension: apt
	@bash scripts/build-crsqlite.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

# The program carries the built UI (apps/client/ui/dist), so the UI is built
# first; a clean clone gets the real UI in its first build. This tree builds what
# runs and ships: the program (with the extension beside it) and the relay. The
# C++ suites are built and run in the sanitizer build (make test-asan); make
# test-native builds and runs them here too, optimised by GCC.
PROGRAMS := tarnwick tarnwick-relay
build: ui $(BUILD)/CMakeCache.txt
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j$(JOBS) --target $(PROGRAMS)

# A sanitizer build tree configured with another compiler (older checkouts used GCC's)
# is set up again: CMake cannot change the compiler of a configured tree.
build-asan: ui
	@if [ -f $(BUILD_ASAN)/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++' $(BUILD_ASAN)/CMakeCache.txt; then \
	  rm -rf $(BUILD_ASAN); fi
	cmake -S . -B $(BUILD_ASAN) $(CMAKE_FLAGS) $(ASAN_FLAGS) >/dev/null
	cmake --build $(BUILD_ASAN) -j$(JOBS)

# The UI layer's command names and argument types, generated from the built program's
# catalogue (scripts/gen-commands.sh): run `make commands` after changing a command in
# apps/client/src/lib/catalogue.cc and commit the result. commands-check, a stage of
# `make test`, fails when the checked-in file is not what the program says.
commands: build
	bash scripts/gen-commands.sh $(BUILD)/apps/client/tarnwick

commands-check: build
	bash scripts/gen-commands.sh --check $(BUILD)/apps/client/tarnwick

# Rebuilt when a file it is built from changed; tests are not part of it.
UI_DIST := $(UI)/dist/index.html
UI_SOURCES = $(filter-out $(UI)/e2e/% %.test.ts %.test.tsx,$(wildcard $(shell git ls-files -co --exclude-standard -- $(UI))))

ui: $(UI_DIST)

$(UI_DIST): $(UI)/node_modules/.package-lock.json $(UI_SOURCES)
	cd $(UI) && npm run --silent build

CXX_SOURCES = $(shell git ls-files -co --exclude-standard -- 'apps/*.cc' 'apps/*.h' 'apps/*.cpp' 'apps/*.hpp' 'bench/*.cc' 'bench/*.h' 'bench/*.cpp' 'bench/*.hpp' 'fuzz/*.cc' 'fuzz/*.h')

# Both languages: clang-format for the C++, Prettier (apps/client/ui/.prettierrc.json) for the UI.
format: npm
	@clang-format -i $(CXX_SOURCES)
	cd $(UI) && npx prettier --write --log-level warn .

format-check: npm
	@clang-format --dry-run --Werror $(CXX_SOURCES)
	cd $(UI) && npx prettier --check --log-level warn .

# Every check that reads the sources without running them: both formatters, then the UI's
# types (tsc) and lint rules (ESLint, apps/client/ui/eslint.config.js), warnings included,
# and the engine's import cycles (dependency-cruiser, apps/client/ui/.dependency-cruiser.mjs).
lint: format-check
	cd $(UI) && npx tsc --noEmit && npx eslint --max-warnings 0 . && \
	  npx depcruise engine --config .dependency-cruiser.mjs --output-type err

test-native: build
	cmake --build $(BUILD) -j$(JOBS)
	ctest --test-dir $(BUILD) -j2 --output-on-failure --timeout 300

# The C++ suites under the sanitizers; test-stress runs the same tests the same way.
SANITIZER_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
CTEST_ASAN := ctest --test-dir $(BUILD_ASAN) --output-on-failure --timeout 600 -LE e2e

test-asan: build-asan
	$(SANITIZER_ENV) $(CTEST_ASAN) -j2

# Not part of `make test`: the C++ suites under the sanitizers on every core and then on
# two, each test up to three times, and the Vitest suites three times; it stops at the
# first pass that fails and names it (scripts/test-stress.sh).
test-stress: build-asan npm
	$(SANITIZER_ENV) CTEST='$(CTEST_ASAN)' bash scripts/test-stress.sh

test-ui: npm
	cd $(UI) && npm run --silent typecheck && npx vitest run

test-e2e: build ui
	bash scripts/e2e.sh

# The libFuzzer targets of fuzz/ (built in the sanitizer build), each run for
# FUZZ_SECONDS on a copy of its seed corpus after its saved regression inputs.
FUZZ_SECONDS ?= 20
.PHONY: fuzz
fuzz: build-asan
	FUZZ_BUILD=$(BUILD_ASAN) bash scripts/fuzz.sh $(FUZZ_SECONDS)

# The benchmark programs are not part of `make build`; they are built here.
bench: build
	cmake --build $(BUILD) --target benchmarks -j$(JOBS)
	bash bench/run.sh

# The Debian packages tarnwick and tarnwick-relay, into build/packages/.
package: deps build
	bash scripts/package.sh

# Builds and checks the packages; where CI is set (or TARNWICK_PACKAGE_INSTALL_TEST=1)
# also installs them on this machine, runs both, and purges them again.
test-package: package
	@if [ -n "$(CI)" ] || [ "$(TARNWICK_PACKAGE_INSTALL_TEST)" = 1 ]; then \
	  bash scripts/package-test.sh; \
	else \
	  echo "test-package: install test skipped (it installs and purges the packages; set CI=1 or TARNWICK_PACKAGE_INSTALL_TEST=1)"; \
	fi

# The signed update feed in releases/: make release KEY=minisign.key BASE_URL=https://updates.example
release: build
	bash scripts/release.sh --key "$(KEY)" --base-url "$(BASE_URL)" $(if $(VERSION),--version $(VERSION))

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) build-fuzz $(UI)/dist
