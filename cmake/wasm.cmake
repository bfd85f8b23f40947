# The JavaScript package (js/) and its WebAssembly module.
#
# The module is the library's own sources (those of tolve_core but the
# threaded engine for many named files), compiled once more for the wasm32 target by clang, with wasm/module.cc as
# its interface (the ranges query, and the decision over the ranges' bytes
# that the caller hands in) and wasm/no_descriptors.cc as the file layer's
# descriptor services of a system without files.  It imports nothing: of
# the C library only memchr, memcmp and their kind are linked in, from
# Debian's wasi-libc.
#
# The package is staged in BUILD/js: the files of js/ that the package
# ships, and tolve.wasm.  That directory is what `npm pack` packs (target
# tolve_npm_pack, when npm is present) and what the tests in js/test run
# against.
#
#   -DTOLVE_WASM=AUTO   (default) build it when the toolchain is there
#   -DTOLVE_WASM=ON     require it;  OFF: never
set(TOLVE_WASM AUTO CACHE STRING "Build the WebAssembly module and the JavaScript package (AUTO, ON, OFF)")
set_property(CACHE TOLVE_WASM PROPERTY STRINGS AUTO ON OFF)

if(TOLVE_WASM STREQUAL "OFF")
  return()
endif()

# npm reads the package's version from js/package.json, before any script
# of the package can run, so the file carries it; the version is written in
# project() alone, and configuring brings js/package.json into line with it.
# (package-lock.json repeats it for the package itself, after its name).
foreach(manifest package.json package-lock.json)
  file(READ ${PROJECT_SOURCE_DIR}/js/${manifest} tolve_js_manifest)
  string(REGEX REPLACE "(\"name\": \"tolve\",[ \n]*\"version\": \")[^\"]*\""
    "\\1${PROJECT_VERSION}\"" tolve_js_synced "${tolve_js_manifest}")
  if(NOT tolve_js_synced STREQUAL tolve_js_manifest)
    file(WRITE ${PROJECT_SOURCE_DIR}/js/${manifest} "${tolve_js_synced}")
    message(STATUS "js/${manifest}: version set to ${PROJECT_VERSION}, as project() has it")
  endif()
endforeach()

find_program(TOLVE_WASM_CXX NAMES clang++-14 clang++ DOC "clang++ with the wasm32 target")
find_program(TOLVE_WASM_LD NAMES wasm-ld-14 wasm-ld DOC "lld's WebAssembly linker")
find_path(TOLVE_WASM_LIBC_DIR libc.a PATHS /usr/lib/wasm32-wasi NO_DEFAULT_PATH
  DOC "Directory of wasi-libc's libc.a")

# The toolchain is there when it compiles and links a module that uses the
# C++ headers the library uses.
set(tolve_wasm_usable FALSE)
if(TOLVE_WASM_CXX AND TOLVE_WASM_LD AND TOLVE_WASM_LIBC_DIR)
  set(probe_dir ${PROJECT_BINARY_DIR}/wasm-probe)
  file(WRITE ${probe_dir}/probe.cc
    "#include <cstring>\n#include <span>\n#include <string_view>\n"
    "extern \"C\" __attribute__((export_name(\"f\"))) int f(const char* p, unsigned n) {\n"
    "  std::span<const char> s(p, n);\n"
    "  return std::memchr(s.data(), 'x', s.size()) != nullptr;\n}\n")
  execute_process(
    COMMAND ${TOLVE_WASM_CXX} --target=wasm32-wasi -std=c++20 -c ${probe_dir}/probe.cc
            -o ${probe_dir}/probe.o
    RESULT_VARIABLE compiled OUTPUT_QUIET ERROR_QUIET)
  if(compiled EQUAL 0)
    execute_process(
      COMMAND ${TOLVE_WASM_LD} -m wasm32 --no-entry -L${TOLVE_WASM_LIBC_DIR} ${probe_dir}/probe.o
              -lc -o ${probe_dir}/probe.wasm
      RESULT_VARIABLE linked OUTPUT_QUIET ERROR_QUIET)
    if(linked EQUAL 0)
      set(tolve_wasm_usable TRUE)
    endif()
  endif()
endif()

if(NOT tolve_wasm_usable)
  if(TOLVE_WASM STREQUAL "ON")
    message(FATAL_ERROR "TOLVE_WASM=ON needs clang++-14, wasm-ld-14 (lld-14), "
                        "libc++-14-dev-wasm32 and wasi-libc")
  endif()
  message(STATUS "WebAssembly module: not built (no clang wasm32 toolchain with wasi-libc)")
  return()
endif()
message(STATUS "WebAssembly module: built with ${TOLVE_WASM_CXX}")

# The library's sources as tolve_core has them, and the module's interface.
# Left out: the engine that identifies many named files on threads of its
# own (identify/engine.cc, identify/many.cc), for a module that has neither
# files nor threads.
get_target_property(tolve_wasm_library_sources tolve_core SOURCES)
list(REMOVE_ITEM tolve_wasm_library_sources identify/engine.cc identify/many.cc)
set(tolve_wasm_sources ${tolve_wasm_library_sources} wasm/module.cc wasm/no_descriptors.cc)

