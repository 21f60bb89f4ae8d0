/* The launched program of the exec bench's breakdown: a static program without the C library,
 * so that nothing but the kernel's exec stands between the launch and its first instruction.
 * It writes the time it started (CLOCK_MONOTONIC, seconds and nanoseconds as two 64-bit words)
 * to descriptor 3, where the bench waits for it, and exits; without descriptor 3 the write
 * fails and it only exits. Built without the project's flags (see CMakeLists.txt). */

struct stamp {
  long seconds;
  long nanoseconds;
};

#if defined(__x86_64__)
static long call3(long number, long a, long b, long c) {
  long result;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a), "S"(b), "d"(c)
                   : "rcx", "r11", "memory");
  return result;
}
enum { kClockGettime = 228, kWrite = 1, kExit = 60 };
#define ENTRY __attribute__((force_align_arg_pointer, noreturn))
#elif defined(__aarch64__)
static long call3(long number, long a, long b, long c) {
  register long x8 __asm__("x8") = number;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  __asm__ volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2) : "memory");
  return x0;
}
enum { kClockGettime = 113, kWrite = 64, kExit = 93 };
#define ENTRY __attribute__((noreturn))
#else
#error "the stamp program knows the system calls of x86-64 and AArch64 only"
#endif

ENTRY void _start(void) {
  struct stamp now;
  call3(kClockGettime, 1 /* CLOCK_MONOTONIC */, (long)&now, 0);
  call3(kWrite, 3, (long)&now, sizeof now);
  for (;;) call3(kExit, 0, 0, 0);
}
