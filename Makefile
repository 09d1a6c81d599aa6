# Ferryline: `make run` installs what is missing, builds and starts the application;
# `make test` installs, builds and runs every test suite; `make bench` runs the benchmarks.
BUILD ?= build
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?=
# The engine to embed: a real `tdl` for this system; empty for the bundled stand-in.
FERRY_ENGINE ?=
export CMAKE_GENERATOR ?= Ninja

.PHONY: all setup frontend build run test test-cpp test-frontend test-e2e bench fuzz clean

all: build

setup:
	@bash scripts/setup.sh

# The page's built files are embedded into the executable, so they are built first.
frontend: setup
	@cd frontend && npm run --silent build

build: frontend
	@cmake -S . -B $(BUILD) -DFERRY_ENGINE="$(FERRY_ENGINE)" $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@bash scripts/run.sh $(BUILD)

test: build
	@bash scripts/test.sh $(BUILD)

bench: build
	@cmake --build $(BUILD) -j $(JOBS) --target bench
	@bash scripts/bench.sh $(BUILD)

fuzz: setup
	@bash scripts/fuzz.sh

clean:
	rm -rf $(BUILD) frontend/dist
