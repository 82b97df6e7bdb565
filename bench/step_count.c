// Counts the user-space instructions a running process retires, where the CPU's own counters are
// out of reach: every thread is single-stepped under ptrace, from the attach until SIGTERM or
// SIGINT, then left to run on untouched.
//
//   step_count PID
//
// Writes "attached" on standard error once every thread is traced, and at the end, on standard
// output, the totals and one line per thread:
//   instructions N   completed instructions: a repeated string instruction counts once, as the
//                    CPU's retired-instruction counter counts it
//   steps N          single-step traps: a repeated string instruction counts once per iteration,
//                    as callgrind counts it, so the two tools can be set side by side
//   thread TID instructions N steps N
//
// x86-64 Linux only. Single-stepping costs the traced threads a trap per instruction: time
// figures taken meanwhile mean nothing; the counts are what the code runs.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

struct thread {
  pid_t tid;
  int live;
  // Where the thread stood at its last stop; 0 when not known (just attached, or stopped inside a
  // system call), so that the next step counts whatever it completes.
  uint64_t rip;
  // The thread was last resumed with a signal to deliver: its next trap may be the kernel's report
  // that it set up the handler's frame, which runs no instruction.
  int delivering;
  // Stopping: the thread was stepped on only to take a queued SIGTRAP, which counts nothing.
  int draining;
  uint64_t instructions, steps;
};

static struct thread* threads;
static size_t thread_count, thread_capacity;
static volatile sig_atomic_t stop_requested;

static void on_stop(int sig) {
  (void)sig;
  stop_requested = 1;
  // A stop that lands after the flag was checked and before waitpid blocks would wait until some
  // thread next traps, forever if all are idle: the alarm interrupts that wait.
  alarm(1);
}

static void on_alarm(int sig) { (void)sig; }

static void handle(int sig, void (*handler)(int)) {
  struct sigaction action = {.sa_handler = handler};  // no SA_RESTART: waitpid must return
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, NULL);
}

static struct thread* find(pid_t tid) {
  for (size_t i = thread_count; i-- > 0;)
    if (threads[i].tid == tid && threads[i].live) return &threads[i];
  return NULL;
}

static struct thread* add(pid_t tid) {
  if (thread_count == thread_capacity) {
    thread_capacity = thread_capacity ? 2 * thread_capacity : 16;
    threads = realloc(threads, thread_capacity * sizeof *threads);
    if (!threads) {
      perror("step_count: realloc");
      exit(1);
    }
  }
  threads[thread_count] = (struct thread){.tid = tid, .live = 1};
  return &threads[thread_count++];
}

static size_t live_threads(void) {
  size_t n = 0;
  for (size_t i = 0; i < thread_count; i++) n += threads[i].live;
  return n;
}

// Seizes every thread in /proc/PID/task, again until a pass finds none new: a thread started by
// one not yet seized appears only in a later listing (those started by a seized one are followed
// by PTRACE_O_TRACECLONE and reported to waitpid).
static int attach_all(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task", pid);
  for (int found = 1; found;) {
    found = 0;
    DIR* dir = opendir(path);
    if (!dir) {
      perror(path);
      return -1;
    }
    for (struct dirent* entry; (entry = readdir(dir));) {
      pid_t tid = atoi(entry->d_name);
      if (tid <= 0 || find(tid)) continue;
      if (ptrace(PTRACE_SEIZE, tid, 0, PTRACE_O_TRACECLONE) != 0) {
        if (errno == ESRCH) continue;  // ended meanwhile
        if (errno == EPERM) {          // already ours: auto-attached at its creation
          add(tid);
          continue;
        }
        perror("step_count: PTRACE_SEIZE");
        closedir(dir);
        return -1;
      }
      add(tid);
      ptrace(PTRACE_INTERRUPT, tid, 0, 0);
      found = 1;
    }
    closedir(dir);
  }
  return 0;
}

static uint64_t rip_of(pid_t tid) {
  errno = 0;
  long rip = ptrace(PTRACE_PEEKUSER, tid, offsetof(struct user_regs_struct, rip), 0);
  return errno ? 0 : (uint64_t)rip;
}

// A single-step trap: the thread completed an instruction, or one iteration of a repeated string
// instruction, which leaves the instruction pointer where it was until the last.
static void count_step(struct thread* t) {
  uint64_t rip = rip_of(t->tid);
  t->steps++;
  if (rip != t->rip || rip == 0) t->instructions++;
  t->rip = rip;
}

