/*
 * Speaks HTTP/1.0 over plain blocking sockets and runs the server program as a child process. A
 * request is built as text, sent on a fresh connection and read until the peer closes, and
 * parse_response then splits the bytes; a failure on the way shows as a response with received
 * false. server_process spawns the program with its output in files of a scratch directory, polls
 * the port until the child itself serves, and reaps the child exactly once, with pid_ and status_
 * recording how far that has got. Its measuring methods read /proc, so they need Linux.
 */
#include "support/protocol_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// POSIX leaves the declaration of environ to the program; start() copies the parent's variables
// from it.
extern char** environ;

namespace nyx_test {

namespace {

// Repeats send until all n bytes are taken, as one call may accept only a part. With n zero it
// succeeds at once, which lets request() pass an empty body.
bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the test process.
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

// With one request per connection, the close marks the end of the reply. A receive timeout or
// error ends the loop too, and the bytes so far are returned for parse_response to judge.
std::string read_until_close(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    out.append(buf, size_t(k));
  }
  return out;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A status request answered in full: the server listens and its I/O
// threads run. (A bare connect would leave a "connection failed" line.)
bool answers_status(unsigned short port, double timeout_s) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  timeval tv{};
  // The added second keeps the value above zero, since a zero timeval means no time limit: 0.4 s
  // left gives 0 + 1 = 1 s, 29.7 s gives 30 s.
  tv.tv_sec = static_cast<time_t>(timeout_s) + 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string probe = "GET /probe HTTP/1.0\r\n\r\n";
    if (send_all(fd, probe.data(), probe.size())) ok = read_until_close(fd).compare(0, 12, "HTTP/1.0 200") == 0;
  }
  ::close(fd);
  return ok;
}

// Whether process pid holds a socket listening on port: a probe answered on
// the port may come from another test's server that took it first.
bool listens_on(pid_t pid, unsigned short port) {
  std::vector<std::string> inodes;
  // An IPv6 socket that also accepts IPv4 connections is listed only in the tcp6 table, so both
  // are searched.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const size_t colon = local.rfind(':');
      // State 0A is LISTEN; connections in other states can carry the same local port.
      if (state != "0A" || colon == std::string::npos) continue;
      // The port is in hexadecimal after the last colon: "0100007F:1F90" gives 0x1F90 = 8080. The
      // string stored has the form of the link targets under /proc/<pid>/fd, so the two compare
      // directly.
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) inodes.push_back("socket:[" + inode + "]");
    }
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    // A descriptor closed since the directory was listed gives an empty path here instead of an
    // exception, and that matches no socket.
    const std::string target = std::filesystem::read_symlink(e.path(), link_ec).string();
    for (const std::string& i : inodes)
      if (target == i) return true;
  }
  return false;
}

}  // namespace

// The first header of that name wins, upper and lower case count as different, and a missing
// header gives an empty string.
std::string http_response::header(const std::string& name) const {
  for (const auto& h : headers)
    if (h.first == name) return h.second;
  return std::string();
}

// received is set only after the blank line that ends the headers has been found. A reply cut off
// earlier returns with it false, though the status line and some headers may already be filled in.
http_response parse_response(const std::string& raw) {
  http_response r;
  r.raw = raw;
  size_t eol = raw.find("\r\n");
  if (eol == std::string::npos) return r;
  r.status_line = raw.substr(0, eol);
  if (r.status_line.compare(0, 9, "HTTP/1.0 ") != 0) return r;
  // atoi stops at the first character that is no digit: "HTTP/1.0 7 CreatedJob" gives 7.
  r.status = std::atoi(r.status_line.c_str() + 9);
  size_t pos = eol + 2;
  for (;;) {
    size_t e = raw.find("\r\n", pos);
    if (e == std::string::npos) return r;
    // A line end right at the start of a line is the blank line; the body begins two bytes further
    // on.
    if (e == pos) {
      pos += 2;
      break;
    }
    std::string line = raw.substr(pos, e - pos);
    size_t colon = line.find(": ");
    // Only the first ": " splits the line, so a value may contain another one. A line without it
    // is dropped.
    if (colon != std::string::npos) r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    pos = e + 2;
  }
  r.body = raw.substr(pos);
  r.received = true;
  return r;
}

