# Entry points: `make run`, `make test`, `make bench`. Each does its own set-up.
BUILD      ?= build
BUILD_SAN  ?= build-san
BUILD_FUZZ ?= build-fuzz
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all help setup setup-system configure build test test-sanitize fuzz run bench clean

all: build

help:
	@echo 'Targets (each but clean does the set-up it needs first):'
	@echo '  make run            build k37_device and its peers, boot the device, open its shell here'
	@echo '  make test           build everything, run every test; JUnit report in $(BUILD)/junit.xml'
	@echo '  make bench          build, print every benchmark figure ("name: value unit")'
	@echo '  make test-sanitize  the tests again under ASan and UBSan, in $(BUILD_SAN)'
	@echo '  make fuzz           bounded libFuzzer runs of tests/fuzz_targets.list (clang), in $(BUILD_FUZZ)'
	@echo '  make build, make    build everything in $(BUILD)'
	@echo '  make configure      only set up and configure $(BUILD)'
	@echo '  make setup          apt packages (root installs them, a user is told), the dependency'
	@echo '                      sources, the Node.js check and the controller'"'"'s npm packages'
	@echo '  make setup-system   as root: only what needs root (apt packages, the source entry),'
	@echo '                      saying what it does; then a user runs make setup'
	@echo '  make clean          remove the build directories'
	@echo 'Variables (make VAR=VALUE TARGET, or from the environment):'
	@echo '  RUN_DIR=DIR         run: the run directory (default run); read by scripts/run.sh'
	@echo '  WIFI_WIRED=none|socket|tap:NAME'
	@echo '                      run: the Wi-Fi segment'"'"'s wired side (default: a TAP tap0 where one'
	@echo '                      can be made, else none); read by scripts/run.sh'
	@echo '  MIVO_DEPS_DIR=DIR   setup and the build: the dependency cache (default ~/.cache/k37-deps);'
	@echo '                      read by scripts/fetch_deps.sh and by CMake when it configures'
	@echo '  JOBS=N              build, test, test-sanitize, fuzz, run, bench: parallel jobs (default nproc)'
	@echo '  K37_TEST_NO_NAMESPACES=1'
	@echo '                      test, test-sanitize, bench: the device-level tests and benchmarks act as'
	@echo '                      on a machine without network namespaces (they skip, saying why)'
	@echo '  BUILD, BUILD_SAN, BUILD_FUZZ=DIR'
	@echo '                      the build directories (build, build-san, build-fuzz)'
	@echo '  CMAKE_ARGS=...      more CMake arguments when it configures (e.g. a compiler launcher)'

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
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --output-junit junit.xml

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
