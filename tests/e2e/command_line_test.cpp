// The command line of the real program: arguments in, standard error and
// exit status out; options that start a server; the log file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "e2e/e2e_common.h"
#include "service/memory_limit.h"
#include "support/test_devices.h"

namespace {

using nyx_e2e::usage_text;

// Runs the real server program with chosen arguments and compares its exit status, standard error
// and output with expected texts. Two tables drive most of the work: command lines that must be
// refused with status 1, and command lines that must start a server, which then gets SIGTERM and
// must end with status 0. Single tests cover values that are no number, a busy port, the highest
// port, listening on all addresses and appending to a log file. Texts that depend on the machine
// are computed here from the same thread count and memory default, so the tables hold on different
// hosts.
struct refusal_case {
  std::string name;
  std::vector<std::string> args;
  // Empty where the usage text alone is expected, as for no arguments or --help. The whole of
  // standard error is compared, so the leading and trailing newlines count.
  std::string error;  // text before the usage text
};
// Test listings show the case's name, not its bytes.
void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

// Upper bound of --cpu-threads as text: with 8 hardware threads it is "32", and the table's 4 * 8
// + 1 = 33 is the first value refused.
std::string hw4() { return std::to_string(4 * nyx_e2e::hardware_threads()); }
// The default of --cpu-threads as text. An option given without a value is refused with the value
// in force so far, which here is this default.
std::string hw() { return std::to_string(nyx_e2e::hardware_threads()); }

// Arguments are passed exactly as listed, so a row that tests options must begin with a port. A
// missing value shows in different ways: --io-threads 7 followed by a bare --io-threads quotes the
// earlier 7, while a bare --memory-limit quotes an empty text, hence the two spaces in its
// message.
std::vector<refusal_case> refusal_cases() {
  // Expected for both orders of the two options and also for a second --gpu-device-list, so a
  // repeated list does not replace the first.
  const std::string exclusion = "\nERROR: it is not allowed to use --gpu-devices and --gpu-device-list together!\n";
  // Starts with its own newline because it can follow another error, as after the stray option.
  // With --cpu-threads 0 and then 100000 it is not expected: the refused 100000 has already
  // replaced the 0.
  const std::string threads = "\nERROR: must specify at least one CPU or GPU calculation thread!\n";
  // Does not quote the value, so one text serves both "5" and a missing value; the same goes for
  // gpu_threads.
  const std::string gpu_devices = "\nERROR: invalid value for --gpu-devices (valid range 0-4)\n";
  const std::string gpu_threads = "\nERROR: invalid value for --gpu-threads (valid range 0-4)\n";
  // n is the number of IDs parsed, not of distinct devices: "0,1,2,3,0" gives 5 although 0 comes
  // twice, and ",," gives 0 because empty pieces are not counted.
  auto list_error = [](int n) {
    return "\nERROR: invalid input for --gpu-device-list (expected 1-4 device IDs, parsed " + std::to_string(n) + ")\n";
  };
  // Takes the value as text, since the message quotes either what was typed or the default from
  // hw().
  auto cpu_error = [](const std::string& v) {
    return "\nERROR: invalid value " + v + " for --cpu-threads (valid range 0-" + hw4() + ")\n";
  };
  // clang-format off
  return {
      {"NoArguments", {}, ""},
      {"HelpAsPort", {"--help"}, "\nERROR: invalid value for port: --help\n"},
      {"PortZero", {"0"}, "\nERROR: invalid value for port: 0\n"},
      {"Port65536", {"65536"}, "\nERROR: invalid value for port: 65536\n"},
      {"PortLetters", {"http"}, "\nERROR: invalid value for port: http\n"},
      {"PortNegative", {"-1"}, "\nERROR: invalid value for port: -1\n"},
      {"PortErrorSkipsOptions", {"0", "--bogus", "--cpu-threads"}, "\nERROR: invalid value for port: 0\n"},
      {"Help", {"5000", "--verbose", "--help", "--bogus"}, ""},
      {"AddressMissing", {"5000", "--address"}, "\nERROR: missing value for --address\n"},
      {"LogfileMissing", {"5000", "--logfile"}, "\nERROR: missing value for --logfile\n"},
      {"IoThreadsZero", {"5000", "--io-threads", "0"}, "\nERROR: invalid value 0 for --io-threads (valid range 1-500)\n"},
      {"IoThreads501", {"5000", "--io-threads", "501"},
       "\nERROR: invalid value 501 for --io-threads (valid range 1-500)\n"},
      {"IoThreadsMissing", {"5000", "--io-threads", "7", "--io-threads"},
       "\nERROR: invalid value 7 for --io-threads (valid range 1-500)\n"},
      {"CpuThreadsAboveRange", {"5000", "--cpu-threads", std::to_string(4 * nyx_e2e::hardware_threads() + 1)},
       cpu_error(std::to_string(4 * nyx_e2e::hardware_threads() + 1))},
      {"CpuThreadsMissing", {"5000", "--cpu-threads"}, cpu_error(hw())},
      {"GpuDevicesFive", {"5000", "--gpu-devices", "5"}, gpu_devices},
      {"GpuDevicesMissing", {"5000", "--gpu-devices"}, gpu_devices},
      {"GpuDeviceListFive", {"5000", "--gpu-device-list", "0,1,2,3,0"}, list_error(5)},
      {"GpuDeviceListOnlyCommas", {"5000", "--gpu-device-list", ",,"}, list_error(0)},
      {"GpuDeviceListMissing", {"5000", "--gpu-device-list"}, list_error(0)},
      {"GpuDevicesThenList", {"5000", "--gpu-devices", "2", "--gpu-device-list", "1"}, exclusion},
      {"ListThenGpuDevices", {"5000", "--gpu-device-list", "1", "--gpu-devices", "1"}, exclusion},
      {"ListTwice", {"5000", "--gpu-device-list", "0", "--gpu-device-list", "1"}, exclusion},
      {"GpuThreadsFive", {"5000", "--gpu-threads", "5"}, gpu_threads},
      {"GpuThreadsMissing", {"5000", "--gpu-threads"}, gpu_threads},
      {"InvalidOption", {"5000", "--threads", "4"}, "\nERROR: invalid option --threads\n"},
      {"NoCalculationThread", {"5000", "--cpu-threads", "0"}, threads},
      {"NoCalculationThreadWithZeroGpuThreads",
       {"5000", "--cpu-threads", "0", "--gpu-device-list", "1", "--gpu-threads", "0"},
       threads},
      // The thread check runs after an option error too, with the values read.
      {"InvalidOptionThenThreadCheck", {"5000", "--cpu-threads", "0", "stray"},
       "\nERROR: invalid option stray\n" + threads},
      {"RefusedValueStaysInForce", {"5000", "--cpu-threads", "0", "--cpu-threads", "100000"}, cpu_error("100000")},
      {"MemoryLimitZero", {"5000", "--memory-limit", "0"},
       "\nERROR: invalid value 0 for --memory-limit (MiB, 1 or more)\n"},
      {"MemoryLimitNegative", {"5000", "--memory-limit", "-5"},
       "\nERROR: invalid value -5 for --memory-limit (MiB, 1 or more)\n"},
      {"MemoryLimitBeyondTheAddressSpace", {"5000", "--memory-limit", "18446744073709551615"},
       "\nERROR: invalid value 18446744073709551615 for --memory-limit (MiB, 1 or more)\n"},
      {"MemoryLimitMissing", {"5000", "--memory-limit"}, "\nERROR: invalid value  for --memory-limit (MiB, 1 or more)\n"},
      {"SaveRootMissingDirectory", {"5000", "--save-root", "/nonexistent/nyx"},
       "\nERROR: invalid directory /nonexistent/nyx for --save-root\n"},
      {"SaveRootIsAFile", {"5000", "--save-root", "/proc/self/status"},
       "\nERROR: invalid directory /proc/self/status for --save-root\n"},
      {"SaveRootMissing", {"5000", "--save-root"}, "\nERROR: invalid directory  for --save-root\n"},
      {"IoTimeoutZero", {"5000", "--io-timeout", "0"},
       "\nERROR: invalid value 0 for --io-timeout (seconds, 1-86400)\n"},
      {"IoTimeoutNegative", {"5000", "--io-timeout", "-1"},
       "\nERROR: invalid value -1 for --io-timeout (seconds, 1-86400)\n"},
      {"IoTimeoutAboveADay", {"5000", "--io-timeout", "86401"},
       "\nERROR: invalid value 86401 for --io-timeout (seconds, 1-86400)\n"},
      {"IoTimeoutMissing", {"5000", "--io-timeout"}, "\nERROR: invalid value  for --io-timeout (seconds, 1-86400)\n"},
  };
  // clang-format on
}

// Holds no state of its own; it only ties the row type to the test, and each row runs its own
// process.
class CommandLineRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(CommandLineRefusal, WritesErrorAndUsageAndEndsWithStatus1) {
  const refusal_case& c = GetParam();
  // Suits only command lines that end by themselves; one that starts a server belongs in
  // start_cases(), where a signal ends it.
  nyx_test::run_result r = nyx_test::run_server_to_exit(c.args);
  EXPECT_EQ(1, r.status);
  // An exact comparison, so an additional message, a changed order or a missing usage text fails
  // the row.
  EXPECT_EQ(c.error + usage_text(), r.err);
  EXPECT_EQ("", r.out);  // the log is not set up yet
}

// The row names become part of the test names, so they must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Table, CommandLineRefusal, ::testing::ValuesIn(refusal_cases()),
                         [](const ::testing::TestParamInfo<refusal_case>& i) { return i.param.name; });

