# The front door. `make demo` runs the main job, `make test` builds and passes every test.
BUILD   ?= build
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
WERROR  ?= $(if $(CI),ON,OFF)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test demo wireguard clean

all: build

deps:
	tools/deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERROWICK_WERROR=$(WERROR) $(CMAKE_FLAGS)

configure: $(BUILD)/CMakeCache.txt

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

test: build wireguard
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Until the end-to-end demo lands, the main job shows what the installer accepts.
demo: build
	$(BUILD)/ferrowick --help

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
