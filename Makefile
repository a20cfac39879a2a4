# make demo   installs what is missing, builds, and runs the demonstration
# make demo-clean   stops and removes everything that make demo set up
# make test   installs what is missing, builds, and runs the whole test suite
# make test-sanitize   the same suite under AddressSanitizer and UBSan
BUILD ?= build
SAN_BUILD ?= build-san
JOBS ?= $(shell nproc)

.PHONY: all deps build test test-sanitize demo demo-clean install clean format bench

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
