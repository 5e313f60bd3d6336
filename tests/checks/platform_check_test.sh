#!/usr/bin/env bash
# scripts/check-platform on small trees of its own: a clean tree passes
# (each exempt folder holding a raw call, comments and strings naming
# calls and threads, a line exempted with its reason); each fault planted in
# a copy of it fails the check, naming the file and line or the folder.
#
#   platform_check_test.sh CHECK_PLATFORM
set -euo pipefail
check="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# The clean tree.
clean="$work/clean"
mkdir -p "$clean/base"
while read -r folder; do
  mkdir -p "$clean/$folder"
  printf '#include <unistd.h>\nvoid Close(int fd) { ::close(fd); }\n' >"$clean/$folder/raw.cc"
done < <(bash "$check" "$clean" --exempt)
cat >"$clean/base/clean.cc" <<'EOF'
// Not calls: open(), std::thread, pthread_create() in a comment.
#include <string>
/* std::async(f) in a block comment */
const char* kText = "std::thread t; ::close(3); fopen(\"x\")";
struct File;
int Closed(File* f) { return f->close() + f->read(nullptr, 0); }
std::string Name(std::thread::id) { return "a thread's id starts no thread"; }
int Usage() { return std::fprintf(stderr, "usage\n"); }  // platform-check: a build tool's usage line
EOF

# expect_pass WHAT TREE / expect_fail WHAT TREE TEXT: the check's verdict on
# TREE, and for a failure the text its report must hold.
run() { bash "$check" "$1" >"$work/out.txt" 2>&1; }
expect_pass() {
  if ! run "$2"; then
    echo "FAIL: $1: the check failed"; cat "$work/out.txt"; failures=$((failures + 1))
  fi
}
expect_fail() {
  if run "$2"; then
    echo "FAIL: $1: the check passed"; cat "$work/out.txt"; failures=$((failures + 1))
  elif ! grep -qF -- "$3" "$work/out.txt"; then
    echo "FAIL: $1: the report does not say '$3'"; cat "$work/out.txt"; failures=$((failures + 1))
  fi
}
# A copy of the clean tree, for one fault.
fresh() { rm -rf "$work/tree"; cp -a "$clean" "$work/tree"; echo "$work/tree"; }

expect_pass "the clean tree" "$clean"

t=$(fresh); mkdir -p "$t/newfolder/deep"
printf 'int Open() {\n  return ::open("/etc/passwd", 0);\n}\n' >"$t/newfolder/deep/reader.cc"
expect_fail "a raw call in a folder nobody listed" "$t" \
  "newfolder/deep/reader.cc:2: system call open() outside platform/"

for header in windows.h Winsock2.h ws2tcpip.h aclapi.h fileapi.h linux/openat2.h; do
  t=$(fresh); printf '#include <%s>\n' "$header" >"$t/base/os.cc"
  expect_fail "a system header of either edition: $header" "$t" \
    "base/os.cc:1: system header <$header> outside platform/"
done

t=$(fresh); printf '#include <sys/stat.h>\n' >"$t/top_level.h"
expect_fail "a system header in a file at the top of the tree" "$t" \
  "top_level.h:1: system header <sys/stat.h> outside platform/"

t=$(fresh)
printf 'int Answer() { return 42; }  // platform-check: it used to read the clock\n' >>"$t/base/clean.cc"
expect_fail "an exemption on a line that no longer needs it" "$t" \
  "base/clean.cc:9: exemption no longer needed"

t=$(fresh); printf 'long Now() { return ::time(nullptr); }  // platform-check:\n' >>"$t/base/clean.cc"
expect_fail "an exemption without a reason" "$t" "base/clean.cc:9: exemption without a reason"

t=$(fresh); printf 'void Close(int fd) { ::close(fd); }  // platform-check: inside an exempt folder\n' \
  >>"$t/tests/raw.cc"
expect_fail "a line exemption inside an exempt folder" "$t" "tests/raw.cc:3: exemption no longer needed"

t=$(fresh); rm -rf "$t/bench"
expect_fail "an exempt folder that is gone" "$t" "bench/: exemption no longer needed: the folder is gone"

t=$(fresh); printf 'int Plain() { return 1; }\n' >"$t/tools/raw.cc"
expect_fail "an exempt folder where nothing calls the system" "$t" \
  "tools/: exemption no longer needed: nothing in it"

for start in 'std::thread worker([] {}); worker.join();' 'std::jthread worker([] {});' \
             'auto done = std::async([] {});' 'pthread_t id; pthread_create(&id, nullptr, Body, nullptr);'; do
  t=$(fresh); printf 'void Start() {\n  %s\n}\n' "$start" >"$t/base/worker.cc"
  expect_fail "a raw thread: $start" "$t" "base/worker.cc:2: a raw thread"
done

# The same tree's platform/ may start them.
t=$(fresh); printf 'void Start() { std::thread([] {}).detach(); }\n' >>"$t/platform/raw.cc"
expect_pass "a raw thread in platform/" "$t"

if [[ $failures -gt 0 ]]; then
  echo "platform_check_test: $failures case(s) failed"
  exit 1
fi
echo "platform_check_test: every planted fault fails the check; the clean tree passes"
