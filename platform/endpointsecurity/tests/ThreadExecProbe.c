// Ends its first thread while a second one starts the program given, as a program does whose
// main thread ends while its others go on: the kernel reports the process's exit when that first
// thread ends, though the process still runs. Before that, a child of its own ends, so that a
// reader of process events that gathers them is gathering when the first thread's end is
// reported. Exits 126 when the program cannot be started.
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static char** program;
static pid_t leader;

// Whether the first thread has ended (it stays a zombie while the others run).
static int firstThreadEnded(void) {
  char path[64];
  char text[512];
  snprintf(path, sizeof path, "/proc/self/task/%d/stat", (int)leader);
  FILE* file = fopen(path, "r");
  if (!file) return 0;
  const size_t length = fread(text, 1, sizeof text - 1, file);
  fclose(file);
  text[length] = '\0';
  const char* close = strrchr(text, ')');
  return close && close[1] == ' ' && close[2] == 'Z';
}

static void* startProgram(void* unused) {
  (void)unused;
  const struct timespec pause = {0, 1000000};
  while (!firstThreadEnded()) nanosleep(&pause, NULL);
  execv(program[0], program);
  _exit(126);
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  program = argv + 1;
  leader = getpid();
  const pid_t child = fork();
  if (child == 0) _exit(0);
  if (child < 0 || waitpid(child, NULL, 0) != child) return 1;
  const struct timespec settle = {0, 50000000};
  nanosleep(&settle, NULL);
  pthread_t thread;
  if (pthread_create(&thread, NULL, startProgram, NULL) != 0) return 1;
  pthread_exit(NULL);
}
