// Times two commands against each other, run in turn many times, and
// prints the median of the paired ratios (first / second) and the first
// command's peak resident memory.
//
//   bench_runner [--serve BODY | --serve-tls CERT KEY BODY] [--expect TEXT]
//     RUNS INPUT_A INPUT_B -- CMD_A... -- CMD_B...
//
// With --serve, a small HTTP/1.1 server on 127.0.0.1 answers every request
// with BODY (application/json); "@PORT@" in the inputs and arguments is
// replaced by its port. --serve-tls does the same over TLS, with the
// certificate chain CERT and its key KEY (PEM files). With --expect TEXT
// (last of the options), CMD_A's output must hold TEXT before timing starts,
// so that a failing call is never what gets measured.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

struct Run {
  double seconds;
};

// Runs argv with input on stdin and output discarded.
Run Time(const std::vector<std::string>& argv, const std::string& input_path) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    std::perror(args[0]);
    std::exit(2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s did not exit with 0\n", args[0]);
    std::exit(2);
  }
  return {static_cast<double>(t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9};
}

// Peak resident memory of the program itself, in KiB: read from its own
// address space just before it exits (the spawning process's pages would
// otherwise count too).
long PeakRSS(const std::vector<std::string>& argv, const std::string& input_path) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open(input_path.c_str(), O_RDONLY);
    const int out = open("/dev/null", O_WRONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);  // stopped at exec
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT));
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  long kib = -1;
  while (waitpid(pid, &status, 0) == pid) {
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      std::ifstream st("/proc/" + std::to_string(pid) + "/status");
      std::string line;
      while (std::getline(st, line)) {
        if (line.rfind("VmHWM:", 0) == 0) kib = std::atol(line.c_str() + 6);
      }
    }
    const int sig = WIFSTOPPED(status) && WSTOPSIG(status) != SIGTRAP ? WSTOPSIG(status) : 0;
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(sig)));
  }
  return kib;
}

// Answers over TLS when ctx is set, else in the clear.
int Serve(const std::string& body, SSL_CTX* ctx = nullptr) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(fd, 64);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread([fd, body, ctx] {
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    while (true) {
      const int c = accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      SSL* ssl = nullptr;
      if (ctx != nullptr) {
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) != 1) {
          SSL_free(ssl);
          close(c);
          continue;
        }
      }
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf) : read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      if (ssl != nullptr) {
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
        SSL_free(ssl);
      } else {
        (void)!write(c, answer.data(), answer.size());
      }
      close(c);
    }
  }).detach();
  return ntohs(addr.sin_port);
}

// CMD's standard output for one run.
std::string Output(const std::vector<std::string>& argv, const std::string& input_path) {
  int p[2];
  if (pipe(p) != 0) return "";
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addclose(&fa, p[0]);
  pid_t pid;
  const bool started = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; started && (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  if (started) waitpid(pid, nullptr, 0);
  return out;
}

std::string Prepare(const std::string& path, const std::string& port, const std::string& tag) {
  if (path == "/dev/null") return path;
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string out = "/tmp/bench_input_" + std::to_string(getpid()) + "_" + tag;
  std::ofstream(out) << Replace(ss.str(), "@PORT@", port);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  std::string port = "0";
  if (i + 1 < argc && std::strcmp(argv[i], "--serve") == 0) {
    port = std::to_string(Serve(argv[i + 1]));
    i += 2;
  } else if (i + 3 < argc && std::strcmp(argv[i], "--serve-tls") == 0) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, argv[i + 1]) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, argv[i + 2], SSL_FILETYPE_PEM) != 1) {
      std::fprintf(stderr, "cannot load %s and %s\n", argv[i + 1], argv[i + 2]);
      return 2;
    }
    port = std::to_string(Serve(argv[i + 3], ctx));
    i += 4;
  }
  std::string expect;
  if (i + 1 < argc && std::strcmp(argv[i], "--expect") == 0) {
    expect = argv[i + 1];
    i += 2;
  }
  if (argc - i < 5) {
    std::fprintf(stderr,
                 "usage: bench_runner [--serve BODY | --serve-tls CERT KEY BODY] [--expect TEXT] "
                 "RUNS INPUT_A INPUT_B -- CMD_A... -- CMD_B...\n");
    return 2;
  }
  const int runs = std::atoi(argv[i]);
  const std::string in_a = Prepare(argv[i + 1], port, "a"), in_b = Prepare(argv[i + 2], port, "b");
  std::vector<std::string> a, b;
  std::vector<std::string>* cur = nullptr;
  for (int k = i + 3; k < argc; ++k) {
    if (std::strcmp(argv[k], "--") == 0) {
      cur = cur == nullptr ? &a : &b;
      continue;
    }
    if (cur) cur->push_back(Replace(argv[k], "@PORT@", port));
  }
  if (!expect.empty()) {
    const std::string out = Output(a, in_a);
    if (out.find(expect) == std::string::npos) {
      std::fprintf(stderr, "%s answered without \"%s\": %s\n", a[0].c_str(), expect.c_str(), out.c_str());
      return 2;
    }
  }
  std::vector<double> ratios;
  for (int k = 0; k < 5; ++k) {  // warm the page cache first
    Time(a, in_a);
    Time(b, in_b);
  }
  for (int k = 0; k < runs; ++k) {
    const Run ra = Time(a, in_a);
    const Run rb = Time(b, in_b);
    ratios.push_back(ra.seconds / rb.seconds);
  }
  long rss = 0;
  for (int k = 0; k < 5; ++k) rss = std::max(rss, PeakRSS(a, in_a));
  std::sort(ratios.begin(), ratios.end());
  std::printf("median ratio %.2f  peak RSS %.2f MiB\n", ratios[ratios.size() / 2], rss / 1024.0);
  return 0;
}
