// Sleeps after putting code of one kind in its own memory, for the loaded-code checks:
//   plain       nothing more
//   anonymous   an executable page that no file backs
//   memfd       an executable mapping of a memory-only file
//   patched     one of its own code pages written to in place
//   crowded     tens of thousands of memory mappings (none of them code)
//   threads     threads started and ended one after another for as long as it runs
#define _GNU_SOURCE
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

static const unsigned char kReturn[] = {0xc3};

static int anonymous(void) {
  void* page = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return 1;
  memcpy(page, kReturn, sizeof kReturn);
  return mprotect(page, 4096, PROT_READ | PROT_EXEC);
}

static int memoryFile(void) {
  const int fd = memfd_create("probe", 0);
  if (fd < 0 || write(fd, kReturn, sizeof kReturn) != sizeof kReturn || ftruncate(fd, 4096) != 0)
    return 1;
  return mmap(NULL, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0) == MAP_FAILED;
}

static int patched(void) {
  const long size = sysconf(_SC_PAGESIZE);
  unsigned char* page = (unsigned char*)((unsigned long)&patched & ~(unsigned long)(size - 1));
  if (mprotect(page, size, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) return 1;
  volatile unsigned char* code = page;
  code[0] = code[0];  // the page becomes a private copy, as a patch would make it
  return mprotect(page, size, PROT_READ | PROT_EXEC);
}

// Every other page of one region made writable: each page becomes a mapping of its own.
static int crowded(void) {
  enum { kPages = 40000 };
  const long size = sysconf(_SC_PAGESIZE);
  unsigned char* region = mmap(NULL, kPages * size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) return 1;
  for (long page = 0; page < kPages; page += 2)
    if (mprotect(region + page * size, size, PROT_READ | PROT_WRITE) != 0) return 1;
  return 0;
}

static void* nothing(void* unused) { return unused; }

static int threads(void) {
  for (;;) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, nothing, NULL) != 0 || pthread_join(thread, NULL) != 0)
      return 1;
  }
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "plain";
  int failed = 0;
  if (strcmp(mode, "anonymous") == 0) failed = anonymous();
  if (strcmp(mode, "memfd") == 0) failed = memoryFile();
  if (strcmp(mode, "patched") == 0) failed = patched();
  if (strcmp(mode, "crowded") == 0) failed = crowded();
  if (strcmp(mode, "threads") == 0) failed = threads();
  if (failed) return 1;
  sleep(30);
  return 0;
}
