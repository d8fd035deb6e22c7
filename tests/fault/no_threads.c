/* Runs a program as on a system that refuses it threads, the way a low
 * process limit or a container's pids.max does: a clone that makes a thread
 * fails with EAGAIN (clone3, whose flags a filter cannot see, reports
 * itself missing, so that the C library falls back to clone), and every
 * file is read at its turn by the program's one thread. A clone that makes
 * no thread (the leak checker's, which stops the program to look at it)
 * goes through.
 * With --none, nothing is refused: a program started that way costs what
 * one refused costs to start, for a comparison of the two. Then it execs
 * the program, with the given entry 0.
 *
 * usage: no_threads [--none] PROGRAM ARGV0 [ARG ...]
 */
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef __NR_clone3
#define __NR_clone3 435
#endif

int main(int argc, char **argv) {
  const int refuse_none = argc > 1 && strcmp(argv[1], "--none") == 0;
  argc -= refuse_none;
  argv += refuse_none;
  if (argc < 3) {
    fprintf(stderr, "usage: no_threads [--none] PROGRAM ARGV0 [ARG ...]\n");
    return 126;
  }
  /* The same filter, refusing calls no system has. */
  const unsigned no_such_call = 4095;
  const unsigned refused_clone = refuse_none ? no_such_call : __NR_clone;
  const unsigned refused_clone3 = refuse_none ? no_such_call : __NR_clone3;
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, refused_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, refused_clone, 0, 3),
      /* clone's flags, the low half of its first argument */
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    perror("no_threads: seccomp");
    return 126;
  }
  execv(argv[1], argv + 2);
  perror("no_threads: exec");
  return 127;
}
