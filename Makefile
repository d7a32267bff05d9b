# Entry points: `make run`, `make test`, `make bench`. Each does its own set-up.
BUILD      ?= build
BUILD_SAN  ?= build-san
BUILD_FUZZ ?= build-fuzz
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all setup setup-system configure build test test-sanitize fuzz run bench clean

all: build

setup:
	@bash scripts/setup.sh

# The part of the set-up that needs root (packages, the source entry), for a
# user who then runs `make setup` as themselves.
setup-system:
	@bash scripts/setup.sh --system

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-sanitize: setup
	@cmake -S . -B $(BUILD_SAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMIVO_SANITIZE=ON $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD_SAN) -j $(JOBS)
	@ctest --test-dir $(BUILD_SAN) --output-on-failure -j $(JOBS)

# Bounded libFuzzer runs of every target in tests/fuzz_targets.list (clang).
fuzz: setup
	@cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DMIVO_FUZZ=ON $(CMAKE_ARGS) >/dev/null
	@bash scripts/fuzz.sh $(BUILD_FUZZ) $(JOBS)

# What it runs and the programs that drive it, not the tests.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target k37_device k37_peer k37_central
	@bash scripts/run.sh $(BUILD)

# Fails, naming the benchmark, when one crashes, fails or prints no figure.
bench: build
	@cmake --build $(BUILD) -j $(JOBS) --target benches
	@bash scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_FUZZ)
