#!/usr/bin/env bash
# Breaks each guard listed in tests/mutations/ in a scratch copy of the tree,
# one at a time, rebuilds what the change touches, runs the suites and says
# whether a test caught it:
#   scripts/run-mutations.sh [entry-name ...]
# An entry (tests/mutations/<name>.mut) is a few "key: value" lines:
#   breaks:  the behaviour the change breaks
#   file:    the source file it changes
#   sed:     one sed expression applied to that file    (or)
#   patch:   a patch file beside the entry (patch -p1)
#   suite:   the test program expected to catch it (its ctest name, or the
#            prefix of its ctest names)
#   filter:  optional gtest filter for that suite
# The expected suite is rebuilt and runs first; when it does not catch the
# change, every other suite that links the changed file is rebuilt and runs. An entry whose change no
# longer applies (the code moved) or does not build is reported as such, and
# counts as a failure: the list must follow the tree.
# A test that fails on the unchanged scratch tree catches nothing: each
# expected suite runs there first (once per suite and filter), and an entry
# whose suite fails unchanged is not counted; a catch, by the expected suite
# or another one, counts only for the tests that failed with the change and
# pass again, run at once in the same conditions, when it is undone.
# The scratch tree lives in build-mutate/ (its own dev build; ccache keeps
# the rebuilds short). Exit status 0 only when every entry was caught.
# The whole script is one block, read before it runs: an edit of this file
# during a run does not change the run.
{
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-4}
scratch=$root/build-mutate/tree
build=$scratch/build
report=$root/build-mutate/report.md

shopt -s nullglob
. scripts/mutation-entries.sh
mutation_entries "$@" || { echo "run-mutations: no entry in tests/mutations" >&2; exit 2; }

# The scratch tree: the tracked files as they are now. Files that did not
# change keep their times, so the build there stays current between runs.
mkdir -p "$scratch"
git ls-files -z | while IFS= read -r -d '' f; do
    [[ -f $f ]] || continue
    cmp -s -- "$f" "$scratch/$f" && continue
    mkdir -p -- "$scratch/$(dirname -- "$f")" && cp -- "$f" "$scratch/$f" || {
        echo "run-mutations: copying $f failed" >&2; exit 2; }
done || exit 2
# Files gone from the tree go from the copy, as a source removed must be.
comm -z -13 <(git ls-files -z | sort -z) \
    <(cd "$scratch" && find . -path ./build -prune -o -type f -printf '%P\0' | sort -z) |
    (cd "$scratch" && xargs -0 -r rm -f --)
export CCACHE_BASEDIR=$scratch CCACHE_NOHASHDIR=true
if [[ ! -f $build/build.ninja ]]; then
    cmake -S "$scratch" -B "$build" --preset dev -DTOLVAN_BUILD_FRONTEND=OFF >"$root/build-mutate/configure.log" 2>&1 || {
        echo "run-mutations: configure failed (build-mutate/configure.log)" >&2; exit 2; }
fi
echo "run-mutations: building the suites of the unchanged tree"
cmake --build "$build" --target tolvan_suites -j "$jobs" >"$root/build-mutate/build.log" 2>&1 || {
    echo "run-mutations: the unchanged tree does not build (build-mutate/build.log)" >&2; exit 2; }
mapfile -t all_tests < <(ctest --test-dir "$build" -N -L '^(unit|integration)$' | sed -n 's/^ *Test *#[0-9]*: //p')
# Which sources each test program is built from (what it links).
inputs=$root/build-mutate/inputs
rm -rf "$inputs" && mkdir -p "$inputs"
ninja -C "$build" -t targets all | sed -n 's/^\(tests\/[^:]*\): CXX_EXECUTABLE_LINKER.*/\1/p' |
    while read -r exe; do ninja -C "$build" -t inputs "$exe" >"$inputs/$(basename "$exe")"; done

# The ctest names of one test program: its own name, or its name and a suite.
tests_of() {
    local exe=$1 t
    for t in "${all_tests[@]}"; do
        [[ $t == "$exe" || $t == "$exe".* ]] && echo "$t"
    done
}

