# Each target does all set-up first; done once, it is only checked.
.PHONY: setup build run test bench clean

setup:
	@scripts/setup

build: setup
	@scripts/build win

# The run needs only the tool and mediainfo.dll beside it, not the tests
# and probes of the Windows build (make build, make test build those).
run: setup
	@scripts/build win vontrell mediainfo_dll
	@scripts/run-sample

test:
	@scripts/test

bench: setup
	@scripts/build bench
	@for b in build/bench/bench/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf build out
