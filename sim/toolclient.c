/* The simulated Mac's tool paths run this small program. It hands the call
 * (its name, arguments, environment, working directory and standard streams)
 * to the tool server (toolserver.py), which keeps the Python fakes loaded and
 * runs the call as the caller's user, and then ends as the server says: with
 * the call's exit status, after sitting out a hang, or by running the real
 * Linux tool in its place.
 *
 * Without a server to talk to, it runs the Python fakes directly, as before.
 * Linux only, like the rest of the simulated Mac.
 */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static const char kSocket[] = "\0norvale-sim-tools";

/* The Python fakes, one symlink per tool name beside this program's folder. */
static const char kScriptDir[] = "/usr/local/libexec/norvale-sim/py/";

static void fallback(const char* name, int argc, char** argv) {
  char script[PATH_MAX];
  snprintf(script, sizeof script, "%s%s", kScriptDir, name);
  char** args = calloc((size_t)argc + 3, sizeof *args);
  if (args == NULL) _exit(1);
  args[0] = "/usr/bin/python3";
  args[1] = "-SE";
  args[2] = script;
  for (int i = 1; i < argc; i++) args[i + 2] = argv[i];
  execv(args[0], args);
  fprintf(stderr, "%s: cannot run the simulated tool: %s\n", name, strerror(errno));
  _exit(127);
}

struct buf {
  char* data;
  size_t len, cap;
};

static void put(struct buf* b, const void* p, size_t n) {
  if (b->len + n > b->cap) {
    size_t cap = b->cap ? b->cap * 2 : 4096;
    while (cap < b->len + n) cap *= 2;
    char* d = realloc(b->data, cap);
    if (d == NULL) _exit(1);
    b->data = d;
    b->cap = cap;
  }
  memcpy(b->data + b->len, p, n);
  b->len += n;
}

static bool readAll(int fd, void* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, (char*)p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += (size_t)r;
  }
  return true;
}

static _Noreturn void dropped(const char* name) {
  fprintf(stderr, "%s: the simulated tool server dropped the call\n", name);
  exit(1);
}

static void putString(struct buf* b, const char* s) { put(b, s, strlen(s) + 1); }

static void putNumber(struct buf* b, long n) {
  char s[32];
  snprintf(s, sizeof s, "%ld", n);
  putString(b, s);
}

int main(int argc, char** argv) {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return 1;
  exe[n] = '\0';
  const char* name = strrchr(exe, '/') ? strrchr(exe, '/') + 1 : exe;

  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  memcpy(addr.sun_path, kSocket, sizeof kSocket - 1);
  socklen_t alen = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + sizeof kSocket - 1);
  if (s < 0 || connect(s, (struct sockaddr*)&addr, alen) != 0) fallback(name, argc, argv);

  /* The call: NUL-terminated fields after a length. */
  struct buf b = {0};
  uint32_t len = 0;
  put(&b, &len, sizeof len);
  char cwd[PATH_MAX];
  putNumber(&b, getpid());
  putNumber(&b, getppid());
  putString(&b, getcwd(cwd, sizeof cwd) ? cwd : "/");
  putString(&b, name);
  putNumber(&b, argc - 1);
  for (int i = 1; i < argc; i++) putString(&b, argv[i]);
  long envc = 0;
  for (char** e = environ; *e; e++) envc++;
  putNumber(&b, envc);
  for (char** e = environ; *e; e++) putString(&b, *e);
  len = (uint32_t)(b.len - sizeof len);
  memcpy(b.data, &len, sizeof len);

  /* Standard streams travel with the call; a closed one goes as /dev/null. */
  int fds[3];
  for (int i = 0; i < 3; i++) {
    fds[i] = i;
    if (fcntl(i, F_GETFD) < 0) fds[i] = open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
  }
  char control[CMSG_SPACE(sizeof fds)];
  memset(control, 0, sizeof control);
  struct iovec iov = {.iov_base = b.data, .iov_len = b.len};
  struct msghdr msg = {
      .msg_iov = &iov, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof control};
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof fds);
  memcpy(CMSG_DATA(c), fds, sizeof fds);
  ssize_t sent;
  while ((sent = sendmsg(s, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  if (sent < 0) fallback(name, argc, argv);
  size_t off = (size_t)sent;
  while (off < b.len) {
    ssize_t w = send(s, b.data + off, b.len - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) dropped(name);
    off += (size_t)w;
  }

  /* How the call ends (toolserver.py): exit CODE, hang CODE MILLISECONDS, or
   * exec PATH ARGV..., as NUL-terminated fields after a length. */
  uint32_t size;
  if (!readAll(s, &size, sizeof size) || size == 0 || size > (1u << 20)) dropped(name);
  char* answer = malloc((size_t)size + 1);
  if (answer == NULL || !readAll(s, answer, size)) dropped(name);
  answer[size] = '\0';
  size_t count = 0;
  for (uint32_t i = 0; i < size; i++) count += answer[i] == '\0';
  char** fields = calloc(count + 2, sizeof *fields); /* a last field may lack its NUL */
  if (fields == NULL) dropped(name);
  count = 0;
  for (char* p = answer; p < answer + size; p += strlen(p) + 1) fields[count++] = p;
  if (count >= 2 && strcmp(fields[0], "exit") == 0) return atoi(fields[1]);
  if (count >= 3 && strcmp(fields[0], "hang") == 0) {
    long ms = atol(fields[2]);
    struct timespec left = {.tv_sec = ms / 1000, .tv_nsec = (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return atoi(fields[1]);
  }
  if (count >= 3 && strcmp(fields[0], "exec") == 0) {
    close(s);
    execv(fields[1], fields + 2);
    fprintf(stderr, "%s: cannot run %s: %s\n", name, fields[1], strerror(errno));
    return 126;
  }
  dropped(name);
}
