# One-command entry points: each installs what is missing, configures and builds.
PYTHON := /usr/bin/python3
BUILD := build
ASAN_BUILD := build-asan
FUZZ_BUILD := build-fuzz
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)

# CMake turns a backslash in a path into "/", so it would build another folder
# than the one named, or none; the shell calls below lose a newline (make
# turns it into a space), and `make clean` could not hand it on: refuse both
# at once. CMakeLists.txt refuses the other characters no build can hold.
define newline


endef
refuse_unbuildable = $(if $(findstring \,$(1)),$(call refusal,"\",$(1)),$(if \
  $(findstring $(newline),$(1)),$(call refusal,a newline,$(1))))
refusal = $(error This project cannot be built in a folder whose path holds any of \
  ; " | # : $$ \, a newline or a square bracket without its partner (found $(1)): $(2))
$(foreach dir,CURDIR BUILD ASAN_BUILD FUZZ_BUILD,$(call refuse_unbuildable,$($(dir))))

# A value as one word of the shell, whatever it holds (a folder's name may
# hold quotes and backquotes).
quoted = '$(subst ','\'',$(1))'

# Each build folder by the one path its name leads to, links followed as the
# kernel follows them ("link/.." is the folder that holds the link's
# target), below the checkout relative to it: CMake, the build, the tests
# and `make clean` (scripts/remove-builds resolves it alike) all get this
# one. CMake itself would read "link/../b2" as text, and configure another
# folder than the one the others reach.
# (As given where realpath cannot be run.)
resolved = $(or $(shell realpath -m --relative-base=. -- $(call quoted,$(1)) 2>/dev/null),$(1))
BUILD_AT := $(call resolved,$(BUILD))
ASAN_BUILD_AT := $(call resolved,$(ASAN_BUILD))
FUZZ_BUILD_AT := $(call resolved,$(FUZZ_BUILD))
$(foreach dir,BUILD ASAN_BUILD FUZZ_BUILD,$(if $($(dir)_AT),,$(error $(dir)="$($(dir))" names \
  no folder)))
# The folder a name leads to through links is the one CMake gets: refused
# alike (the shell call above turned its newlines into spaces).
$(foreach dir,BUILD ASAN_BUILD FUZZ_BUILD,$(call refuse_unbuildable,$($(dir)_AT))$(if \
  $(filter-out 0 1,$(shell realpath -m -- $(call quoted,$($(dir))) 2>/dev/null | wc -l)),$(call \
  refusal,a newline,$($(dir)) (as its links lead))))

# No CCACHE_BASEDIR, whatever the user's environment or ccache.conf says (an
# empty value overrides base_dir there): ccache would hand the compiler
# relative source paths, which the macro prefix map cannot strip, and
# __FILE__ would read "../base/...".
export CCACHE_BASEDIR :=
export CCACHE_NOHASHDIR := 1
# Asked when a folder is configured, after `deps` has run (it installs ccache),
# not when make reads this file.
LAUNCHER = $$(command -v ccache >/dev/null 2>&1 && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
CONFIGURE = cmake -S . -G Ninja -DCMAKE_BUILD_TYPE=$(1) $(LAUNCHER)

# Which of the three builds a folder is by its path: "asan" for ASAN_BUILD's,
# "fuzz" for FUZZ_BUILD's, "plain" for any other (links followed; compared
# in the shell, as a checkout's path may hold spaces).
build_role = $(shell folder="$$(realpath -m -- $(call quoted,$(1)))"; \
  if [ "$$folder" = "$$(realpath -m -- $(call quoted,$(ASAN_BUILD)))" ]; then echo asan; \
  elif [ "$$folder" = "$$(realpath -m -- $(call quoted,$(FUZZ_BUILD)))" ]; then echo fuzz; \
  else echo plain; fi)

# What a folder's cache says it was configured with: "sanitize" and "fuzz"
# for the options true in any of the spellings CMake takes ("ON", "1",
# "yes"), "runtime" where its compile or link flags for its build type make
# modules that load only with a sanitizer runtime loaded first
# (`-fsanitize=address`, or `fuzzer-no-link`, whose hooks only a runtime
# defines; gcc links its undefined-behaviour runtime into a module, clang
# none of them), "plain" where none holds; nothing without a cache.
configured_with = $(shell awk -v off='^(0|off|no|false|n|ignore|notfound|.*-notfound)?$$' \
    -v first='(^|[ \t])-fsanitize=([^ \t]*,)?(hwaddress|address|thread|leak|memory|fuzzer|fuzzer-no-link)(,|[ \t]|$$)' \
    -v any='(^|[ \t])-fsanitize=' \
    '{ colon = index($$0, ":"); equals = index($$0, "="); \
       if (colon > 1 && equals > colon) cache[substr($$0, 1, colon - 1)] = substr($$0, equals + 1) } \
     END { if (NR == 0) exit; type = toupper(cache["CMAKE_BUILD_TYPE"]); \
       flags = cache["CMAKE_CXX_FLAGS"] " " cache["CMAKE_CXX_FLAGS_" type]; \
       split("EXE MODULE SHARED", kinds, " "); \
       for (k in kinds) flags = flags " " cache["CMAKE_" kinds[k] "_LINKER_FLAGS"] " " \
         cache["CMAKE_" kinds[k] "_LINKER_FLAGS_" type]; \
       clang = cache["CMAKE_CXX_COMPILER"] ~ /clang[^\/]*$$/; \
       said = "plain"; \
       if (tolower(cache["ORBIN_SANITIZE"]) !~ off) said = said " sanitize"; \
       if (tolower(cache["ORBIN_FUZZ"]) !~ off) said = said " fuzz"; \
       if (flags ~ first || (clang && flags ~ any)) said = said " runtime"; \
       print said }' $(call quoted,$(1)/CMakeCache.txt) 2>/dev/null)

# A sanitizer or fuzz build, whose modules load only with the sanitizer
# runtime preloaded, as `make test-asan` does: "asan" for ASAN_BUILD's
# folder, "other" for FUZZ_BUILD's or one configured as such.
build_kind = $(call kind_of_role,$(call build_role,$(1)),$(1))
kind_of_role = $(if $(filter asan,$(1)),asan,$(if $(filter fuzz,$(1)),other,$(if \
  $(filter sanitize fuzz runtime,$(call configured_with,$(2))),other)))

# The targets that run BUILD's tests, benchmarks or modules refuse such a
# BUILD before anything is built; the others (build, clean, test-asan, fuzz)
# take it as it is.
RUN_GOALS := $(filter test test-cc test-py demo bench bench-push,$(MAKECMDGOALS))
ifneq ($(RUN_GOALS),)
RUN_BUILD_KIND := $(call build_kind,$(BUILD_AT))
ifeq ($(RUN_BUILD_KIND),asan)
$(error BUILD=$(BUILD) is the sanitizer build that ASAN_BUILD names: its modules load only \
  with the sanitizer runtime preloaded, and its tests run with `make test-asan`. \
  `make $(RUN_GOALS)` needs a plain build: name another folder with BUILD)
else ifeq ($(RUN_BUILD_KIND),other)
$(error BUILD=$(BUILD) is a sanitizer or fuzz build: its modules load only with the \
  sanitizer runtime preloaded, and its tests run with `make test-asan` (ASAN_BUILD names \
  its folder). `make $(RUN_GOALS)` needs a plain build: name another folder with BUILD)
endif
endif

# `make test-asan` and `make fuzz` take a folder configured already as it
# is, so they refuse one configured without their option: its tests would
# run without the sanitizers, or its targets without libFuzzer.
refuse_configured_without = $(if $(filter $(1),$(MAKECMDGOALS)),$(call refuse_lacking, \
  $(call configured_with,$($(2)_AT)),$(1),$(2),$(3),$(4)))
refuse_lacking = $(if $(strip $(1)),$(if $(filter $(4),$(1)),,$(error $(3)=$($(3)) is \
  configured without $(5)=ON: `make $(2)` needs a folder configured with it (it configures \
  a new one so). Name another folder with $(3), or remove this one)))
# A folder is a sanitizer build or a fuzz build, never both: where
# ASAN_BUILD and FUZZ_BUILD name the same one, `make test-asan` and `make
# fuzz` refuse it before either configures it as the other.
same_folder = $(and $(findstring $(1),$(2)),$(findstring $(2),$(1)))
refuse_the_other_role = $(if $(filter $(1),$(MAKECMDGOALS)),$(if $(call \
  same_folder,$(ASAN_BUILD_AT),$(FUZZ_BUILD_AT)),$(error $(2)=$($(2)) is the $(4) build that $(3) \
  names: `make $(1)` needs a folder of its own. Name another folder with $(2))))
$(call refuse_the_other_role,test-asan,ASAN_BUILD,FUZZ_BUILD,fuzz)
$(call refuse_the_other_role,fuzz,FUZZ_BUILD,ASAN_BUILD,sanitizer)
# Nor do they configure the folder that BUILD names, the plain build's:
# `make test` and `make demo` would then refuse it. (One configured already
# with their option is a sanitizer or fuzz build, which those refuse anyway.)
refuse_the_plain_folder = $(if $(filter $(1),$(MAKECMDGOALS)),$(if $(call \
  same_folder,$($(2)_AT),$(BUILD_AT)),$(if $(call configured_with,$(BUILD_AT)),,$(error \
  $(2)=$($(2)) is the plain build that BUILD=$(BUILD) names: `make $(1)` needs a folder of \
  its own. Name another folder with $(2)))))
$(call refuse_the_plain_folder,test-asan,ASAN_BUILD)
$(call refuse_the_plain_folder,fuzz,FUZZ_BUILD)
$(call refuse_configured_without,test-asan,ASAN_BUILD,sanitize,ORBIN_SANITIZE)
$(call refuse_configured_without,fuzz,FUZZ_BUILD,fuzz,ORBIN_FUZZ)

# The file whose presence says a folder is configured, as one target of
# make's whatever the folder's name holds: make splits a name at its spaces,
# and reads "*", "?" and "[" as a pattern that may match another folder's.
empty :=
space := $(empty) $(empty)
configured_mark = $(subst ?,\?,$(subst *,\*,$(subst [,\[,$(subst $(space),\$(space),$(1)))))/build.ninja

.PHONY: all deps build modules test test-cc test-py demo bench bench-push test-asan fuzz clean

all: build

deps:
	@scripts/install-deps

# Each folder is configured as the build its path names, whatever the
# spelling or link that reaches it: BUILD may name ASAN_BUILD's or
# FUZZ_BUILD's folder. Where it names the same folder as they do (compared
# as resolved), their rule alone configures it (make would take the last
# recipe, and warn of two).
CONFIGURE_plain = $(call CONFIGURE,RelWithDebInfo) -B "$(1)"
CONFIGURE_asan = $(call CONFIGURE,Debug) -B "$(1)" -DORBIN_SANITIZE=ON
CONFIGURE_fuzz = CC=clang-14 CXX=clang++-14 $(call CONFIGURE,RelWithDebInfo) -B "$(1)" -DORBIN_FUZZ=ON

ifneq ($(BUILD_AT),$(ASAN_BUILD_AT))
ifneq ($(BUILD_AT),$(FUZZ_BUILD_AT))
$(call configured_mark,$(BUILD_AT)): | deps
	$(call CONFIGURE_$(call build_role,$(BUILD_AT)),$(BUILD_AT))
endif
endif

build: deps $(call configured_mark,$(BUILD_AT))
	cmake --build "$(BUILD_AT)" -j $(JOBS)

# The three modules and their libraries, without tests, benchmarks and fuzz
# replays: all the demo runs.
modules: deps $(call configured_mark,$(BUILD_AT))
	cmake --build "$(BUILD_AT)" -j $(JOBS) --target orbin windows_volumes windows_plugwatch

# The C++ tests, the Python tests (against the modules of $(BUILD)), or both.
RUN_CC_TESTS = cd "$(BUILD_AT)" && ctest --output-on-failure -j $(JOBS)
RUN_PY_TESTS = ORBIN_BUILD_DIR="$(BUILD_AT)" $(PYTHON) -m pytest -q tests

test: build
	$(RUN_CC_TESTS)
	$(RUN_PY_TESTS)

test-cc: build
	$(RUN_CC_TESTS)

test-py: modules
	$(RUN_PY_TESTS)

demo: modules
	PYTHONPATH="$(BUILD_AT)/python:examples" $(PYTHON) examples/host.py

bench: build
	"$(BUILD_AT)/orbin_bench"

# The whole push road from the loopback service to a Python callback, against
# a plain new-connection POST; driven from Python, so not in orbin_bench, and
# needs the modules alone.
bench-push: modules
	PYTHONPATH="$(BUILD_AT)/python:examples" $(PYTHON) bench/push_road_bench.py

$(call configured_mark,$(ASAN_BUILD_AT)): | deps
	$(call CONFIGURE_asan,$(ASAN_BUILD_AT))

# The Python tests of the three modules that run against the sanitizer build
# (the others look for build/ themselves), with their exit races: a
# sanitizer report at exit fails them.
ASAN_PY_TESTS := $(addprefix tests/test_,push_bindings.py push_road.py push_service.py \
  host.py http_client.py instrumentation.py module.py task_executor.py transport.py \
  unconstructed_objects.py common_schemas.py item_schemas.py query_schemas.py \
  search_schemas.py schema_registry.py volumes.py plugwatch.py) \
  $(addprefix tests/test_interpreter_exit.py::test_,\
    exiting_with_native_calls_in_flight_on_other_threads_ends_cleanly \
    exiting_while_native_calls_report_host_errors_ends_cleanly \
    a_volume_monitor_woken_at_exit_ends_cleanly \
    a_volume_monitor_handling_a_raising_callback_at_exit_ends_cleanly \
    volume_table_refreshes_at_exit_end_cleanly)
# python3 is not instrumented, so the runtime is preloaded; libstdc++ with it,
# or the runtime finds no __cxa_throw to hand C++ exceptions on to. pytest
# leaves file descriptor 2 alone (--capture=sys), so a report that ends the
# process reaches the terminal rather than a capture file that dies with it.
ASAN_PY_ENV = ORBIN_BUILD_DIR="$(ASAN_BUILD_AT)" \
  LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:abort_on_error=1

# Python's allocator and interned objects outlive the embedded interpreter, so
# leak checking is off; every other sanitizer finding fails the run.
test-asan: deps $(call configured_mark,$(ASAN_BUILD_AT))
	cmake --build "$(ASAN_BUILD_AT)" -j $(JOBS) --target orbin_tests orbin_fuzzers orbin \
	  windows_volumes windows_plugwatch
	cd "$(ASAN_BUILD_AT)" && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)
	$(ASAN_PY_ENV) $(PYTHON) -m pytest -q --capture=sys $(ASAN_PY_TESTS)

# libFuzzer targets built with clang; each runs FUZZ_SECONDS from its seed
# corpus; what it learns stays in $(FUZZ_BUILD)/corpus/<name>, what it finds
# in $(FUZZ_BUILD)/artifacts.
$(call configured_mark,$(FUZZ_BUILD_AT)): | deps
	$(call CONFIGURE_fuzz,$(FUZZ_BUILD_AT))

fuzz: deps $(call configured_mark,$(FUZZ_BUILD_AT))
	cmake --build "$(FUZZ_BUILD_AT)" -j $(JOBS) --target orbin_fuzzers
	@set -e; for bin in "$(FUZZ_BUILD_AT)"/fuzz/*_fuzz; do \
	  [ -x "$$bin" ] || continue; name=$$(basename "$$bin" _fuzz); \
	  mkdir -p "$(FUZZ_BUILD_AT)/corpus/$$name" "$(FUZZ_BUILD_AT)/artifacts"; \
	  echo "fuzz: $$name for $(FUZZ_SECONDS) s"; \
	  "$$bin" -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    "-artifact_prefix=$(FUZZ_BUILD_AT)/artifacts/$$name-" \
	    "$(FUZZ_BUILD_AT)/corpus/$$name" "fuzz/$${name}_corpus"; \
	done

# Removes the build folders named on the command line, or else the three
# folders, each only where it is a build of this checkout.
BUILD_FOLDERS := BUILD ASAN_BUILD FUZZ_BUILD
NAMED_FOLDERS := $(strip $(foreach dir,$(BUILD_FOLDERS),$(if $(filter command line,$(origin \
  $(dir))),$(dir))))
CLEANED := $(foreach dir,$(or $(NAMED_FOLDERS),$(BUILD_FOLDERS)),$(dir) $(call quoted,$($(dir))))

clean:
	@scripts/remove-builds $(CLEANED)
