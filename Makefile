# Entry points: `make run`, `make test`, `make bench`. Each does its own set-up.
BUILD      ?= build
BUILD_SAN  ?= build-san
BUILD_FUZZ ?= build-fuzz
FUZZ_SECONDS ?= 30
FUZZ_BLE_SECONDS ?= 15
FUZZ_KEY_STORE_SECONDS ?= 15
FUZZ_BACKUP_SECONDS ?= 10
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all setup configure build test test-sanitize fuzz run bench clean

all: build

setup:
	@bash scripts/setup.sh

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

# The link's receive path and message decoders under libFuzzer (clang).
fuzz: setup
	@cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzz_intercom_frame
	@mkdir -p $(BUILD_FUZZ)/corpus
	@$(BUILD_FUZZ)/tests/intercom/fuzz_intercom_frame -max_total_time=$(FUZZ_SECONDS) -seed=1 \
		-print_final_stats=1 $(BUILD_FUZZ)/corpus > $(BUILD_FUZZ)/fuzz.log 2>&1; \
		rc=$$?; tail -n 12 $(BUILD_FUZZ)/fuzz.log; [ $$rc -eq 0 ] || exit $$rc
	@cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzz_ble
	@mkdir -p $(BUILD_FUZZ)/corpus_ble
	@$(BUILD_FUZZ)/tests/services/ble/fuzz_ble -max_total_time=$(FUZZ_BLE_SECONDS) -seed=1 \
		-print_final_stats=1 $(BUILD_FUZZ)/corpus_ble > $(BUILD_FUZZ)/fuzz_ble.log 2>&1; \
		rc=$$?; tail -n 12 $(BUILD_FUZZ)/fuzz_ble.log; [ $$rc -eq 0 ] || exit $$rc
	@cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzz_key_store fuzz_backup_server
	@mkdir -p $(BUILD_FUZZ)/corpus_key_store $(BUILD_FUZZ)/corpus_backup
	@$(BUILD_FUZZ)/tests/crypto/fuzz_key_store -max_total_time=$(FUZZ_KEY_STORE_SECONDS) -seed=1 \
		-print_final_stats=1 $(BUILD_FUZZ)/corpus_key_store > $(BUILD_FUZZ)/fuzz_key_store.log 2>&1; \
		rc=$$?; tail -n 12 $(BUILD_FUZZ)/fuzz_key_store.log; [ $$rc -eq 0 ] || exit $$rc
	@$(BUILD_FUZZ)/tests/crypto_backup/fuzz_backup_server -max_total_time=$(FUZZ_BACKUP_SECONDS) -seed=1 \
		-print_final_stats=1 $(BUILD_FUZZ)/corpus_backup > $(BUILD_FUZZ)/fuzz_backup.log 2>&1; \
		rc=$$?; tail -n 12 $(BUILD_FUZZ)/fuzz_backup.log; exit $$rc

run: build
	@bash scripts/run.sh $(BUILD)

bench: build
	@for b in $(BUILD)/tests/bench/bench_*; do [ -x "$$b" ] && "$$b"; done; true

clean:
	rm -rf $(BUILD) $(BUILD_SAN)
