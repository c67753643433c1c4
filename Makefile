# The two commands of the README. Both install what is missing first. The
# CMake build also builds the front end (npm run build in app/ui) and embeds
# it into velmoran-studio.
JOBS ?= $(shell nproc)
# ccache, when present, shares compiled objects between clones of the
# repository in other folders: paths inside the clone are hashed relative to
# it, and the build folder's own path is left out of the hash.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
CMAKE_FLAGS ?=

.PHONY: run test deps build build-asan build-tsan test-asan test-tsan bindings format clean

# The desktop application (the engine alone is build/bin/velmoran).
run: build
	./build/bin/velmoran-studio

test: test-asan test-tsan

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORAN_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

# AddressSanitizer + UndefinedBehaviorSanitizer: every test.
build-asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORAN_SANITIZE=address $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)

# A failed test runs once more before the run counts it as failed: the MCP
# reconnect tests restart real node servers and can lose a race under a fully
# loaded machine. A test that fails twice still fails the run.
CTEST_RETRY ?= --repeat until-pass:2

test-asan: build-asan
	cd build-asan && ctest -j $(JOBS) --output-on-failure --timeout 300 $(CTEST_RETRY)

# ThreadSanitizer: the concurrency tests only.
build-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORAN_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)

test-tsan: build-tsan
	cd build-tsan && ctest -j $(JOBS) --output-on-failure --timeout 300 -L concurrency

# Rewrites the front end's typed bindings (app/ui/src/bindings.ts) from the
# back end's command table and records; a test fails while the two differ.
bindings: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORAN_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build --target bindings

format:
	find engine app -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan
