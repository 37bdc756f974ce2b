#include "tests/support/run_program.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/support/fake_http.h"

extern char** environ;

namespace test_support {
namespace {

constexpr char kCertDir[] = "/etc/ssl/certs";
constexpr char kCaBundle[] = "/etc/ssl/certs/ca-certificates.crt";

std::string& Reason() {
  static std::string reason =
      "the isolated network is not set up in this test binary (TEST_SUPPORT_ISOLATED_NETWORK)";
  return reason;
}

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Whether a child can get a private mount namespace: what isolated runs do.
bool CanMakeMountNamespace() {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    bool ok = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool BringLoopbackUp() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  close(s);
  return ok;
}

// Moves this process (its calling thread, and every thread it starts from
// now on) into a network namespace with only loopback. "" on success.
std::string EnterIsolatedNetwork() {
  if (geteuid() != 0) return "isolated runs need root (network and mount namespaces)";
  struct stat st;
  if (stat(kCaBundle, &st) != 0) return std::string("no system CA bundle at ") + kCaBundle;
  if (!CanMakeMountNamespace()) return "cannot create a private mount namespace here";
  int original = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (unshare(CLONE_NEWNET) != 0) {
    std::string why = Errno("unshare(CLONE_NEWNET)");
    if (original >= 0) close(original);
    return why;
  }
  if (!BringLoopbackUp()) {
    std::string why = Errno("bringing up lo");
    if (original >= 0) {
      setns(original, CLONE_NEWNET);
      close(original);
    }
    return why;
  }
  if (original >= 0) close(original);
  return "";
}

std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Where the programs under test are: MODE_PROGRAM_DIR when the tests run
// against another build's programs (CTest always sets MODE_BIN_DIR to its
// own build's).
std::string ProgramDir() {
  const std::string other = EnvValue("MODE_PROGRAM_DIR");
  return other.empty() ? EnvValue("MODE_BIN_DIR") : other;
}

constexpr char kWineServer[] = "/usr/lib/wine/wineserver";

// Runs args[0] with the test's environment and every standard stream on
// /dev/null, and waits for it. True when it exited with status 0.
bool RunQuietly(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(127);
    close_range(3, ~0U, 0);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A wine prefix and server of this test binary's own, inside its network
// namespace: wine's background services must live in the namespace of the
// programs they serve. The first process gets nothing but /dev/null, since
// wine hands a first process's standard streams to those services.
class WineSession {
 public:
  // "" on success.
  std::string Start() {
    dir_.emplace();
    const std::string prefix = dir_->path() + "/prefix";
    if (mkdir(prefix.c_str(), 0700) != 0) return Errno("making the wine prefix");
    setenv("WINEPREFIX", prefix.c_str(), 1);
    if (!RunQuietly({kWineServer, "-p"})) return "cannot start wineserver";
    started_ = true;
    if (!RunQuietly({ProgramLauncher(), "cmd", "/c", "exit"})) return "wine cannot start a first process";
    return "";
  }
  void Stop() {
    if (started_) RunQuietly({kWineServer, "-k"});
    started_ = false;
    dir_.reset();
  }

 private:
  std::optional<TempDir> dir_;
  bool started_ = false;
};

class IsolatedNetworkEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { wine_.Stop(); }
  void SetUp() override {
    Reason() = EnterIsolatedNetwork();
    if (Reason().empty() && UnderWine()) Reason() = wine_.Start();
    const char* ci = std::getenv("CI");
    if (!Reason().empty() && ci != nullptr && std::string(ci) == "true") {
      ADD_FAILURE() << "CI must run the isolated tests, but: " << Reason();
    }
  }

 private:
  WineSession wine_;
};

constexpr const char* kProxyVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                           "NO_PROXY",   "no_proxy",   "ALL_PROXY",   "all_proxy"};

bool IsProxyVariable(const std::string& name) {
  for (const char* n : kProxyVariables) {
    if (name == n) return true;
  }
  return false;
}

// The program's environment; isolated adds the variables of its layout,
// before opts.env.
std::vector<std::string> BuildEnvironment(const RunOptions& opts, bool launched,
                                          const std::vector<std::pair<std::string, std::string>>& isolated) {
  std::vector<std::pair<std::string, std::string>> vars;
  if (opts.inherit_env) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      size_t eq = entry.find('=');
      if (eq == std::string::npos) continue;
      vars.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
  auto erase = [&](auto pred) {
    std::erase_if(vars, [&](const auto& kv) { return pred(kv.first); });
  };
  if (opts.clear_proxy_env) erase(IsProxyVariable);
  for (const std::string& name : opts.unset_env) {
    erase([&](const std::string& n) { return n == name; });
  }
  // An isolated run's trust store is its layout's alone.
  if (opts.isolated) erase([](const std::string& n) { return n == "SSL_CERT_FILE" || n == "SSL_CERT_DIR"; });
  for (const auto* list : {&isolated, &opts.env}) {
    for (const auto& kv : *list) {
      erase([&](const std::string& n) { return n == kv.first; });
      vars.emplace_back(kv.first, kv.second);
    }
  }
  // The launcher needs its own settings whatever the test gives the program.
  if (launched) {
    for (const char* name : {"PATH", "WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES"}) {
      const char* v = std::getenv(name);
      if (v == nullptr) continue;
      if (std::none_of(vars.begin(), vars.end(), [&](const auto& kv) { return kv.first == name; })) {
        vars.emplace_back(name, v);
      }
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Only async-signal-safe calls from here to execve: the parent may have
// threads (fake servers) running.
[[noreturn]] void ChildExec(const char* path, char* const* argv, char* const* envp, int in_fd,
                            int out_fd, int err_fd, bool isolated, const char* const* mounts) {
  auto die = [](const char* msg) {
    ssize_t ignored = write(2, msg, std::strlen(msg));
    (void)ignored;
    _exit(127);
  };
  setpgid(0, 0);
  if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(127);
  close_range(3, ~0U, 0);
  signal(SIGPIPE, SIG_DFL);
  if (isolated) {
    if (unshare(CLONE_NEWNS) != 0) die("RunProgram: unshare(CLONE_NEWNS) failed\n");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      die("RunProgram: making / private failed\n");
    }
    for (const char* const* m = mounts; *m != nullptr; m += 2) {
      if (mount(m[0], m[1], nullptr, MS_BIND, nullptr) != 0) die("RunProgram: a bind mount failed\n");
    }
  }
  execve(path, argv, envp);
  die("RunProgram: exec failed\n");
  _exit(127);
}


namespace fs = std::filesystem;

// Copies the system's certificate folder into out (links as links, so
// relative ones keep working once the copy is mounted elsewhere), with or
// without its bundle file.
bool CopySystemCertDir(const fs::path& out, bool with_bundle) {
  std::error_code ec;
  fs::create_directories(out, ec);
  if (ec) return false;
  for (const fs::directory_entry& e : fs::directory_iterator(kCertDir, ec)) {
    const fs::path target = out / e.path().filename();
    if (!with_bundle && e.path() == kCaBundle) continue;
    if (e.is_symlink()) {
      fs::create_symlink(fs::read_symlink(e.path()), target, ec);
    } else if (e.is_directory()) {
      fs::create_directory_symlink(e.path(), target, ec);
    } else {
      fs::copy_file(e.path(), target, ec);
    }
    if (ec) return false;
  }
  return !ec;
}

// Puts the CA in folder as mode-test-ca.pem, linked under its subject hash
// as update-ca-certificates and c_rehash link it.
bool HashIntoFolder(const fs::path& folder, const std::string& ca_pem) {
  FILE* f = std::fopen(ca_pem.c_str(), "rb");
  if (f == nullptr) return false;
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) return false;
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08lx", X509_subject_name_hash(cert));
  X509_free(cert);
  std::error_code ec;
  fs::copy_file(ca_pem, folder / "mode-test-ca.pem", ec);
  if (ec) return false;
  for (int n = 0;; ++n) {
    const fs::path link = folder / (std::string(hash) + "." + std::to_string(n));
    if (fs::exists(fs::symlink_status(link))) continue;
    fs::create_symlink("mode-test-ca.pem", link, ec);
    return !ec;
  }
}

bool AppendFile(const fs::path& to, const std::string& from) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::app);
  out << in.rdbuf();
  return in.good() && out.good();
}

// A hashed folder of the system's roots that also trusts ca_pem ("" for
// none): in the bundle file too when in_bundle. The copy keeps the
// system's bundle only when with_bundle.
bool HashedFolder(const fs::path& out, const std::string& ca_pem, bool with_bundle, bool in_bundle) {
  if (!CopySystemCertDir(out, with_bundle)) return false;
  if (ca_pem.empty()) return true;
  if (!HashIntoFolder(out, ca_pem)) return false;
  return !(with_bundle && in_bundle) || AppendFile(out / "ca-certificates.crt", ca_pem);
}

// A bundle file of the system's roots and ca_pem ("" for none), as the
// tools that extract one from the trusted sources write it.
bool Bundle(const fs::path& path, const std::string& ca_pem) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec || !fs::copy_file(kCaBundle, path, ec)) return false;
  return ca_pem.empty() || AppendFile(path, ca_pem);
}

// Where an administrator puts a CA before running the tools (kept for
// likeness; no client reads it).
bool Anchor(const fs::path& folder, const std::string& ca_pem) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  return !ec && (ca_pem.empty() || fs::copy_file(ca_pem, folder / "mode-test-ca.pem", ec));
}

bool Link(const std::string& target, const fs::path& link) {
  std::error_code ec;
  fs::create_directories(link.parent_path(), ec);
  if (!ec) fs::create_symlink(target, link, ec);
  return !ec;
}