// Values that are no number end the program through the exception report.
TEST(CommandLine, ValueThatIsNoNumberIsReportedAsExceptionWithStatus1) {
  // Covers text with no digits, digits followed by a unit or letter, a bad element within a list
  // and an empty string. Numbers that parse but lie out of range, such as --io-timeout 86401, take
  // the other path and are in refusal_cases().
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string> >{{"5000", "--io-threads", "abc"},
                                              {"5000", "--cpu-threads", "4x"},
                                              {"5000", "--gpu-devices", "one"},
                                              {"5000", "--gpu-device-list", "0,a"},
                                              {"5000", "--gpu-threads", ""},
                                              {"5000", "--memory-limit", "1G"},
                                              {"5000", "--io-timeout", "5s"}}) {
    nyx_test::run_result r = nyx_test::run_server_to_exit(args);
    EXPECT_EQ(1, r.status) << args[1];
    // This is the whole of standard error: unlike a range error, a failed conversion is not
    // followed by the usage text. args[1] names the option when a row fails.
    EXPECT_EQ("exception: bad lexical cast: source type value could not be interpreted as target\n", r.err) << args[1];
  }
}

TEST(CommandLine, PortInUseIsReportedAsExceptionWithStatus1) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and the kernel picks a free port at bind.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  // On Linux a listening socket keeps others from binding the same address and port even if they
  // set SO_REUSEADDR.
  ASSERT_EQ(0, ::listen(fd, 1));
  // Must come after bind, which is when the port is assigned. It arrives in network byte order,
  // hence ntohs below.
  ASSERT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len));
  const std::string port = std::to_string(ntohs(a.sin_port));
  // The socket stays open until this returns; closing it earlier would free the port and let the
  // server start.
  nyx_test::run_result r =
      nyx_test::run_server_to_exit({port, "--address", "127.0.0.1", "--cpu-threads", "1", "--io-threads", "1"});
  ::close(fd);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("exception: bind: Address already in use\n", r.err);
  EXPECT_EQ(std::string::npos, r.out.find("STARTED")) << "no banner before the listener is up";
}