static int is_handler_entry(pid_t tid) {
  siginfo_t info;
  return ptrace(PTRACE_GETSIGINFO, tid, 0, &info) == 0 && info.si_code == SIGTRAP;
}

// Whether SIGTRAP waits in the thread's own pending set.
static int trap_pending(pid_t tid) {
  char path[64], line[128];
  snprintf(path, sizeof path, "/proc/%d/status", tid);
  FILE* status = fopen(path, "r");
  if (!status) return 0;
  unsigned long long pending = 0;
  while (fgets(line, sizeof line, status))
    if (sscanf(line, "SigPnd: %llx", &pending) == 1) break;
  fclose(status);
  return (pending >> (SIGTRAP - 1)) & 1;
}

static int is_group_stop(int sig) {
  return sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
}

// One stop of one thread: counted, then the thread stepped on (or, once stopping, detached) with
// any signal it was about to receive, so the process sees every signal it would have.
static void on_stopped(struct thread* t, int status) {
  int sig = WSTOPSIG(status), event = status >> 16, pass = 0;
  if (event == PTRACE_EVENT_CLONE) {
    unsigned long child;
    // The child is traced already and reports its own first stop; it may have done so already.
    if (ptrace(PTRACE_GETEVENTMSG, t->tid, 0, &child) == 0 && !find((pid_t)child))
      add((pid_t)child);
    t->rip = 0;
  } else if (event == PTRACE_EVENT_STOP) {
    t->rip = 0;
    if (is_group_stop(sig) && !stop_requested) {
      ptrace(PTRACE_LISTEN, t->tid, 0, 0);  // stays stopped, as untraced, until SIGCONT
      return;
    }
  } else if (sig == SIGTRAP) {
    if (t->draining || (t->delivering && is_handler_entry(t->tid))) t->rip = 0;
    else count_step(t);
  } else {
    pass = sig;  // a signal for the process: delivered as we step on
  }
  t->delivering = pass != 0;
  if (stop_requested) {
    // A system call that the interrupt cut short reported its step as a SIGTRAP, still queued
    // behind the interrupt's stop: left there, it would kill the process once detached.
    if (event == PTRACE_EVENT_STOP && trap_pending(t->tid)) {
      t->draining = 1;
      ptrace(PTRACE_SINGLESTEP, t->tid, 0, 0);
      return;
    }
    ptrace(PTRACE_DETACH, t->tid, 0, pass);
    t->live = 0;
  } else {
    ptrace(PTRACE_SINGLESTEP, t->tid, 0, pass);
  }
}

int main(int argc, char** argv) {
  if (argc != 2 || atoi(argv[1]) <= 0) {
    fprintf(stderr, "usage: step_count PID\n");
    return 2;
  }
  handle(SIGINT, on_stop);
  handle(SIGTERM, on_stop);
  handle(SIGALRM, on_alarm);
  if (attach_all(atoi(argv[1])) != 0) return 1;
  fprintf(stderr, "attached\n");

  int interrupted = 0;
  while (live_threads() > 0) {
    if (stop_requested && !interrupted) {
      // Every live thread is running a step, or listening in a group stop: each reports one more
      // stop, at which it is detached.
      for (size_t i = 0; i < thread_count; i++)
        if (threads[i].live) ptrace(PTRACE_INTERRUPT, threads[i].tid, 0, 0);
      interrupted = 1;
    }
    int status;
    pid_t tid = waitpid(-1, &status, __WALL);
    if (tid < 0) {
      if (errno == EINTR) continue;
      break;  // ECHILD: nothing left to wait for
    }
    struct thread* t = find(tid);
    // A thread created while we stepped may report before its parent's clone event.
    if (!t) t = add(tid);
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      t->live = 0;
    } else if (WIFSTOPPED(status)) {
      // A thread added after the interrupts went out is detached at its first stop all the same.
      on_stopped(t, status);
    }
  }

  uint64_t instructions = 0, steps = 0;
  for (size_t i = 0; i < thread_count; i++) {
    instructions += threads[i].instructions;
    steps += threads[i].steps;
  }
  printf("instructions %llu\nsteps %llu\n", (unsigned long long)instructions,
         (unsigned long long)steps);
  for (size_t i = 0; i < thread_count; i++)
    printf("thread %d instructions %llu steps %llu\n", threads[i].tid,
           (unsigned long long)threads[i].instructions, (unsigned long long)threads[i].steps);
  return 0;
}
