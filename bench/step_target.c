// A program whose instruction count is known, for checking step_count: every byte its threads
// read from standard input runs 2 * LOOPS + 13 instructions on the thread that read it (a
// `rep movsb` of COPY bytes among them, COPY steps under single-stepping), from the end of one
// read to the end of the next. SIGUSR1 runs a handler of two instructions.
//
//   step_target THREADS LOOPS COPY [late]
//
// With "late", the threads beyond the first start only after a first byte has been read (and run
// no known count until then). At the end of input it prints how many SIGUSR1 it handled.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

void rounds(long loops, long copy);
void on_usr1(int sig);
volatile int handled;
char copy_from[1 << 16], copy_to[1 << 16];

__asm__(
    ".text\n"
    ".globl rounds\n"
    "rounds:\n"
    "  mov %rdi, %r8\n"  // loops and copy survive the system call (it clobbers rcx and r11)
    "  mov %rsi, %r9\n"
    "1:\n"
    "  xor %eax, %eax\n"  // read(0, one byte below the stack pointer, 1)
    "  xor %edi, %edi\n"
    "  lea -8(%rsp), %rsi\n"
    "  mov $1, %edx\n"
    "  syscall\n"
    "  test %rax, %rax\n"
    "  jle 3f\n"
    "  mov %r8, %rcx\n"
    "2:\n"
    "  dec %rcx\n"
    "  jnz 2b\n"
    "  lea copy_from(%rip), %rsi\n"
    "  lea copy_to(%rip), %rdi\n"
    "  mov %r9, %rcx\n"
    "  rep movsb\n"
    "  jmp 1b\n"
    "3:\n"
    "  ret\n"
    ".globl on_usr1\n"
    "on_usr1:\n"
    "  incl handled(%rip)\n"
    "  ret\n");

static long loops, copy;

static void* run(void* unused) {
  (void)unused;
  rounds(loops, copy);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 4 || atoi(argv[1]) < 1 || atol(argv[2]) < 1 || atol(argv[3]) < 0 ||
      atol(argv[3]) > (long)sizeof copy_from) {
    fprintf(stderr, "usage: step_target THREADS LOOPS COPY [late]\n");
    return 2;
  }
  int threads = atoi(argv[1]);
  loops = atol(argv[2]);
  copy = atol(argv[3]);
  struct sigaction action = {.sa_handler = on_usr1, .sa_flags = SA_RESTART};
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, NULL);
  char first;
  if (argc > 4 && read(0, &first, 1) != 1) return 1;
  pthread_t others[threads];
  for (int i = 1; i < threads; i++) pthread_create(&others[i], NULL, run, NULL);
  run(NULL);
  for (int i = 1; i < threads; i++) pthread_join(others[i], NULL);
  printf("handled %d\n", handled);
  return 0;
}