// Command lines that start a server: each runs until SIGTERM, then ends with
// status 0 and nothing on standard error.
struct start_case {
  std::string name;
  std::vector<std::string> options;  // after "<port> --address 127.0.0.1"
  // Environment for the server process. NYX_SIM_GPUS is also read by the test itself to find how
  // many devices the row needs.
  std::map<std::string, std::string> env;
  std::vector<std::string> log_has;      // texts the standard output holds
  std::vector<std::string> log_has_not;  // texts it must not hold
};
void PrintTo(const start_case& c, std::ostream* os) { *os << c.name; }

std::vector<start_case> start_cases() {
  // End of the banner's listening line, for rows that have no more specific text to prove that the
  // banner was written.
  const std::string listening = "CPU calculation threads in pool\n";
  // clang-format off
  return {
      {"Minimal", {"--cpu-threads", "1", "--io-threads", "1"}, {}, {" 1 I/O threads, 1 CPU calculation threads"}, {"CUDA"}},
      {"DefaultMemoryLimit", {"--cpu-threads", "1"}, {},
       {"pool\n  Memory limit " + std::to_string(memory_limit::default_bytes() >> 20) +
        " MiB for slice data and calculations\n  I/O timeout 60 s for request heads, bodies and replies\n*"},
       {}},
      {"IoTimeout", {"--cpu-threads", "1", "--io-timeout", "7"}, {},
       {"  I/O timeout 7 s for request heads, bodies and replies\n"}, {}},
      {"MemoryLimitAndSaveRoot", {"--cpu-threads", "1", "--memory-limit", "1024", "--save-root", "/tmp"}, {},
       {"  Memory limit 1024 MiB for slice data and calculations\n"}, {}},
      {"GpuDevicesZero", {"--cpu-threads", "1", "--gpu-devices", "0"}, {}, {"50 I/O threads"}, {"CUDA"}},
      {"GpuDevicesNegative", {"--cpu-threads", "1", "--gpu-devices", "-1"}, {}, {listening}, {"CUDA"}},
      // A device list with no thread per device asks for no GPU work at all.
      {"ListWithoutGpuThreads", {"--cpu-threads", "1", "--gpu-device-list", "1", "--gpu-threads", "0"}, {}, {listening},
       {"CUDA"}},
      {"GpuOnly",
       {"--cpu-threads", "0", "--gpu-devices", "1"},
       {{"NYX_SIM_GPUS", "1"}},
       {" 0 CPU calculation threads in pool\n  Using 1 CUDA GPU device, 1 host thread per device --> total 1 GPU thread\n"},
       {}},
      // The last of --verbose, --verboser and --debug wins.
      {"VerboseThenDebug", {"--cpu-threads", "1", "--verbose", "--debug"}, {}, {" DEBUG mb_worker() : CPU thread 0: started"}, {}},
      {"DebugThenVerbose", {"--cpu-threads", "1", "--debug", "--verbose"}, {}, {listening}, {" DEBUG "}},
      {"ShortLogfileNameLogsToStandardOutput", {"--cpu-threads", "1", "--logfile", "x"}, {}, {listening}, {}},
  };
  // clang-format on
}

