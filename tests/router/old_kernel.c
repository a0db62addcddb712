// Runs a program as if on Linux 2.6.36 (x86_64), the oldest kernel that
// routers of the program's families still run (Entware's armv7-2.6 target):
// every system call that 2.6.36 lacks answers ENOSYS, as that kernel's would,
// for the program and every process it starts (a seccomp filter is inherited
// across fork and exec). Start it under `setarch x86_64 --uname-2.6` so that
// uname reports a 2.6 kernel as well.
//
//   old-kernel PROGRAM [ARG...]
//
// x86_64 numbers its system calls in the order they were added. 2.6.36's last
// is prlimit64 (302); of the numbers after it only getcpu (309, from 2.6.19)
// is older. fanotify_init and fanotify_mark (300, 301) were numbered in
// 2.6.36 but answer ENOSYS there (fanotify was enabled in 2.6.37).
#include <errno.h>
#include <seccomp.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#ifndef __x86_64__
#error "old-kernel: the system call numbers below are x86_64's"
#endif

// Added after 2.6.36, by number (x86_64), with the release that added them.
static const struct {
  int nr;
  const char* name;
  const char* since;
} kNewer[] = {
    {300, "fanotify_init", "2.6.37"},
    {301, "fanotify_mark", "2.6.37"},
    {303, "name_to_handle_at", "2.6.39"},
    {304, "open_by_handle_at", "2.6.39"},
    {305, "clock_adjtime", "2.6.39"},
    {306, "syncfs", "2.6.39"},
    {307, "sendmmsg", "3.0"},
    {308, "setns", "3.0"},
    {310, "process_vm_readv", "3.2"},
    {311, "process_vm_writev", "3.2"},
    {312, "kcmp", "3.5"},
    {313, "finit_module", "3.8"},
    {314, "sched_setattr", "3.14"},
    {315, "sched_getattr", "3.14"},
    {316, "renameat2", "3.15"},
    {317, "seccomp", "3.17"},
    {318, "getrandom", "3.17"},
    {319, "memfd_create", "3.17"},
    {320, "kexec_file_load", "3.17"},
    {321, "bpf", "3.18"},
    {322, "execveat", "3.19"},
    {323, "userfaultfd", "4.3"},
    {324, "membarrier", "4.3"},
    {325, "mlock2", "4.4"},
    {326, "copy_file_range", "4.5"},
    {327, "preadv2", "4.6"},
    {328, "pwritev2", "4.6"},
    {329, "pkey_mprotect", "4.9"},
    {330, "pkey_alloc", "4.9"},
    {331, "pkey_free", "4.9"},
    {332, "statx", "4.11"},
    {333, "io_pgetevents", "4.18"},
    {334, "rseq", "4.18"},
};
// From 5.1 on, x86_64 shares the numbers of the other architectures, starting
// at 424 (pidfd_send_signal; then io_uring, the new mount API, pidfd_open,
// clone3, close_range, openat2, faccessat2, epoll_pwait2, futex_waitv, ...):
// every number from there up is newer than 2.6.36.
enum { kSharedFirst = 424, kSharedLast = 1023 };

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: old-kernel PROGRAM [ARG...]\n");
    return 2;
  }
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == NULL) {
    fprintf(stderr, "old-kernel: seccomp_init failed\n");
    return 1;
  }
  int rc = 0;
  for (size_t i = 0; rc == 0 && i < sizeof kNewer / sizeof kNewer[0]; ++i) {
    rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), kNewer[i].nr, 0);
  }
  for (int nr = kSharedFirst; rc == 0 && nr <= kSharedLast; ++nr) {
    rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), nr, 0);
  }
  if (rc == 0) rc = seccomp_load(ctx);
  seccomp_release(ctx);
  if (rc != 0) {
    fprintf(stderr, "old-kernel: the filter was not installed: %s\n", strerror(-rc));
    return 1;
  }
  execv(argv[1], argv + 1);
  fprintf(stderr, "old-kernel: cannot run %s: %s\n", argv[1], strerror(errno));
  return 127;
}
