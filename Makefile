# The two commands a newcomer needs: `make run` and `make test`.
JOBS          ?= $(shell nproc)
ARGS          ?=
FUZZ_SECONDS  ?= 60

.PHONY: setup build run test sanitize fuzz bench clean

setup:
	@bash scripts/install-deps.sh

build: setup
	cmake --preset default
	cmake --build --preset default -j$(JOBS)

run: build
	./build/default/src/cmd/pelorin/pelorin $(ARGS)

# The browser tests' npm package, installed again whenever the lock changes.
UI_STAMP := build/tests-ui-npm.stamp
$(UI_STAMP): tests/ui/package-lock.json tests/ui/package.json
	cd tests/ui && npm ci --ignore-scripts --no-audit --no-fund
	@mkdir -p build && touch $@

test: build $(UI_STAMP)
	ctest --preset default -j$(JOBS)

sanitize: setup $(UI_STAMP)
	cmake --preset asan
	cmake --build --preset asan -j$(JOBS)
	ctest --preset asan -j$(JOBS)
	cmake --preset tsan
	cmake --build --preset tsan -j$(JOBS)
	ctest --preset tsan -j$(JOBS)

# Each libFuzzer target runs for FUZZ_SECONDS; new inputs go to a scratch
# folder, the committed seed corpus is only read.
fuzz: setup
	cmake --preset fuzz
	cmake --build --preset fuzz -j$(JOBS)
	@set -e; while read -r bin corpus; do \
	  scratch=build/fuzz/corpus/$$(basename $$bin); mkdir -p $$scratch; \
	  echo "fuzz: $$bin"; \
	  $$bin -max_total_time=$(FUZZ_SECONDS) -timeout=10 $$scratch $$corpus; \
	done < build/fuzz/fuzz-targets.txt

bench: build $(UI_STAMP)
	@set -e; for b in build/default/bench/*_bench; do echo "== $$b"; $$b; done
	bash bench/ui/render.sh

clean:
	rm -rf build