# Runs the named ctest tests; 0 when all passed.
run_tests() {  # run_tests <log> <filter> <test>...
    local log=$1 filter=$2
    shift 2
    local regex
    regex="^($(printf '%s|' "$@" | sed 's/[.]/\\./g; s/|$//'))\$"
    if [[ -n $filter ]]; then
        GTEST_FILTER=$filter ctest --test-dir "$build" -R "$regex" --output-on-failure -j "$jobs" >>"$log" 2>&1
    else
        ctest --test-dir "$build" -R "$regex" --output-on-failure -j "$jobs" >>"$log" 2>&1
    fi
}

# The failed tests named in a ctest log.
failed_in() {  # failed_in <log>
    sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .*\*\*\*.*/\1/p' "$1" | sort -u
}

mkdir -p "$root/build-mutate/logs"
# Each expected suite (with its filter) on the unchanged tree, before any
# change: one that fails there would "catch" every change.
declare -A baseline=()
for entry in "${entries[@]}"; do
    [[ -f $entry ]] || continue
    suite=$(field "$entry" suite)
    filter=$(field "$entry" filter)
    key="$suite|$filter"
    [[ -z $suite || -n ${baseline[$key]+set} ]] && continue
    mapfile -t expected < <(tests_of "$suite")
    ((${#expected[@]})) || continue
    log=$root/build-mutate/logs/unchanged-$suite${filter:+-$(tr -c 'A-Za-z0-9_.\n-' '_' <<<"$filter")}.log
    : >"$log"
    if run_tests "$log" "$filter" "${expected[@]}"; then
        baseline[$key]=passes
    else
        baseline[$key]=fails
        echo "run-mutations: $suite${filter:+ ($filter)} fails on the unchanged tree (${log#"$root/"})"
    fi
done

# A test catches a change only when it fails with the change and passes
# without it in the same conditions: the change is undone, the programs
# rebuilt and the tests that failed run again at once (with the same
# filter), so a test whose result turns on the time or the machine's state
# (its uptime, its load) catches nothing. Sets `real` (the tests that pass
# undone) and `still` (those that fail undone too). Uses $name, $file, $log.
confirm() {  # confirm <filter> <target>... -- <failed test>...
    local filter=$1 unchanged_log
    shift
    local targets_=()
    while (($#)) && [[ $1 != -- ]]; do targets_+=("$1"); shift; done
    shift
    real=()
    still=()
    (($#)) || return 0
    cp "$root/build-mutate/pristine" "$scratch/$file"
    touch "$scratch/$file"
    unchanged_log=$root/build-mutate/logs/$name.unchanged.log
    : >"$unchanged_log"
    cmake --build "$build" --target "${targets_[@]}" -j "$jobs" >>"$unchanged_log" 2>&1
    run_tests "$unchanged_log" "$filter" "$@"
    cat "$unchanged_log" >>"$log"
    mapfile -t still < <(failed_in "$unchanged_log")
    mapfile -t real < <(comm -23 <(printf '%s\n' "$@" | sort -u) <(printf '%s\n' "${still[@]}" | sort -u) | grep .)
}

caught=0
failed=0
rows=()
for entry in "${entries[@]}"; do
    name=$(basename "$entry" .mut)
    log=$root/build-mutate/logs/$name.log
    : >"$log"
    if [[ ! -f $entry ]]; then
        rows+=("| $name | (no such entry) | **missing** |"); failed=$((failed + 1)); continue
    fi
    breaks=$(field "$entry" breaks)
    file=$(field "$entry" file)
    expr=$(field "$entry" sed)
    patch_file=$(field "$entry" patch)
    suite=$(field "$entry" suite)
    filter=$(field "$entry" filter)
    echo "run-mutations: $name"
    result=""
    if [[ -z $file || ! -f $scratch/$file || -z $suite || ( -z $expr && -z $patch_file ) ]]; then
        result="**does not apply** (entry incomplete or $file gone)"
    else
        cp -p "$scratch/$file" "$root/build-mutate/pristine"
        if [[ -n $expr ]]; then
            sed -i -e "$expr" "$scratch/$file" 2>>"$log"
        else
            patch -s -p1 -d "$scratch" <"$(dirname "$entry")/$patch_file" >>"$log" 2>&1
        fi
        changed=$(diff "$root/build-mutate/pristine" "$scratch/$file" | grep -c '^[<>]')
        diff -u "$root/build-mutate/pristine" "$scratch/$file" >>"$log"
        if ((changed == 0)); then
            result="**does not apply** (the code it changes is gone)"
        else
            # The test programs that link the changed file.
            mapfile -t linked < <(grep -lxF -- "$scratch/$file" "$inputs"/* | xargs -r -n1 basename)
            mapfile -t expected < <(tests_of "$suite")
            if ((${#expected[@]} == 0)); then
                result="**does not apply** (no suite $suite)"
            elif [[ ${baseline["$suite|$filter"]:-} == fails ]]; then
                result="**not counted**: $suite${filter:+ ($filter)} fails on the unchanged tree"
            elif ! cmake --build "$build" --target "$suite" -j "$jobs" >>"$log" 2>&1; then
                result="**does not build**"
            else
                suite_log=$root/build-mutate/logs/$name.suite.log
                : >"$suite_log"
                if ! run_tests "$suite_log" "$filter" "${expected[@]}"; then
                    cat "$suite_log" >>"$log"
                    mapfile -t by < <(failed_in "$suite_log")
                    confirm "$filter" "$suite" -- "${by[@]}"
                    if ((${#real[@]})); then
                        result="caught by ${real[*]}${filter:+ ($filter)}"
                    elif ((${#still[@]})); then
                        result="**NOT CAUGHT**: only ${still[*]} failed, and fails on the unchanged tree too"
                    else
                        result="**NOT CAUGHT**: $suite failed, no test named (${log#"$root/"})"
                    fi
                else
                    others=()
                    targets=()
                    for exe in "${linked[@]}"; do
                        [[ $exe == "$suite" ]] && continue
                        before=${#others[@]}
                        mapfile -t -O "${#others[@]}" others < <(tests_of "$exe")
                        ((${#others[@]} > before)) && targets+=("$exe")
                    done
                    others_log=$root/build-mutate/logs/$name.others.log
                    : >"$others_log"
                    if ((${#others[@]})) && cmake --build "$build" --target "${targets[@]}" -j "$jobs" >>"$log" 2>&1 &&
                        ! run_tests "$others_log" "" "${others[@]}"; then
                        cat "$others_log" >>"$log"
                        mapfile -t by < <(failed_in "$others_log")
                        confirm "" "${targets[@]}" -- "${by[@]}"
                        if ((${#real[@]})); then
                            result="caught elsewhere: ${real[*]} (not by $suite)"
                        elif ((${#still[@]})); then
                            result="**NOT CAUGHT**: only ${still[*]} failed, and fails on the unchanged tree too"
                        else
                            result="**NOT CAUGHT**: the other suites failed, no test named (${log#"$root/"})"
                        fi
                    else
                        result="**NOT CAUGHT** (ran $suite and ${#others[@]} other tests)"
                    fi
                fi
            fi
        fi
        # A fresh time on the restored file: the build must see it changed.
        cp "$root/build-mutate/pristine" "$scratch/$file"
        touch "$scratch/$file"
    fi
    [[ $result == caught* ]] && caught=$((caught + 1)) || failed=$((failed + 1))
    echo "run-mutations: $name: $result"
    rows+=("| $name | $breaks | $result |")
done
{
    echo "| entry | breaks | result |"
    echo "|---|---|---|"
    printf '%s\n' "${rows[@]}"
    echo
    echo "$caught of ${#entries[@]} caught."
} >"$report"
cat "$report"
((failed == 0))
exit
}
