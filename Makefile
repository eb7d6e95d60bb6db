# The two entry points of the project: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Compiler cache hits across clones of the project in other folders.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: run test build deps configure bench clean asan tsan fuzz package stress mutate format

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake --preset dev >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Only what the demo runs: the launcher (with the front end it embeds), the
# demo backend (with the demo game's jar it serves) and the signed next release
# it offers. `make test` builds the rest, and checks that these targets alone,
# built in a clean copy of the tree, play the demo game.
RUN_TARGETS := tolvan-launcher tolvan-devserver tolvan_demo_release
run: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target $(RUN_TARGETS)
	@bash scripts/run-demo.sh

# The end-to-end tests on the dev build, the unit and integration suites under
# ASan + UBSan, the fuzz smoke and the front end (see scripts/run-tests.sh).
test: configure
	@JOBS=$(JOBS) bash scripts/run-tests.sh

# Lays every C++ and front-end file out as `make test` checks it.
format:
	@bash scripts/check-format.sh --fix

# The real window under sliders, theme switches and folder choosers for ten
# minutes (`make test` runs 30 s of it); a crash leaves its core file and a
# gdb backtrace in the kept test folder.
stress: configure
	@cmake --build $(BUILD_DIR) --target tolvan_e2e -j $(JOBS)
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -L stress

# A signed release package of the launcher, built by the release preset
# (build-release: -O2, no dev code paths), in build-release/package, and its
# install layout in PACKAGE_ROOT (versions/<v>, current, the .desktop entry);
# see scripts/package.sh. Beside it, the Debian 12 package players install
# (tolvan-launcher_<v>_amd64.deb, scripts/package-deb.sh); NOTES=file gives
# both the release notes. The first run needs the release settings, kept in
# build-release's cache afterwards:
#   make package SIGNING_KEY=release.key RELEASE_SETTINGS="-DTOLVAN_SERVICE_HOST=...
#     -DTOLVAN_DOWNLOAD_HOST=... -DTOLVAN_SPKI_PINS=... -DTOLVAN_UPDATER_PUBKEY=...
#     -DTOLVAN_MANIFEST_SIGNING_KEY=... -DTOLVAN_MOD_SIGNING_KEY=..."
# SIGNING_KEY is the release's minisign secret key; the demo key is refused.
RELEASE_DIR := build-release
RELEASE_SETTINGS ?=
SIGNING_KEY ?=
PACKAGE_ROOT ?= $(RELEASE_DIR)/package/root
NOTES ?=
package: deps
	@[ -n "$(SIGNING_KEY)" ] || { echo "make package: SIGNING_KEY=<the release's minisign secret key> is needed" >&2; exit 2; }
	@cmake --preset release $(RELEASE_SETTINGS) >/dev/null
	@cmake --build $(RELEASE_DIR) --target tolvan-launcher -j $(JOBS)
	@bash scripts/package.sh --release --program $(RELEASE_DIR)/tolvan-launcher --key $(SIGNING_KEY) \
	  --version $$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' $(RELEASE_DIR)/CMakeCache.txt) \
	  --out $(RELEASE_DIR)/package --root $(PACKAGE_ROOT) $(if $(NOTES),--notes $(NOTES))
	@bash scripts/package-deb.sh --program $(RELEASE_DIR)/tolvan-launcher \
	  --version $$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' $(RELEASE_DIR)/CMakeCache.txt) \
	  --out $(RELEASE_DIR)/package $(if $(NOTES),--notes $(NOTES))

# The benchmarks, built in their own folder (build-bench: the release build's
# compiler settings, the demo backend's hosts and keys) and run there; each
# prints JSON lines.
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

# Each guard of tests/mutations broken in turn in a scratch copy of the tree
# (build-mutate), the suites run, and a table of caught / not caught; not part
# of `make test` (its cost). MUTATIONS=name... runs only those entries.
MUTATIONS ?=
mutate: deps
	@JOBS=$(JOBS) bash scripts/run-mutations.sh $(MUTATIONS)

# The fuzz harnesses of tests/fuzz, FUZZ_SECONDS each (a short smoke by default).
FUZZ_SECONDS ?= 5
fuzz: deps
	@JOBS=$(JOBS) bash scripts/run-fuzz.sh $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan build-bench build-release build-release-check
