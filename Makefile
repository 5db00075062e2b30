# The front door. `make demo` runs the main job, `make test` builds and passes every test.
BUILD   ?= build
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
WERROR  ?= $(if $(CI),ON,OFF)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test demo wireguard clean package

all: build

deps:
	tools/deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERROWICK_WERROR=$(WERROR) $(CMAKE_FLAGS)

configure: $(BUILD)/CMakeCache.txt

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

# Every suite, as on a new machine, failing when a suite leaves anything
# running or mounted (tools/harness/test-run).
test: build wireguard
	tools/harness/test-run $(BUILD) --output-on-failure -j $(JOBS)

# Install and uninstall killed with SIGKILL at every step boundary, then run
# again, in one local-cloud world (tests/cloud/kill_anywhere_test.sh; root;
# about half an hour). `make test` runs two of its points.
.PHONY: kill-matrix
kill-matrix: build wireguard
	bash tests/cloud/kill_anywhere_test.sh $(BUILD)/ferrowick

# The main job: `ferrowick install` against the local cloud, the service
# fetched over HTTPS from outside, then everything taken down (tools/demo;
# root). KEEP=1 keeps the world up afterwards.
KEEP ?=
demo: deps configure
	cmake --build $(BUILD) -j $(JOBS) --target ferrowick
	KEEP='$(KEEP)' tools/demo $(BUILD)/ferrowick

# The Debian package: $(BUILD)/ferrowick_VERSION_ARCH.deb, CPack over the
# install rules (the program, the app, the man page, the completions).
package: build
	cmake --build $(BUILD) --target package

# The development engine: build/../third_party/wireguard-go.
wireguard:
	@mkdir -p third_party
	@if [ "$$(uname)" = Darwin ]; then \
	  src=$$(brew --prefix wireguard-go)/bin/wireguard-go; \
	else \
	  src=$$(command -v wireguard-go || true); \
	  [ -n "$$src" ] || { tools/deps && src=$$(command -v wireguard-go); }; \
	fi; \
	cmp -s "$$src" third_party/wireguard-go || cp "$$src" third_party/wireguard-go

clean:
	rm -rf $(BUILD)

# The source archive a release is built from (the Homebrew formula's url):
# $(BUILD)/ferrowick-VERSION.tar.gz of the committed tree, with the commit
# written into cmake/archive_commit; prints its sha256 for the formula.
VERSION := $(shell awk '/^project.ferrowick VERSION/ { print $$3 }' CMakeLists.txt)
.PHONY: dist
dist:
	@mkdir -p $(BUILD)
	git archive --format=tar.gz --prefix=ferrowick-$(VERSION)/ -o $(BUILD)/ferrowick-$(VERSION).tar.gz HEAD
	@sha256sum $(BUILD)/ferrowick-$(VERSION).tar.gz

# Fuzz the parsers of outside input (clang's libFuzzer with address and
# undefined-behaviour sanitizers): FUZZ_SECONDS per target. Needs clang-16 and
# libclang-rt-16-dev. Clang 16 handles everything std::expected needs but does
# not yet announce it, so the library's guard is told.
FUZZ_SECONDS ?= 60
FUZZ_CXX ?= clang++-16
FUZZ_TARGETS ?= conf_fuzz uapi_fuzz aws_fuzz stored_fuzz
.PHONY: fuzz
fuzz:
	cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  "-DCMAKE_CXX_FLAGS=-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined" \
	  -DFERROWICK_FUZZ=ON -DFERROWICK_TESTS=OFF
	cmake --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS)
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus/$$t; \
	  build-fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 build-fuzz/corpus/$$t $$(case $$t in aws_fuzz) echo src/aws/testdata;; stored_fuzz) echo src/profile/testdata;; *) echo src/tunnel/testdata;; esac) || exit 1; \
	done

# Benchmarks (need root): whole commands timed beside their nearest peers.
.PHONY: bench
bench: build wireguard
	tools/bench/startup $(BUILD)/ferrowick
	tools/bench/tunnel $(BUILD)/ferrowick
	tools/bench/regions $(BUILD)/ferrowick
	tools/bench/supervisor $(BUILD)/ferrowick