// Lays out the trust store of the layout under etc, a folder that will be
// mounted over /etc, and under outside, a folder that stays where it is;
// sets the variable that names a store outside /etc. False on failure.
bool LayOutTrustStore(TrustLayout layout, const Isolation& iso, const fs::path& etc, const fs::path& outside,
                      std::vector<std::pair<std::string, std::string>>& env) {
  const std::string& ca = iso.ca_pem;
  const std::string fedora_bundle = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem";
  switch (layout) {
    case TrustLayout::kSystemCerts:
      return false;  // not laid out under /etc
    case TrustLayout::kDebian:
      return HashedFolder(etc / "ssl/certs", ca, true, iso.ca_in_bundle);
    case TrustLayout::kBundleOnly:
      return Bundle(etc / "ssl/certs/ca-certificates.crt", ca);
    case TrustLayout::kFedora:
    case TrustLayout::kFedoraHashed:
      return Anchor(etc / "pki/ca-trust/source/anchors", ca) && Bundle(etc / fedora_bundle.substr(5), ca) &&
             Link(fedora_bundle, etc / "pki/tls/certs/ca-bundle.crt") && Link(fedora_bundle, etc / "pki/tls/cert.pem") &&
             Link("../pki/tls/certs", etc / "ssl/certs") &&
             (layout == TrustLayout::kFedora ||
              HashedFolder(etc / "pki/ca-trust/extracted/pem/directory-hash", ca, false, false));
    case TrustLayout::kOpenSuse:
      return Anchor(etc / "pki/trust/anchors", ca) && Bundle(etc / "ssl/ca-bundle.pem", ca);
    case TrustLayout::kCertPem:
      return Bundle(etc / "ssl/cert.pem", ca);
    case TrustLayout::kCertFileVariable:
      env.emplace_back("SSL_CERT_FILE", (outside / "roots.pem").string());
      return Bundle(outside / "roots.pem", ca);
    case TrustLayout::kCertDirVariable:
      env.emplace_back("SSL_CERT_DIR", (outside / "roots").string());
      return HashedFolder(outside / "roots", ca, false, false);
    case TrustLayout::kNoStore:
      return true;
  }
  return false;
}

// The files an isolated run mounts, as (source, target) pairs, and the
// variables it sets; nothing on failure.
struct IsolatedFiles {
  std::vector<std::pair<std::string, std::string>> mounts;
  std::vector<std::pair<std::string, std::string>> env;
};

