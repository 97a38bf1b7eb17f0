# Sanitizer settings for a test run of the asan or tsan build, sourced by scripts/test.sh
# (or by hand before running one test program of such a build):
#   . tests/sanitizers/env.sh asan|tsan
# Every report stops the process that made it: a UBSan report would otherwise only be
# printed, and a ThreadSanitizer report in the studio itself would be lost, since the
# studio leaves through _Exit and never reaches the sanitizer's exit code.
sanitizer_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
case "${1:-}" in
  asan)
    # Fake stacks for use-after-return would hide the pointers on the real stack from
    # JavaScriptCore's conservative collector (the bridge tests run a JS context in-process).
    export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:strict_init_order=1:detect_stack_use_after_return=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
    export LSAN_OPTIONS="suppressions=$sanitizer_dir/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
    # The build leaves out UBSan's vptr check: JavaScriptCore, built without RTTI, releases
    # its shared_ptr control blocks through libstdc++'s out-of-line release function, which
    # the dynamic linker binds to the instrumented copy in our program, and the check then
    # fails on blocks that carry no type. Its suppressions do not reach that report.
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
    ;;
  tsan)
    # The sanitizer holds a signal back until its thread next runs our own code.
    # JavaScriptCore's collector thread stops the main thread by a signal to scan its
    # stack and waits for it, while the main thread, inside JavaScriptCore, waits for the
    # collector: the studio hangs. Test runs are short, so they go without collection.
    export JSC_useGC=false
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=$sanitizer_dir/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
    ;;
  *)
    echo "env.sh: asan or tsan" >&2
    return 2
    ;;
esac
unset sanitizer_dir
