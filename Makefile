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
# undefined-behaviour sanitizers; tools/fuzz): every src/**/*_fuzz.cpp and
# menubar/*_fuzz.cpp, from its kept corpus in tests/fuzz/. Needs clang-16 and
# libclang-rt-16-dev (tools/deps). `make test` runs each for 30 seconds;
# `make fuzz` for FUZZ_SECONDS each; `make fuzz-long` for FUZZ_RUNS inputs
# each, one target at a time; `make fuzz-merge` minimises the kept corpora
# with what the runs found. To leave the machine to other work, nice alone is
# not enough where the kernel shares the processor between sessions first
# (autogroups, Linux's default): a niced run in a session of its own still
# takes that session's whole share. Lower the session itself:
#   setsid sh -c 'echo 19 > /proc/self/autogroup; exec nice -n 19 make fuzz-long'
# The long runs count a feature as rare only while it has been hit at most 16
# times (libFuzzer's default, 255, keeps thousands of features on the list it
# searches at every execution): in runs of equal time from the same kept
# corpus, ending at the same coverage, uapi_fuzz ran 4.1 times as many
# inputs, shared_files_fuzz 1.7 times, stored_fuzz 1.1 times. Idle-time runs
# are starved whenever the machine is busy, so an input gets 120 s before it
# counts as a hang.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_RUNS ?= 10000000
FUZZ_LONG_SECONDS ?= 0# a time limit per target for the long runs; 0: none
FUZZ_LONG_OPTIONS ?= -entropic_feature_frequency_threshold=16 -timeout=120
FUZZ_TARGETS ?= $(shell tools/fuzz targets)
.PHONY: fuzz fuzz-build fuzz-long fuzz-merge
fuzz-build:
	JOBS=$(JOBS) tools/fuzz build $(FUZZ_BUILD) $(FUZZ_TARGETS)
fuzz: fuzz-build
	@for t in $(FUZZ_TARGETS); do tools/fuzz run $(FUZZ_BUILD) $$t -max_total_time=$(FUZZ_SECONDS) || exit 1; done
fuzz-long: fuzz-build
	@for t in $(FUZZ_TARGETS); do tools/fuzz run $(FUZZ_BUILD) $$t -runs=$(FUZZ_RUNS) -max_total_time=$(FUZZ_LONG_SECONDS) $(FUZZ_LONG_OPTIONS) || exit 1; done
fuzz-merge: fuzz-build
	@for t in $(FUZZ_TARGETS); do tools/fuzz merge $(FUZZ_BUILD) $$t || exit 1; done

# The supervisor's soak (root): four supervised tunnels in the network lab for
# a day of the supervisor's time, its waits shortened 96-fold (about 20
# minutes), while engines are killed and the workstation's address moves at
# seeded random moments (tests/lab/supervise_soak.py; `make test` runs two hours).
SOAK_HOURS ?= 24
SOAK_FACTOR ?= 96
SOAK_SEED ?= 20261218
.PHONY: soak
soak: build wireguard
	cmake --build $(BUILD) -j $(JOBS) --target supervise_soak
	python3 tests/lab/supervise_soak.py $(BUILD)/supervise_soak --world-hours $(SOAK_HOURS) --factor $(SOAK_FACTOR) --seed $(SOAK_SEED)

# Benchmarks (need root): whole commands timed beside their nearest peers, and
# the data path (tools/bench/road) beside a direct request and wireguard-go alone.
.PHONY: bench
bench: build wireguard
	tools/bench/startup $(BUILD)/ferrowick
	tools/bench/tunnel $(BUILD)/ferrowick
	tools/bench/regions $(BUILD)/ferrowick
	tools/bench/supervisor $(BUILD)/ferrowick
	tools/bench/road $(BUILD)/ferrowick

# Every command that calls AWS with a share of its requests faulted on the way
# (tests/cloud/fault_proxy.py; needs root), answers held past the client's
# time limit included: install twice, peers, wake --wait, a supervisor pass
# that wakes the gateway, uninstall --delete-stack. FAULT_RATE and FAULT_SEED
# choose the faults; prints the retries and the worst added time.
FAULT_RATE ?= 0.1
FAULT_SEED ?= 7
.PHONY: aws-faults
aws-faults: build wireguard
	FAULT_RATE=$(FAULT_RATE) FAULT_SEED=$(FAULT_SEED) bash tests/cloud/aws_faults_test.sh $(BUILD)/ferrowick long
