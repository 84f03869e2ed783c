# Each target does all set-up first; done once, it is only checked.
.PHONY: setup build run test bench clean

setup:
	@scripts/setup

build: setup
	@scripts/build win

run: build
	@scripts/run-sample

test:
	@scripts/test

bench: setup
	@scripts/build bench
	@for b in build/bench/bench/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf build out
