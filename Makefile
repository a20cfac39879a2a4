# make demo   installs what is missing, builds, and runs the demonstration
# make demo-cluster   the same on a test bed of three nodes: the owner's power cut (root)
# make demo-clean   stops and removes everything that make demo and make demo-cluster set up
# make test   installs what is missing, builds, and runs the whole test suite
# make test-sanitize   the same suite under AddressSanitizer and UBSan
# make test-release   Release builds with GCC and with clang (installed when
#                     missing), each running the quick tests RELEASE_TESTS;
#                     RELEASE_COMPILERS=clang for one of them
# make deb   the Debian packages (orvel-platform, orvel-dirsrv) in DEB_DIR,
#            built from a copy of the tree there, with the quick tests
# make test-deb   builds them, installs them on this machine, runs a node
#                 with a directory server from the installed files, upgrades
#                 it under the running server, removes and purges (root)
# make faults   the fault-injection scenarios with their audits (root; about 7 minutes)
# make faults-cluster   node loss and partitions on a test bed of three nodes (root; about 2 minutes)
# make bench-cluster   node loss side by side on the test bed: orvel under orchd
#                      against Pacemaker with Corosync (root; about 25 minutes
#                      at BENCH_SAMPLES=5); installs pacemaker, corosync and
#                      resource-agents, starting none of their services;
#                      then the idle cost and scale benchmark below
# make bench-cluster-scale   idle cost of a cluster on etcd (3 and 16 nodes) and a 16-node
#                           takeover of a powered-off node's groups, 200 groups (root; about 6 minutes)
# make fuzz   runs each fuzz target with libFuzzer for FUZZ_SECONDS (clang)
# make memcheck   the fault monitor under valgrind's memcheck for MEMCHECK_ROUNDS probe rounds
#
# WERROR=ON makes every compiler warning an error (cmake -DORCH_WERROR=ON), as
# CI builds (.ci/run) and developers should: make test WERROR=ON, or export
# WERROR=ON once.  It is off by default so that a user or packager with
# another compiler is not stopped by a warning new to it.  Every make run
# gives it to cmake again, so a build directory follows the latest run.
BUILD ?= build
SAN_BUILD ?= build-san
REL_BUILD ?= build-release
CLANG_BUILD ?= build-clang
WERROR ?= OFF
# The quick tests of test-release, which start no daemon: librmx and its
# SQLite store, clockcap, and every parser on its seed corpus (not the
# store's cases on a real etcd cluster).
RELEASE_TESTS ?= ^(rmx|clockcap|fuzz\.replay)\.
RELEASE_SKIP ?= ^rmx\.etcd$$
# Left out of test-sanitize: the node-loss scenarios on the test bed and
# the directory server's failover, whose code under test (orchd, wardctl,
# the agent) the sanitizers already see in the two-node failover cases;
# they are minutes of waiting for leases on a small machine.
SAN_SKIP ?= ^(cluster\.|testbed\.|orvel\.dirsrv_failover$$)
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
MEMCHECK_ROUNDS ?= 100
BENCH_SAMPLES ?= 5
FUZZ_TARGETS ?= port_list text_conv overrides ward_tag notification ldap_reply registration wardctl_args ward_record orchadm_args etcd_values etcd_gateway etcd_wire orch_fence
JOBS ?= $(shell nproc)
# Tests run at least four at a time: most of their time is waiting (for a
# lease, a time-out, a server's start), and on two cores the suite used a
# third of them at -j2 and passed in half the time at -j4.
TEST_JOBS ?= $(shell n=$$(nproc); [ $$n -lt 4 ] && n=4; echo $$n)
RELEASE_COMPILERS ?= gcc clang
DEB_DIR ?= build-deb

.PHONY: deb test-deb release-gcc release-clang all deps build test test-sanitize test-release fuzz demo demo-cluster demo-clean install clean format bench bench-cluster memcheck faults faults-cluster bench-cluster-scale

all: build

deps:
	@sh scripts/deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORCH_WERROR=$(WERROR)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 600

test-sanitize: deps
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DORCH_SANITIZE=ON -DORCH_WERROR=$(WERROR)
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 900 -E '$(SAN_SKIP)'

# At -O3 compilers see (and warn about) more than at -O2, and clang warns of
# other things than GCC.
test-release: $(addprefix release-,$(RELEASE_COMPILERS))

release-gcc: deps
	CC=gcc CXX=g++ cmake -S . -B $(REL_BUILD) -DCMAKE_BUILD_TYPE=Release -DORCH_WERROR=$(WERROR)
	cmake --build $(REL_BUILD) -j $(JOBS) --target release-check
	cd $(REL_BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 600 -R '$(RELEASE_TESTS)' -E '$(RELEASE_SKIP)'

release-clang: deps
	sh scripts/deps.sh clang
	CC=clang CXX=clang++ cmake -S . -B $(CLANG_BUILD) -DCMAKE_BUILD_TYPE=Release -DORCH_WERROR=$(WERROR)
	cmake --build $(CLANG_BUILD) -j $(JOBS) --target release-check
	cd $(CLANG_BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 600 -R '$(RELEASE_TESTS)' -E '$(RELEASE_SKIP)'

# dpkg-buildpackage writes its packages beside the source tree: a copy of
# the tree in DEB_DIR/orvel keeps them (and debian/'s own files) out of
# this one.  The quick tests run in the build, with WERROR as given.
deb: deps
	sh scripts/deps.sh deb
	rm -rf $(DEB_DIR) && mkdir -p $(DEB_DIR)/orvel
	tar -c --exclude=./.git --exclude='./build*' --exclude=./.cache . | tar -x -C $(DEB_DIR)/orvel
	cd $(DEB_DIR)/orvel && ORCH_WERROR=$(WERROR) RELEASE_TESTS='$(RELEASE_TESTS)' \
	  RELEASE_SKIP='$(RELEASE_SKIP)' dpkg-buildpackage -us -uc -b -j$(JOBS)
	lintian --fail-on error $(DEB_DIR)/*.deb

test-deb: deb
	sh scripts/deb-check.sh $(DEB_DIR)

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

demo-cluster: build
	sh scripts/demo-cluster.sh $(BUILD)

demo-clean:
	sh scripts/demo.sh --clean $(BUILD)
	sh scripts/demo-cluster.sh --clean $(BUILD)

install: build
	cmake --install $(BUILD)

format:
	find src tests bench -name '*.cc' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(REL_BUILD) $(CLANG_BUILD) $(DEB_DIR)

bench: build
	sh bench/run.sh $(BUILD)

# The cluster benchmarks on a test bed (root); not part of make test or CI.
bench-cluster: build
	sh scripts/deps.sh pacemaker pacemaker-cli-utils corosync resource-agents
	SAMPLES=$(BENCH_SAMPLES) bash bench/cluster/run.sh $(BUILD)
	bash bench/cluster/idle_scale.sh $(BUILD)

bench-cluster-scale: build
	bash bench/cluster/idle_scale.sh $(BUILD)

# Installs valgrind (only this target needs it) and fails on any memcheck
# error or on lost bytes that grow between round 10 and the last.
memcheck: build
	sh scripts/memcheck-probe.sh $(BUILD) $(MEMCHECK_ROUNDS)

faults: build
	$(BUILD)/bin/fault_runner

faults-cluster: build
	$(BUILD)/bin/cluster_faults_test