// Like CommandLineRefusal, an empty fixture that gives each row a server of its own.
class CommandLineStart : public ::testing::TestWithParam<start_case> {};

TEST_P(CommandLineStart, RunsUntilSigtermThenEndsWithStatus0) {
  const start_case& c = GetParam();
  const auto gpus = c.env.find("NYX_SIM_GPUS");
  // The value must begin with a plain count, such as "1": std::stoul throws on a description such
  // as "mem=2G". Rows without the variable run without this check.
  if (gpus != c.env.end()) NYX_NEED_GPUS(std::stoul(gpus->second));
  nyx_test::server_process p;
  ASSERT_TRUE(p.start_listening(c.options, c.env)) << p.err();
  // Waits for the banner as well as the open port, so that the signal does not come before the
  // texts in log_has are written.
  ASSERT_TRUE(p.wait_for_output("(re)STARTED at"));
  p.send_signal(SIGTERM);
  EXPECT_EQ(0, p.wait_exit());
  EXPECT_EQ("", p.err());
  // Read after the exit, so that it includes the shutdown lines; the texts in log_has_not must
  // therefore be absent from the entire run.
  const std::string out = p.out();
  for (const std::string& t : c.log_has) EXPECT_NE(std::string::npos, out.find(t)) << t << "\n" << out;
  for (const std::string& t : c.log_has_not) EXPECT_EQ(std::string::npos, out.find(t)) << t << "\n" << out;
  EXPECT_NE(std::string::npos, out.find("TERMINATED at"));
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLineStart, ::testing::ValuesIn(start_cases()),
                         [](const ::testing::TestParamInfo<start_case>& i) { return i.param.name; });