set(tolve_wasm_flags --target=wasm32-wasi -std=c++20 -O2 -fno-exceptions -fno-rtti
  -fvisibility=hidden -Wall -Wextra -Wpedantic -DTOLVE_BUILDING_LIBRARY
  -I${PROJECT_SOURCE_DIR} -I${PROJECT_SOURCE_DIR}/include -I${PROJECT_BINARY_DIR}/include
  -I${PROJECT_BINARY_DIR}/generated)

set(tolve_js_dir ${PROJECT_BINARY_DIR}/js)
set(tolve_wasm_objects)
foreach(source IN LISTS tolve_wasm_sources)
  if(IS_ABSOLUTE ${source})
    file(RELATIVE_PATH source ${PROJECT_SOURCE_DIR} ${source})
  endif()
  set(object ${PROJECT_BINARY_DIR}/wasm-objects/${source}.o)
  get_filename_component(object_dir ${object} DIRECTORY)
  add_custom_command(OUTPUT ${object}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${object_dir}
    COMMAND ${TOLVE_WASM_CXX} ${tolve_wasm_flags} -MD -MF ${object}.d
            -c ${PROJECT_SOURCE_DIR}/${source} -o ${object}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source}
    DEPFILE ${object}.d
    COMMENT "Compiling ${source} for wasm32"
    VERBATIM)
  list(APPEND tolve_wasm_objects ${object})
endforeach()

add_custom_command(OUTPUT ${tolve_js_dir}/tolve.wasm
  COMMAND ${CMAKE_COMMAND} -E make_directory ${tolve_js_dir}
  COMMAND ${TOLVE_WASM_LD} -m wasm32 --no-entry --strip-all --gc-sections
          -L${TOLVE_WASM_LIBC_DIR} ${tolve_wasm_objects} -lc -o ${tolve_js_dir}/tolve.wasm
  DEPENDS ${tolve_wasm_objects}
  COMMENT "Linking the WebAssembly module js/tolve.wasm"
  VERBATIM)

# The package's files, as package.json's "files" lists them, and its tests.
set(tolve_js_files package.json package-lock.json README.md index.js index.d.ts sources.js
  file-type.js file-type.d.ts demo/index.html)
file(GLOB tolve_js_tests RELATIVE ${PROJECT_SOURCE_DIR}/js CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/js/test/*.js ${PROJECT_SOURCE_DIR}/js/test/*.ts)
set(tolve_js_staged)
foreach(file IN LISTS tolve_js_files tolve_js_tests)
  add_custom_command(OUTPUT ${tolve_js_dir}/${file}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/js/${file} ${tolve_js_dir}/${file}
    DEPENDS ${PROJECT_SOURCE_DIR}/js/${file}
    VERBATIM)
  list(APPEND tolve_js_staged ${tolve_js_dir}/${file})
endforeach()

add_custom_target(tolve_wasm ALL DEPENDS ${tolve_js_dir}/tolve.wasm ${tolve_js_staged})

find_program(TOLVE_NODE node)
find_program(TOLVE_NPM npm)
if(TOLVE_NPM)
  # The package's tarball, tolve-VERSION.tgz in the build directory.  The
  # module is built already, so npm's own prepack step is not run.
  add_custom_target(tolve_npm_pack
    COMMAND ${TOLVE_NPM} pack --ignore-scripts --pack-destination ${PROJECT_BINARY_DIR}
    WORKING_DIRECTORY ${tolve_js_dir}
    DEPENDS tolve_wasm
    COMMENT "Packing the npm package"
    VERBATIM)
endif()

# The package's tests, with Node's test runner in the staged package: its
# development packages (file-type, playwright-core) are installed there
# first from package-lock.json, from npm's cache when it has them.
if(TOLVE_TESTS AND TOLVE_NODE AND TOLVE_NPM)
  add_test(NAME js_dependencies
    COMMAND ${TOLVE_NPM} ci --prefer-offline --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${tolve_js_dir})
  set_tests_properties(js_dependencies PROPERTIES FIXTURES_SETUP tolve_js_dependencies TIMEOUT 600
    COST 200)
  set(js_environment TOLVE_BINARY=$<TARGET_FILE:tolve> TOLVE_LIBRARY=$<TARGET_FILE:tolve_shared>
    TOLVE_SOURCE_DIR=${PROJECT_SOURCE_DIR} TOLVE_BUILD_DIR=${PROJECT_BINARY_DIR})
  # The tests compare with the native library through the Python module; a
  # sanitized libtolve.so.1 loads into the interpreter only behind the
  # sanitizer's runtime (as for the Python module's own tests).
  if(TOLVE_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
      OUTPUT_VARIABLE js_asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND js_environment TOLVE_PYTHON_PRELOAD=${js_asan_runtime})
  endif()
  foreach(test_file IN LISTS tolve_js_tests)
    if(NOT test_file MATCHES "\\.test\\.js$")
      continue()
    endif()
    get_filename_component(test_name ${test_file} NAME_WE)
    set(test_name "js_${test_name}")
    add_test(NAME ${test_name}
      COMMAND ${TOLVE_NODE} --test --test-reporter=tap ${tolve_js_dir}/${test_file}
      WORKING_DIRECTORY ${tolve_js_dir})
    set_tests_properties(${test_name} PROPERTIES
      FIXTURES_REQUIRED tolve_js_dependencies
      TIMEOUT 600
      ENVIRONMENT "${js_environment}")
  endforeach()
elseif(TOLVE_TESTS)
  message(STATUS "JavaScript tests: not run (no node and npm)")
endif()
