find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(PkgConfig REQUIRED)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
find_package(SQLite3 3.40 REQUIRED)
# Boost.Beast (header-only) for the WebSocket of `velmoran serve` and its
# clients; Debian 12's default Boost is older than 1.81.
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL REQUIRED)
# sqlite-vec's vec0.so from the npm package that scripts/install-deps.sh
# installs; installed builds point VELMORAN_VEC0_PATH (the environment
# variable) at their own copy.
set(VELMORAN_VEC0_PATH "${PROJECT_SOURCE_DIR}/tests/node_modules/sqlite-vec-linux-x64/vec0.so"
    CACHE FILEPATH "sqlite-vec's vec0.so, loaded at run time")
if(NOT EXISTS "${VELMORAN_VEC0_PATH}")
  message(WARNING "sqlite-vec not found at ${VELMORAN_VEC0_PATH}: run scripts/install-deps.sh")
endif()
if(VELMORAN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
