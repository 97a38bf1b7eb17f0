/*
 * Starts a program as a child with a changed environment and a log file, follows it until it has
 * been reaped, and offers helpers to find child processes, pick a port and read files.
 * StudioProcess owns one child: running() is the place where its end is noticed and stored,
 * wait_exit() polls it, and the destructor kills and reaps whatever is left. Once the status is
 * stored, the pid is not used again, as the system may give it to another process.
 */
#include "tests/e2e/studio_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vemto::e2e {

pid_t start_logged(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, const std::string& log_file) {
  // A map keeps one value for each name, so an override replaces the inherited entry instead of
  // standing beside it.
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    // Split at the first '=' only: "A=b=c" gives the name A and the value "b=c".
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty())
      all.erase(k);
    else
      all[k] = v;
  }
  // Both text lists are filled before any pointer into them is taken; a later push_back could move
  // the strings and leave envp or argv dangling.
  std::vector<std::string> env_text, argv_text{program};
  for (const auto& [k, v] : all) env_text.push_back(k + "=" + v);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> envp, argv;
  for (auto& s : env_text) envp.push_back(s.data());
  for (auto& s : argv_text) argv.push_back(s.data());
  // execve finds the end of both arrays by a null pointer.
  envp.push_back(nullptr);
  argv.push_back(nullptr);

  // Opened before the fork, with the close-on-exec flag: the copies made by dup2 stay open in the
  // program while this descriptor goes. An earlier log of the same name is emptied.
  const int log = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = ::fork();
  // The child makes only plain system calls, because after a fork in a process with several
  // threads a lock, such as the allocator's, may stay held forever. If execve fails, _exit ends
  // the child with 127 without running the parent's exit handlers or flushing its buffers.
  if (pid == 0) {
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    const int null_in = ::open("/dev/null", O_RDONLY);
    if (null_in >= 0) ::dup2(null_in, 0);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  if (log >= 0) ::close(log);
  return pid;
}

StudioProcess::StudioProcess(const std::string& program, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env,
                             const std::string& log_file)
    : pid_(start_logged(program, args, env, log_file)) {
  // Only a failed fork is seen here. A program that cannot be executed shows up later, as exit
  // status 127.
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

StudioProcess::~StudioProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

// Also reaps the child. waitpid reports an end only once, so the result is kept in status_ and
// later calls answer from it.
bool StudioProcess::running() {
  if (status_) return false;
  int st = 0;
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // An exit code of 3 stays 3; an end by SIGKILL, signal 9, becomes 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

std::optional<int> StudioProcess::wait_exit(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (running()) {
    // Tested after running(), so even a deadline of zero checks the process once. Running out of
    // time leaves the process alive.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return status_;
}

std::vector<pid_t> child_processes(pid_t parent, const std::string& name) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // "<pid> (<comm>) <state> <ppid> ...": the name may hold blanks and parentheses.
    const std::string stat = read_file(entry.path() / "stat");
    // The first '(' and the last ')' enclose the name: "812 (a) b) S 700" gives the name "a) b",
    // the state S and the parent 700.
    const auto open = stat.find('('), close = stat.rfind(')');
    // A process that ended since the listing reads as empty text and is passed over here.
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = -1;
    rest >> state >> ppid;
    // State Z is a process that has ended but is not yet reaped. The rfind from position 0 is a
    // test for a prefix.
    if (ppid == parent && state != "Z" && comm.rfind(name, 0) == 0)
      out.push_back(static_cast<pid_t>(std::stol(pid)));
  }
  return out;
}

namespace {

// Whether `port` on 127.0.0.1 can be bound now (0: any port, which is then `port`).
bool bindable(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof a;
  // For port 0 the kernel chooses at bind, and getsockname tells which port it was.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  if (ok) port = ntohs(a.sin_port);
  return ok;
}

}  // namespace

// Taken from below the range the kernel gives outgoing connections their ports from: the
// port is only bound later, by the program, and a port of that range was once taken in
// between by one of the many connections a parallel test made.
int free_port() {
  // Stays in force when the range file cannot be opened.
  int first_ephemeral = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first_ephemeral;
  constexpr int kLowest = 10000;
  if (first_ephemeral - kLowest >= 1000) {
    // With 32768 the span is 22768, so the ports tried are 10000 to 32767. The random start makes
    // it unlikely that parallel tests probe the same port, and the modulo wraps round so that each
    // port is tried once.
    const int span = first_ephemeral - kLowest;
    const int start = static_cast<int>(std::random_device{}() % static_cast<unsigned>(span));
    for (int i = 0; i < span; ++i) {
      int port = kLowest + (start + i) % span;
      if (bindable(port)) return port;
    }
  }
  // Reached when the lower range is too small or fully taken; the kernel then picks the port.
  int any = 0;
  if (!bindable(any)) throw std::runtime_error("no free port");
  return any;
}

// A file that cannot be opened gives empty text. Reading to the end also suits /proc, whose files
// report a size of zero.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace vemto::e2e
