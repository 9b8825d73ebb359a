// Runs one command and prints what it cost: "CPU_SECONDS WALL_SECONDS PEAK_KIB STATUS".
//
//   rusage_run PROGRAM [ARG...]
//
// The command's standard input, output and error are /dev/null. CPU is user +
// system time of the command (and of whatever it waited for), from wait4; the
// peak is its largest resident set. A small process of its own does the fork,
// because a child inherits its parent's high-water mark of memory up to its exec:
// started straight from the benchmark's interpreter, every command would show
// at least the interpreter's size. A command still running after 60 s is killed.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: rusage_run PROGRAM [ARG...]\n");
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("rusage_run: fork");
    return 2;
  }
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2) close(null);
    alarm(0);
    execv(argv[1], argv + 1);
    _exit(127);
  }
  // No SA_RESTART: the alarm must interrupt wait4.
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  sigaction(SIGALRM, &sa, nullptr);
  alarm(60);
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0) {
    kill(pid, SIGKILL);  // interrupted by the alarm: the time is up
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%.6f %.6f %ld %d\n", sec(ru.ru_utime) + sec(ru.ru_stime), wall, ru.ru_maxrss, code);
  return 0;
}