protocol_client::protocol_client(unsigned short port, std::string host) : port_(port), host_(std::move(host)) {}

// Returns a connected descriptor that the caller must close, or -1.
int protocol_client::connect_socket() const {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // The limits are set before connect because on Linux the send timeout bounds connect as well. A
  // timeout of 0 would mean waiting without limit.
  timeval tv{};
  tv.tv_sec = timeout_s_;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // request() sends head and body in separate calls; with Nagle's algorithm on, a small body could
  // wait for the head to be acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  // inet_pton takes a numeric IPv4 address only; a host name such as "localhost" fails here.
  if (::inet_pton(AF_INET, host_.c_str(), &a.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

http_response protocol_client::raw(const std::string& bytes) const {
  int fd = connect_socket();
  if (fd < 0) return http_response();
  std::string in;
  if (send_all(fd, bytes.data(), bytes.size())) in = read_until_close(fd);
  ::close(fd);
  return parse_response(in);
}

http_response protocol_client::request(const std::string& method, const std::string& target, const header_list& headers,
                                       const std::string& body) const {
  std::string head = method + " " + target + " HTTP/1.0\r\n";
  bool has_length = false;
  for (const auto& h : headers) {
    head += h.first + ": " + h.second + "\r\n";
    // A length given by the caller is kept even when it differs from the body's size, so a test
    // can announce a wrong one. The name is compared exactly as written.
    has_length = has_length || h.first == "Content-Length";
  }
  if (!body.empty() && !has_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "\r\n";
  int fd = connect_socket();
  if (fd < 0) return http_response();
  std::string in;
  if (send_all(fd, head.data(), head.size()) && send_all(fd, body.data(), body.size())) in = read_until_close(fd);
  ::close(fd);
  return parse_response(in);
}

// The id is the number in the status position, accepted only if the line ends in " CreatedJob".
// The size is tested first because the unsigned subtraction would wrap on a shorter line.
long protocol_client::start_job(const std::string& job_id, const header_list& params) const {
  http_response r = request("STARTJOB", job_id, params);
  const std::string tail = " CreatedJob";
  if (!r.received || r.status_line.size() < tail.size() ||
      r.status_line.compare(r.status_line.size() - tail.size(), tail.size(), tail) != 0)
    return -1;
  return r.status;
}

http_response protocol_client::put_sb_raw(long worker, int sb_slice, int echo, int eco_line,
                                          const std::vector<float2>& data) const {
  // The length is given explicitly so that an empty slice still announces 0; request() adds no
  // header for an empty body.
  return request("PUTSBRAW", std::to_string(worker),
                 {{"cSBSlice", std::to_string(sb_slice)},
                  {"cEcho", std::to_string(echo)},
                  {"cEcoLine", std::to_string(eco_line)},
                  {"Content-Length", std::to_string(data.size() * sizeof(float2))}},
                 slice_bytes(data));
}

http_response protocol_client::put_mb_raw(long worker, int mb_slice, int rep, int echo, int eco_line,
                                          const std::vector<float2>& data) const {
  return request("PUTMBRAW", std::to_string(worker),
                 {{"cMBSlice", std::to_string(mb_slice)},
                  {"cRep", std::to_string(rep)},
                  {"cEcho", std::to_string(echo)},
                  {"cEcoLine", std::to_string(eco_line)},
                  {"Content-Length", std::to_string(data.size() * sizeof(float2))}},
                 slice_bytes(data));
}

http_response protocol_client::get_result(long worker, int sb_slice, int echo, int rep) const {
  return request(
      "GETRESULT", std::to_string(worker),
      {{"cSBSlice", std::to_string(sb_slice)}, {"cEcho", std::to_string(echo)}, {"cRep", std::to_string(rep)}});
}

http_response protocol_client::end_job(long worker, const std::string& job_id) const {
  return request("ENDJOB", std::to_string(worker), {{"JobID", job_id}});
}

http_response protocol_client::status_page(const std::string& target) const { return request("GET", target, {}); }

// True means only that the local system took all the bytes; no reply is read.
bool protocol_client::send_and_close(const std::string& bytes) const {
  int fd = connect_socket();
  if (fd < 0) return false;
  bool ok = send_all(fd, bytes.data(), bytes.size());
  ::close(fd);
  return ok;
}

// Copies the samples as they lie in memory, in the host's byte order; slice_from_bytes is the
// inverse.
std::string slice_bytes(const std::vector<float2>& data) {
  return std::string(reinterpret_cast<const char*>(data.data()), data.size() * sizeof(float2));
}

std::vector<float2> slice_from_bytes(const std::string& bytes) {
  // The division rounds down, so trailing bytes that do not fill a whole sample are dropped.
  std::vector<float2> v(bytes.size() / sizeof(float2));
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float2));
  return v;
}

int open_idle_connection(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Binding to port 0 lets the kernel choose, and getsockname tells the choice. The socket is closed
// before returning, so another process may take the port first; start_listening retries for that
// case. 0 means failure.
unsigned short free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  unsigned short port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

server_process::server_process(std::string binary) : binary_(std::move(binary)) {
  // mkdtemp writes the final name over the X's, so this must be a writable array. If it fails,
  // dir_ stays empty and the destructor removes nothing.
  char tmpl[] = "/tmp/nyx_e2e_XXXXXX";
  if (::mkdtemp(tmpl)) dir_ = tmpl;
}

server_process::~server_process() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    // Waiting after the kill reaps the child and makes sure it has ended before its directory is
    // removed.
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool server_process::start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Split at the first '=', as a value may contain more: "A=b=c" is A with the value "b=c".
    size_t eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Erased before env is applied, so a setting in the tester's shell has no effect while one
  // passed in env does.
  vars.erase("NYX_SIM_GPUS");
  for (const auto& kv : env) {
    if (kv.second.empty())
      vars.erase(kv.first);
    else
      vars[kv.first] = kv.second;
  }
  std::vector<std::string> env_store;
  for (const auto& kv : vars) env_store.push_back(kv.first + "=" + kv.second);
  std::vector<char*> envp;
  // The pointers lead into the strings of env_store, so they are taken only once it is complete:
  // growing it later could move the strings. It must also live until posix_spawn returns. The
  // arguments below follow the same rule.
  for (auto& s : env_store) envp.push_back(&s[0]);
  envp.push_back(nullptr);

  std::vector<std::string> argv_store{binary_};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_store) argv.push_back(&s[0]);
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
  // O_TRUNC empties the files at each start, so the search for "bind" in start_listening sees only
  // the latest attempt.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Files the program writes under relative names land in the scratch directory and disappear with
  // it.
  posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
  // The child starts with no signal blocked and the default actions, even
  // when the test process blocks some of them.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // The mask and the default actions set above take effect only with these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, binary_.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself; on failure pid_ and status_ keep their earlier
  // values.
  if (rc != 0) return false;
  pid_ = pid;
  // -1 stands for "not reaped yet", which running() relies on.
  status_ = -1;
  return true;
}

bool server_process::wait_listening(unsigned short port, double timeout_s) {
  auto t0 = std::chrono::steady_clock::now();
  while (seconds_since(t0) < timeout_s) {
    // Gives up at once when the child has ended instead of using up the time limit.
    if (!running()) return false;
    if (answers_status(port, timeout_s - seconds_since(t0)) && listens_on(pid_, port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool server_process::start_listening(const std::vector<std::string>& options,
                                     const std::map<std::string, std::string>& env, double timeout_s) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    std::vector<std::string> args{std::to_string(port_), "--address", "127.0.0.1"};
    args.insert(args.end(), options.begin(), options.end());
    if (!start(args, env)) return false;
    if (wait_listening(port_, timeout_s)) return true;
    if (running()) return false;  // up but not listening in time
    // Ended: the port was taken between our probe and its bind.
    if (err().find("bind") == std::string::npos) return false;
  }
  return false;
}

void server_process::send_signal(int sig) const {
  // Without the check, kill with pid -1 would signal every process the user may signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

// Also collects the exit status: the first call after the child's end reaps it and fills status_.
// Later calls return before waitpid, as the pid may by then belong to another process.
bool server_process::running() {
  if (pid_ <= 0 || status_ != -1) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == 0) return true;
  // An exit with 3 gives 3, and a death by SIGKILL (9) gives 128 + 9 = 137.
  if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : 255;
  return false;
}

int server_process::wait_exit(double timeout_s) {
  auto t0 = std::chrono::steady_clock::now();
  while (running()) {
    if (seconds_since(t0) > timeout_s) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      // -2 marks a child killed for taking too long. It differs from -1, so running() sees the
      // child as reaped, and later calls of wait_exit return -1 again.
      status_ = -2;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status_ == -2 ? -1 : status_;
}

std::string server_process::out() const { return read_file(dir_ + "/stdout"); }
std::string server_process::err() const { return read_file(dir_ + "/stderr"); }

// Reads the whole file anew on each round. It does not look at whether the process still runs, so
// after an early end it waits out the full time.
bool server_process::wait_for_output(const std::string& text, double timeout_s) const {
  auto t0 = std::chrono::steady_clock::now();
  while (seconds_since(t0) < timeout_s) {
    if (out().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

size_t server_process::rss_bytes() const {
  std::istringstream status(read_file("/proc/" + std::to_string(pid_) + "/status"));
  // The kernel gives this value in kB: "VmRSS: 2048 kB" becomes 2048 * 1024 = 2097152 bytes.
  // strtoull skips the blanks and stops at the unit.
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, 6, "VmRSS:") == 0) return size_t(std::strtoull(line.c_str() + 6, nullptr, 10)) * 1024;
  return 0;
}

namespace {

// Fields 1 to last of /proc/<pid>/stat (index i holds field i, as proc(5)
// counts them; the command name, in parentheses, may hold blanks); empty
// when it cannot be read.
std::vector<std::string> stat_fields(pid_t pid, int last) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The last ')' is taken because the command name may itself contain one.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  // Three empty entries stand in for index 0, the pid and the command name, so the first word
  // after ") " lands at index 3.
  std::vector<std::string> fields(3);
  std::istringstream in(stat.substr(close + 2));
  for (std::string f; int(fields.size()) <= last && (in >> f);) fields.push_back(f);
  // A short line counts as unreadable, so a result that is not empty can be indexed up to last.
  if (int(fields.size()) <= last) return {};
  return fields;
}

// i must not exceed the last passed to stat_fields; an empty list gives 0.
double field_value(const std::vector<std::string>& fields, int i) {
  return fields.empty() ? 0 : double(std::strtoull(fields[size_t(i)].c_str(), nullptr, 10));
}

}  // namespace

double server_process::cpu_seconds() const {
  const std::vector<std::string> f = stat_fields(pid_, 15);  // 14 utime, 15 stime
  // Both fields count clock ticks: 250 + 50 ticks at 100 per second are 3 s.
  return (field_value(f, 14) + field_value(f, 15)) / double(::sysconf(_SC_CLK_TCK));
}

double server_process::minor_faults() const { return field_value(stat_fields(pid_, 10), 10); }

bool server_process::limit_open_files(unsigned n) const {
  rlimit lim{n, n};
  // The check matters because prlimit takes pid 0 as the calling process, here the test itself.
  return pid_ > 0 && ::prlimit(pid_, RLIMIT_NOFILE, &lim, nullptr) == 0;
}

run_result run_server_to_exit(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                              double timeout_s, const std::string& binary) {
  server_process p(binary);
  run_result r;
  // A failed start leaves status at -1, the same as a run that exceeded its time.
  if (!p.start(args, env)) return r;
  r.status = p.wait_exit(timeout_s);
  // The output is copied now because p's destructor deletes the files.
  r.out = p.out();
  r.err = p.err();
  return r;
}

}  // namespace nyx_test