// 65535 is the largest 16-bit port; refusal_cases() covers 65536. The port is fixed, so the test
// passes it to start() itself and must cope with another program holding it.
TEST(CommandLine, HighestPortIsAccepted) {
  nyx_test::server_process p;
  ASSERT_TRUE(p.start({"65535", "--address", "127.0.0.1", "--cpu-threads", "1", "--io-threads", "1"}));
  // Only a bind error on standard error leads to a skip; a server that fails to listen for another
  // reason fails the test.
  if (!p.wait_listening(65535, 30)) {
    // Somebody else holds the port on this machine: the bind refusal is
    // all we can see then.
    ASSERT_NE(std::string::npos, p.err().find("exception: bind")) << p.err();
    GTEST_SKIP() << "port 65535 in use";
  }
  EXPECT_NE(std::string::npos, p.out().find("Listening on 127.0.0.1:65535, 1 I/O threads"));
  p.send_signal(SIGTERM);
  EXPECT_EQ(0, p.wait_exit());
}

TEST(CommandLine, AllAddressesGiveThePortAsListenText) {
  nyx_test::server_process p;
  const unsigned short port = nyx_test::free_port();
  ASSERT_TRUE(p.start({std::to_string(port), "--cpu-threads", "1", "--io-threads", "2"}));
  ASSERT_TRUE(p.wait_listening(port)) << p.err();
  // The output is read while the server still runs, so the banner must have arrived first.
  ASSERT_TRUE(p.wait_for_output("(re)STARTED at"));
  EXPECT_NE(std::string::npos, p.out().find("  Listening on port " + std::to_string(port) +
                                            ", 2 I/O threads, 1 CPU calculation threads "
                                            "in pool\n"));
  p.send_signal(SIGTERM);
  EXPECT_EQ(0, p.wait_exit());
}

TEST(CommandLine, LogfileReceivesTheLogAndIsAppendedTo) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/nyx_logfile_XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(tmpl));
  const std::string file = std::string(tmpl) + "/server.log";
  // Both runs use the same file: the first creates it and the second must add to it. Truncation
  // would leave counts of 1 below.
  for (int run = 0; run < 2; ++run) {
    nyx_test::server_process p;
    ASSERT_TRUE(p.start_listening({"--cpu-threads", "1", "--io-threads", "1", "--logfile", file, "--verboser"}));
    // A request whose INFO line must reach the file.
    nyx_test::protocol_client(p.port()).status_page("/x");
    p.send_signal(SIGTERM);
    // The process must have ended before the next run opens the file and before the file is read.
    EXPECT_EQ(0, p.wait_exit());
    EXPECT_EQ("", p.out()) << "nothing on standard output";
    EXPECT_EQ("", p.err());
  }
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string log = ss.str();
  EXPECT_EQ(2u, nyx_e2e::count_of(log, "(re)STARTED at"));
  EXPECT_EQ(2u, nyx_e2e::count_of(log, "TERMINATED at"));
  // log_entry ends with a newline, so the message must stop right after "/x" to be counted.
  EXPECT_EQ(2u, nyx_e2e::count_of(log, nyx_e2e::log_entry("INFO", "request_handler::handle_request()",
                                                          "We have a request from a web browser for /x")));
  struct stat st {};
  ASSERT_EQ(0, ::stat(file.c_str(), &st));
  // The mask drops the file type bits and leaves the permissions: the owner may write, everyone
  // may read.
  EXPECT_EQ(0644u, st.st_mode & 0777u);
  // The file goes first, since rmdir removes only an empty directory.
  std::remove(file.c_str());
  ::rmdir(tmpl);
}

}  // namespace
