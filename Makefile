# The two entry points of the project: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Compiler cache hits across clones of the project in other folders.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: run test build deps configure bench clean asan tsan fuzz package

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake --preset dev >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@bash scripts/run-demo.sh

# The end-to-end tests on the dev build, the unit and integration suites under
# ASan + UBSan, the fuzz smoke and the front end (see scripts/run-tests.sh).
test: configure
	@JOBS=$(JOBS) bash scripts/run-tests.sh

# A signed release package of the launcher in $(BUILD_DIR)/package and its
# install layout in PACKAGE_ROOT (versions/<v>, current, the .desktop entry);
# see scripts/package.sh. SIGNING_KEY is the minisign secret key: the demo key
# by default, which only dev builds trust.
SIGNING_KEY ?= tests/support/test_pki/demo_update.key
PACKAGE_ROOT ?= $(BUILD_DIR)/package/root
package: build
	@bash scripts/package.sh --program $(BUILD_DIR)/tolvan-launcher --key $(SIGNING_KEY) \
	  --version $$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' $(BUILD_DIR)/CMakeCache.txt) \
	  --out $(BUILD_DIR)/package --root $(PACKAGE_ROOT)

# The benchmarks, built in their own optimised folder (build-bench: the dev
# build's settings at -O2) and run there; each prints JSON lines.
BENCH_DIR := build-bench
bench: deps
	@cmake --preset bench >/dev/null
	@cmake --build $(BENCH_DIR) -j $(JOBS) --target benchmarks
	@BUILD_DIR=$(BENCH_DIR) bash scripts/run-bench.sh

# The unit and integration suites under AddressSanitizer + UndefinedBehaviorSanitizer,
# and under ThreadSanitizer (build-asan, build-tsan).
asan: deps
	@JOBS=$(JOBS) bash scripts/run-sanitized.sh asan

tsan: deps
	@JOBS=$(JOBS) bash scripts/run-sanitized.sh tsan

# The fuzz harnesses of tests/fuzz, FUZZ_SECONDS each (a short smoke by default).
FUZZ_SECONDS ?= 5
fuzz: deps
	@JOBS=$(JOBS) bash scripts/run-fuzz.sh $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan build-bench