std::optional<IsolatedFiles> PrepareIsolation(const Isolation& iso, const TempDir& dir) {
  std::string hosts = "127.0.0.1\tlocalhost";
  for (const std::string& h : iso.hosts) hosts += " " + h;
  hosts += "\n::1\tlocalhost ip6-localhost ip6-loopback\n";
  IsolatedFiles files;
  if (iso.trust == TrustLayout::kSystemCerts) {
    files.mounts.emplace_back(dir.Write("hosts", hosts), "/etc/hosts");
    if (!iso.resolv_conf.empty()) {
      files.mounts.emplace_back(dir.Write("resolv.conf", iso.resolv_conf), "/etc/resolv.conf");
    }
    if (iso.ca_pem.empty()) return files;
    const fs::path certs = fs::path(dir.path()) / "certs";
    if (!HashedFolder(certs, iso.ca_pem, true, iso.ca_in_bundle)) return std::nullopt;
    files.mounts.emplace_back(certs.string(), kCertDir);
    return files;
  }
  const fs::path etc = fs::path(dir.path()) / "etc";
  std::error_code ec;
  fs::create_directories(etc / "ssl", ec);
  if (ec) return std::nullopt;
  dir.Write("etc/hosts", hosts);
  dir.Write("etc/nsswitch.conf", "hosts: files dns\n");
  if (!iso.resolv_conf.empty()) dir.Write("etc/resolv.conf", iso.resolv_conf);
  if (!LayOutTrustStore(iso.trust, iso, etc, dir.path(), files.env)) return std::nullopt;
  files.mounts.emplace_back(etc.string(), "/etc");
  return files;
}

}  // namespace

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::Save(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  saved_.emplace_back(name, v == nullptr ? std::nullopt : std::optional<std::string>(v));
}

