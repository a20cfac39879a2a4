# make demo   installs what is missing, builds, and runs the demonstration
# make demo-clean   stops and removes everything that make demo set up
# make test   installs what is missing, builds, and runs the whole test suite
# make test-sanitize   the same suite under AddressSanitizer and UBSan
# make faults   the fault-injection scenarios with their audits (root; about 7 minutes)
# make fuzz   runs each fuzz target with libFuzzer for FUZZ_SECONDS (clang)
# make memcheck   the fault monitor under valgrind's memcheck for MEMCHECK_ROUNDS probe rounds
BUILD ?= build
SAN_BUILD ?= build-san
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
MEMCHECK_ROUNDS ?= 100
FUZZ_TARGETS ?= port_list text_conv overrides ward_tag notification ldap_reply registration wardctl_args ward_record orchadm_args
JOBS ?= $(shell nproc)

.PHONY: all deps build test test-sanitize fuzz demo demo-clean install clean format bench memcheck faults

all: build

deps:
	@sh scripts/deps.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

test-sanitize: deps
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DORCH_SANITIZE=ON
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900

# Each target runs on a scratch copy of its committed corpus, so that what
# the fuzzer adds does not grow the repository; inputs that crash land in
# fuzz/findings/<target>/.
fuzz:
	sh scripts/deps.sh clang
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORCH_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(patsubst %,%_fuzz,$(FUZZ_TARGETS))
	@for t in $(FUZZ_TARGETS); do \
	  rm -rf $(FUZZ_BUILD)/fuzz-corpus/$$t && mkdir -p $(FUZZ_BUILD)/fuzz-corpus/$$t fuzz/findings/$$t && \
	  cp fuzz/corpus/$$t/* $(FUZZ_BUILD)/fuzz-corpus/$$t/ && \
	  echo "== $$t ($(FUZZ_SECONDS) s)" && \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/fuzz/lsan.supp \
	  $(FUZZ_BUILD)/bin/$${t}_fuzz -max_total_time=$(FUZZ_SECONDS) -close_fd_mask=3 \
	    -artifact_prefix=fuzz/findings/$$t/ $(FUZZ_BUILD)/fuzz-corpus/$$t 2>&1 | \
	    grep -E '^#[0-9]+.*DONE|^Done|ERROR|SUMMARY|artifact' || true; \
	  if ls fuzz/findings/$$t/* >/dev/null 2>&1; then echo "findings in fuzz/findings/$$t"; fi; \
	done

demo: build
	sh scripts/demo.sh $(BUILD)

demo-clean:
	sh scripts/demo.sh --clean $(BUILD)

install: build
	cmake --install $(BUILD)

format:
	find src tests bench -name '*.cc' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(SAN_BUILD)

bench: build
	sh bench/run.sh $(BUILD)

# Installs valgrind (only this target needs it) and fails on any memcheck
# error or on lost bytes that grow between round 10 and the last.
memcheck: build
	sh scripts/memcheck-probe.sh $(BUILD) $(MEMCHECK_ROUNDS)

faults: build
	$(BUILD)/bin/fault_runner
