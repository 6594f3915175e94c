# The two commands a newcomer needs: `make run` and `make test`.
JOBS          ?= $(shell nproc)
ARGS          ?=
FUZZ_SECONDS  ?= 60

.PHONY: setup build run test sanitize fuzz bench clean train-data train eval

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
	@set -e; while read -r bin corpus args; do \
	  scratch=build/fuzz/corpus/$$(basename $$bin); mkdir -p $$scratch; \
	  echo "fuzz: $$bin"; \
	  $$bin -max_total_time=$(FUZZ_SECONDS) -timeout=10 $$args $$scratch $$corpus; \
	done < build/fuzz/fuzz-targets.txt

bench: build $(UI_STAMP)
	@set -e; for b in build/default/bench/*_bench; do echo "== $$b"; $$b; done
	bash bench/ui/render.sh

# Training the built-in networks (tools/train). Data sets and checkpoints
# live outside the repository, under TRAIN_DIR; the held-out sets are made
# again from their seeds and checked against their SHA256SUMS lists.
TRAIN_DIR    ?= $(HOME)/.cache/pelorin-train
TRAIN_PY     := /usr/bin/python3
NET          ?=
HELDOUT_SEED := 20260037

train-data:
	@bash scripts/install-deps.sh training
	mkdir -p $(TRAIN_DIR)
	$(TRAIN_PY) tools/train/photos.py > $(TRAIN_DIR)/photos.txt
	$(TRAIN_PY) tools/train/gen_dust.py --set heldout --seed $(HELDOUT_SEED) --count 60 \
	  --out $(TRAIN_DIR)/heldout/dust --sums tools/train/heldout/dust.sha256
	$(TRAIN_PY) tools/train/gen_dust.py --set heldout --seed $(HELDOUT_SEED) --count 60 --variant v4b \
	  --out $(TRAIN_DIR)/heldout/dust-v4b --sums tools/train/heldout/dust-v4b.sha256
	$(TRAIN_PY) tools/train/gen_grain.py --set heldout --seed $(HELDOUT_SEED) --count 40 \
	  --out $(TRAIN_DIR)/heldout/grain --sums tools/train/heldout/grain.sha256
	$(TRAIN_PY) tools/train/gen_wb.py --set heldout --seed $(HELDOUT_SEED) --count 200 \
	  --out $(TRAIN_DIR)/heldout/wb --sums tools/train/heldout/wb.sha256

# make train NET=dust|dust-v4b|grain|wb: the model file into models/, its
# entry into models/MANIFEST.json, PyTorch's output of the file for a
# seeded input into testdata/nn/shipped/ (tools/train/roundtrip.py), which
# the runtime's tests compare with, and a copy of the file among the
# loader's fuzz seeds. TRAIN_ARGS go to the trainer (for
# example --workers 2 --minutes 30).
TRAIN_ARGS   ?=
TRAIN_COMMON  = --manifest models/MANIFEST.json --threads $(JOBS) --checkpoint-dir $(TRAIN_DIR)/checkpoints --resume $(TRAIN_ARGS)
train:
	@case "$(NET)" in \
	  dust) $(TRAIN_PY) tools/train/train_dust.py --out models/dust.kvnn $(TRAIN_COMMON) ;; \
	  dust-v4b) $(TRAIN_PY) tools/train/train_dust.py --v4b --out models/dust-v4b.kvnn $(TRAIN_COMMON) ;; \
	  grain) $(TRAIN_PY) tools/train/train_grain.py --out models/grain.kvnn $(TRAIN_COMMON) ;; \
	  wb) $(TRAIN_PY) tools/train/train_wb.py --out models/wb.kvnn $(TRAIN_COMMON) ;; \
	  *) echo "make train: NET must be one of: dust dust-v4b grain wb (got '$(NET)')" >&2; exit 2 ;; \
	esac && \
	if [ -f models/$(NET).kvnn ]; then \
	  $(TRAIN_PY) tools/train/roundtrip.py models/$(NET).kvnn && \
	  cp models/$(NET).kvnn testdata/fuzz/nn/load/$(NET).kvnn; \
	fi

# make eval NET=...: the real callers over the net's held-out set, through
# pelorin-nneval (tools/nnprep), with the candidate file in models/; the
# figures (JSON) go to $(TRAIN_DIR)/eval-$(NET).json and to the screen.
# The dust, grain and wb nets are then judged by their gates
# (tools/train/evaluation.py; grain against OpenCV's non-local means,
# tools/train/peer_grain.py, on the same set); RECORD=1 writes the figures
# into models/MANIFEST.json and models/EVALUATION.md.
NNEVAL := ./build/default/tools/nnprep/pelorin-nneval
eval: build
	@case "$(NET)" in \
	  dust|dust-v4b) cmd=dust ;; \
	  grain|wb) cmd=$(NET) ;; \
	  *) echo "make eval: NET must be one of: dust dust-v4b grain wb (got '$(NET)')" >&2; exit 2 ;; \
	esac && \
	mkdir -p $(TRAIN_DIR) && \
	$(NNEVAL) $$cmd --model models/$(NET).kvnn --set $(TRAIN_DIR)/heldout/$(NET) > $(TRAIN_DIR)/eval-$(NET).json.part && \
	mv $(TRAIN_DIR)/eval-$(NET).json.part $(TRAIN_DIR)/eval-$(NET).json && \
	cat $(TRAIN_DIR)/eval-$(NET).json && \
	case "$(NET)" in \
	  dust|wb) $(TRAIN_PY) tools/train/evaluation.py $(NET) $(TRAIN_DIR)/eval-$(NET).json $(if $(RECORD),--record) ;; \
	  grain) $(TRAIN_PY) tools/train/peer_grain.py --set $(TRAIN_DIR)/heldout/grain > $(TRAIN_DIR)/peer-grain.json && \
	    $(TRAIN_PY) tools/train/evaluation.py grain $(TRAIN_DIR)/eval-grain.json \
	      --peer $(TRAIN_DIR)/peer-grain.json $(if $(RECORD),--record) ;; \
	esac

clean:
	rm -rf build