ScopedEnv& ScopedEnv::Set(const std::string& name, const std::string& value) {
  Save(name);
  setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::Unset(const std::string& name) {
  Save(name);
  unsetenv(name.c_str());
  return *this;
}

ScopedEnv& ScopedEnv::ClearProxies() {
  for (const char* n : kProxyVariables) Unset(n);
  Unset("REQUEST_METHOD");
  return *this;
}

bool ClearProxyEnvironment() {
  for (const char* n : kProxyVariables) ::unsetenv(n);
  return true;
}

bool RegisterIsolatedNetwork() {
  static const bool registered = [] {
    ::testing::AddGlobalTestEnvironment(new IsolatedNetworkEnvironment);
    return true;
  }();
  return registered;
}

std::string IsolationUnavailableReason() { return Reason(); }

RunOptions NoExchange() {
  RunOptions opts;
  const std::string trap = "http://127.0.0.1:" + std::to_string(ClosedPort());
  opts.env = {{"HTTPS_PROXY", trap}, {"HTTP_PROXY", trap}};
  return opts;
}

// Standard error without the "GnuTLS error:" lines wine writes on a failed
// handshake: wine's, not the program's.
std::string WithoutWineTlsLines(const std::string& err) {
  std::string kept;
  size_t pos = 0;
  while (pos < err.size()) {
    size_t end = err.find('\n', pos);
    end = end == std::string::npos ? err.size() : end + 1;
    if (err.compare(pos, 13, "GnuTLS error:") != 0) kept.append(err, pos, end - pos);
    pos = end;
  }
  return kept;
}

std::string ProgramPath(const std::string& name) {
  const std::string dir = ProgramDir();
  if (dir.empty()) {
    ADD_FAILURE() << "MODE_BIN_DIR is not set; run the test through ctest";
    return name;
  }
  return dir + "/" + name + EnvValue("MODE_PROGRAM_SUFFIX");
}

std::string ProgramLauncher() { return EnvValue("MODE_PROGRAM_LAUNCHER"); }

bool UnderWine() {
  const std::string launcher = ProgramLauncher();
  return std::filesystem::path(launcher).filename().string().rfind("wine", 0) == 0;
}

namespace {

// A program of the build under test runs through the launcher, if any.
bool Launched(const std::string& path) {
  const std::string bin_dir = ProgramDir();
  return !ProgramLauncher().empty() && !bin_dir.empty() && path.rfind(bin_dir + "/", 0) == 0;
}

ProgramRun RunOnce(const std::string& path, const std::string& stdin_data, const RunOptions& opts) {
  signal(SIGPIPE, SIG_IGN);
  ProgramRun run;

  std::optional<TempDir> iso_dir;
  IsolatedFiles iso_files;
  if (opts.isolated) {
    if (!IsolationUnavailableReason().empty()) {
      ADD_FAILURE() << "isolated run without the isolated network: " << IsolationUnavailableReason();
      return run;
    }
    iso_dir.emplace();
    std::optional<IsolatedFiles> files = PrepareIsolation(*opts.isolated, *iso_dir);
    if (!files) {
      ADD_FAILURE() << "cannot lay out the trust store that trusts " << opts.isolated->ca_pem;
      return run;
    }
    iso_files = std::move(*files);
  }
  std::vector<const char*> mounts;
  for (const auto& [source, target] : iso_files.mounts) {
    mounts.push_back(source.c_str());
    mounts.push_back(target.c_str());
  }
  mounts.push_back(nullptr);

  const std::string launcher = ProgramLauncher();
  const bool launched = Launched(path);
  std::vector<std::string> args = {path};
  if (launched) args.insert(args.begin(), launcher);
  args.insert(args.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Wine keeps every root it once read from the bundle in its prefix: each
  // isolated run first drops them (none kept yet is fine), so that it trusts
  // exactly the roots of its own bundle. A CA trusted by an earlier run is
  // then not trusted still, nor chosen over a new test CA of the same name.
  if (launched && UnderWine() && opts.isolated) {
    RunQuietly({launcher, "reg", "delete", "HKLM\\Software\\Microsoft\\SystemCertificates\\Root", "/f"});
  }
  std::vector<std::string> env = BuildEnvironment(opts, launched, iso_files.env);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << Errno("pipe2");
    return run;
  }
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << Errno("fork");
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    return run;
  }
  if (pid == 0) {
    ChildExec(args[0].c_str(), argv.data(), envp.data(), in[0], out[1], err[1], opts.isolated.has_value(),
              mounts.data());
  }
  setpgid(pid, pid);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  int in_fd = in[1], out_fd = out[0], err_fd = err[0];
  fcntl(in_fd, F_SETFL, O_NONBLOCK);
  if (stdin_data.empty()) CloseFd(in_fd);

  using Clock = std::chrono::steady_clock;
  const auto guard = Clock::now() + std::chrono::seconds(opts.guard_seconds);
  auto kill_child = [&] {
    if (!run.killed_by_guard) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      run.killed_by_guard = true;
    }
  };
  auto wait_ms = [&]() -> int {
    if (run.killed_by_guard) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(guard - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
  };

  size_t written = 0;
  char buf[65536];
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    int r = poll(fds, static_cast<nfds_t>(n), wait_ms());
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      kill_child();
      continue;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, stdin_data.data() + written, stdin_data.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == stdin_data.size()) {
          CloseFd(in_fd);
        }
        continue;
      }
      int& fd = fds[i].fd == out_fd ? out_fd : err_fd;
      std::string& sink = fds[i].fd == out_fd ? run.out : run.err;
      ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0) {
        sink.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        CloseFd(fd);
      }
    }
  }
  CloseFd(in_fd);

  int status = 0;
  for (;;) {
    pid_t w = waitpid(pid, &status, run.killed_by_guard ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      ADD_FAILURE() << Errno("waitpid");
      return run;
    }
    if (w == 0) {
      if (Clock::now() >= guard) {
        kill_child();
      } else {
        usleep(1000);
      }
    }
  }
  if (launched && UnderWine()) run.err = WithoutWineTlsLines(run.err);
  if (WIFEXITED(status)) {
    run.exited_normally = true;
    run.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.exit_status = 128 + WTERMSIG(status);
  }
  return run;
}

}  // namespace

ProgramRun RunProgram(const std::string& path, const std::string& stdin_data,
                      const RunOptions& opts) {
  ProgramRun run = RunOnce(path, stdin_data, opts);
  // Under load, wine now and then fails to start a process at all: exit
  // status 1 with nothing written anywhere, which no program here ever
  // gives (they always exit 0). That outcome alone gets one more run.
  if (Launched(path) && UnderWine() && run.exited_normally && run.exit_status == 1 && run.out.empty() &&
      run.err.empty()) {
    run = RunOnce(path, stdin_data, opts);
  }
  return run;
}

std::string CallAsHost(const std::string& program, const std::string& request, const RunOptions& opts) {
  ProgramRun run = RunProgram(ProgramPath(program), request, opts);
  EXPECT_FALSE(run.killed_by_guard) << program;
  EXPECT_TRUE(run.exited_normally) << program;
  EXPECT_EQ(run.exit_status, 0) << program;
  EXPECT_EQ(run.err, "") << program;
  EXPECT_FALSE(run.out.empty()) << program;
  if (!run.out.empty()) {
    EXPECT_EQ(run.out.back(), '\n') << run.out;
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
  }
  return run.out;
}

}  // namespace test_support
