// Memory and time of reading JSON (not a test): the reader's peak memory
// must stay within 16 times the input plus 4 MiB, whatever the input's
// shape, and its time must grow linearly with the input.
//
//   json_bench gen SHAPE BYTES > FILE   writes an input of about BYTES bytes
//   json_bench parse FILE               ParseJSON over the file, in process
//   json_bench run FILE CMD...          CMD with the file on standard input
//
// parse and run print: bytes, peak RSS, the bound, the ratio peak/bytes and
// the seconds taken.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "mode/shared/json.h"

extern char** environ;

namespace {

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void Report(const char* what, size_t bytes, long peak_kib, double seconds) {
  const double peak = static_cast<double>(peak_kib) * 1024.0;
  const double bound = 16.0 * static_cast<double>(bytes) + 4.0 * 1024 * 1024;
  std::printf("%-10s %10zu bytes  peak %8.1f MiB  bound %8.1f MiB  %5.2fx  %6.3f s  %s\n", what, bytes,
              peak / 1048576.0, bound / 1048576.0, peak / static_cast<double>(bytes), seconds,
              peak <= bound ? "ok" : "OVER");
}

// Inputs of the shapes that cost the reader most per byte.
std::string Generate(const std::string& shape, size_t bytes) {
  std::string out;
  out.reserve(bytes + 64);
  auto list = [&](const std::string& open, const std::string& item, const std::string& close) {
    out += open;
    while (out.size() + item.size() + close.size() < bytes) {
      if (out.size() > open.size()) out += ',';
      out += item;
    }
    out += close;
  };
  if (shape == "zeros") {
    list("[", "0", "]");
  } else if (shape == "params") {
    list("{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"method\":\"provision.create\",\"params\":[", "0", "]}");
  } else if (shape == "echo") {
    list("{\"id\":\"1\",\"method\":\"provision.create\",\"params\":{\"product_config_values\":[", "\"ab\"", "]}}");
  } else if (shape == "meta") {
    list("{\"id\":\"1\",\"method\":\"x\",\"meta\":{\"a\":[", "{\"\":\"ab\"}", "]}}");
  } else if (shape == "strings") {
    list("[", "\"ab\"", "]");
  } else if (shape == "badbytes") {
    list("[", "\"\xff\"", "]");
  } else if (shape == "arrays") {
    list("[", "[0]", "]");
  } else if (shape == "objects") {
    list("[", "{}", "]");
  } else if (shape == "members") {
    list("[", "{\"\":\"ab\"}", "]");
  } else if (shape == "keys") {
    out = "{";
    for (size_t k = 0; out.size() < bytes; ++k) {
      if (k) out += ',';
      out += "\"" + std::to_string(k * 7919 % 100000000) + "\":0";
    }
    out += "}";
  } else if (shape == "dupkeys") {
    list("{", "\"a\":0", "}");
  } else if (shape == "longstring") {
    out = "\"" + std::string(bytes, 'x') + "\"";
  } else if (shape == "deep") {
    const size_t levels = 9998;  // with the two around them: the deepest accepted
    while (out.size() + 2 * levels + 2 < bytes) out += "[" + std::string(levels, '[') + std::string(levels, ']') + "],";
    out = "[" + out + "0]";
  } else if (shape == "deepobj") {
    const size_t levels = 9998;
    std::string one;
    for (size_t k = 0; k < levels; ++k) one += "{\"\":";
    one += "0" + std::string(levels, '}');
    while (out.size() + one.size() + 2 < bytes) out += one + ",";
    out = "[" + out + "0]";
  } else {
    std::fprintf(stderr, "unknown shape %s\n", shape.c_str());
    std::exit(2);
  }
  return out;
}

std::string ReadFile(const char* path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  std::string s(static_cast<size_t>(f.tellg()), '\0');
  f.seekg(0);
  f.read(s.data(), static_cast<std::streamsize>(s.size()));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "gen") == 0) {
    const std::string s = Generate(argv[2], std::strtoull(argv[3], nullptr, 10));
    std::fwrite(s.data(), 1, s.size(), stdout);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "parse") == 0) {
    const std::string in = ReadFile(argv[2]);
    const double t0 = Now();
    {
      shared::Result<shared::Value> v = shared::ParseJSON(in);
      if (!v.ok()) std::printf("error: %s\n", v.error().message().c_str());
    }
    const double t1 = Now();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    Report("parse", in.size(), ru.ru_maxrss, t1 - t0);
    return 0;
  }
  if (argc >= 4 && std::strcmp(argv[1], "run") == 0) {
    const int fd = open(argv[2], O_RDONLY);
    if (fd < 0) return 2;
    const off_t size = lseek(fd, 0, SEEK_END);
    lseek(fd, 0, SEEK_SET);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fd, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const double t0 = Now();
    if (posix_spawn(&pid, argv[3], &fa, nullptr, argv + 3, environ) != 0) return 2;
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    const double t1 = Now();
    Report("run", static_cast<size_t>(size), ru.ru_maxrss, t1 - t0);
    return 0;
  }
  std::fprintf(stderr, "usage: json_bench gen SHAPE BYTES | parse FILE | run FILE CMD...\n");
  return 2;
}
