// nyxQuarnel: command line, log set-up, and the server's life.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <log4cpp/BasicLayout.hh>
#include <log4cpp/Category.hh>
#include <log4cpp/FileAppender.hh>
#include <log4cpp/Priority.hh>
#include <log4cpp/RollingFileAppender.hh>

#include "core/nyx_mem.h"
#include "service/memory_limit.h"
#include "service/server.h"

namespace {

// hw is shown only as the detected default for --cpu-threads. main prints this text after an ERROR
// line, for --help and when no port is given; a value that is no number ends in an exception
// instead and skips it.
void usage(unsigned hw) {
  std::cerr << "\n"
            << "nyxQuarnel\n"
            << "Usage: nyxQuarnel <port> [options...]\n\n"
            << "Options:\n"
            << "  --address <address>   Only listen on a specific address.\n"
            << "                          Default is to listen on all addresses.\n"
            << "                          For IPv4, e.g.: --address 0.0.0.0\n"
            << "                          For IPv6, e.g.: --address 0::0\n"
            << "  --io-threads <N>      Specify number of I/O handler threads.\n"
            << "                          Defaults to " << 50 << ", maximum 500.\n"
            << "  --cpu-threads <N>     Specify number of CPU calculation threads. Defaults to\n"
            << "                          number of CPUs/cores/hyperthreading units (detected " << hw << ").\n"
            << "  --gpu-devices <N>     Number of CUDA GPU devices to use. Defaults to 0.\n"
            << "                          Note that this option will simply attempt to use the\n"
            << "                          first N devices detected, in whatever order they are\n"
            << "                          assigned by the operating system (e.g. PCI slot order).\n"
            << "  --gpu-device-list     Specific CUDA GPU devices to use. Overrides --gpu-devices.\n"
            << "       <N1,N2,...,NN>     For example, '--gpu-device-list 1,3' will attempt to use\n"
            << "                          the second and fourth devices as they are numbered by the\n"
            << "                          operating system (numbering starts with 0).\n"
            << "  --gpu-threads <N>     Number of host threads to associate with each GPU device.\n"
            << "                          Defaults to 1; maximum 4.\n"
            << "  --memory-limit <MiB>  Host memory for jobs: slice data (references, multiband\n"
            << "                          slices, kernels, results not yet fetched, bodies in\n"
            << "                          flight), calculation work buffers and idle cached\n"
            << "                          blocks. An upload that would pass it is refused; a\n"
            << "                          calculation waits for room. Defaults to 80% of the\n"
            << "                          physical memory, or of the cgroup limit where one is set.\n"
            << "  --save-root <dir>     PUTIMAGE writes only files inside this directory;\n"
            << "                          relative names are taken under it.\n"
            << "  --io-timeout <sec>    Close a connection whose request head is not complete,\n"
            << "                          or whose body or reply makes no progress, for this\n"
            << "                          long. Defaults to 60.\n"
            << "  --logfile <filename>  Log to file instead of stdout.\n"
            << "  --verbose             Enable verbose logging.\n"
            << "  --verboser            Enable more verbose logging.\n"
            << "  --debug               Enable debug logging (maximum verbosity).\n"
            << "  --help                Display this message and exit.\n"
            << "\n";
}

// The appender takes ownership of its layout and the root category takes ownership of the
// appender, so the raw pointers made here must not be deleted. main calls this once the options
// are known, because both the target and the threshold come from them.
void setup_logging(const std::string& logfile, log4cpp::Priority::Value priority) {
  log4cpp::Appender* appender;
  // A name shorter than two characters, such as the empty default, selects stdout. The rolling log
  // starts a new file at 20971520 bytes (20 * 1024 * 1024), keeps up to 10 older ones and appends
  // to an existing file. The console appender gets a duplicate of the stdout descriptor, so
  // closing the appender leaves stdout itself open.
  if (logfile.size() >= 2)
    appender = new log4cpp::RollingFileAppender("RollingFileAppender", logfile, 20971520, 10, true, 0644);
  else
    appender = new log4cpp::FileAppender("ConsoleAppender", ::dup(fileno(stdout)));
  appender->setLayout(new log4cpp::BasicLayout());
  log4cpp::Category& root = log4cpp::Category::getRoot();
  root.setAdditivity(false);
  root.addAppender(appender);
  // log4cpp gives graver priorities lower numbers, and a message passes when its number is not
  // above this one. With ERROR set, warnings and notices are dropped.
  root.setPriority(priority);
}

}  // namespace

// Runs in a fixed order: tune the heap, parse all arguments, set up logging, set the memory limit,
// then build and run the server. Nothing is started while an argument is still in doubt. The exit
// code is 0 only when run() returns normally; bad input, --help and exceptions give 1.
int main(int argc, char* argv[]) {
  // Request and reply bodies come from the heap: it keeps what they free for
  // reuse rather than unmapping or trimming it at once, in few arenas, so
  // that a body freed by one I/O thread serves the next on another; the
  // heap is trimmed when the last job ends. Set before any thread starts.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // 256 << 20 is 268435456 bytes: free memory at the top of the heap goes back to the system only
  // beyond that. Setting either threshold by hand also stops glibc from adjusting both of them at
  // run time.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_ARENA_MAX, 8);
  try {
    std::string address = "0.0.0.0";
    std::string logfile;
    size_t io_threads = 50;
    // This is 0 when the count cannot be determined. The default for cpu_threads is then 0 as
    // well, --cpu-threads accepts nothing above 0, and the check after the option loop asks for
    // GPU threads.
    unsigned hw = boost::thread::hardware_concurrency();
    size_t cpu_threads = hw;
    std::vector<int> device_list;
    size_t gpu_threads = 1;
    size_t memory_limit_bytes = 0;  // 0: the default
    save_root root;                 // opened here, once: every PUTIMAGE walks from its handle
    long io_timeout_s = 60;
    log4cpp::Priority::Value priority = log4cpp::Priority::ERROR;
    // One flag serves all rejected input. It stops the option loop at the next test, so at most
    // one bad option is reported, and it leads to the usage text and exit code 1. --help sets it
    // as well, to reach the same text.
    bool error = false;

    // This has to come before argv[1] is read, which would be a null pointer here.
    if (argc < 2) {
      usage(hw);
      return 1;
    }

    unsigned port_no = 0;
    // The inner catch turns text that is no number into port 0, so that it fails the range check
    // below and gets an ERROR line with the usage text instead of ending in the outer catch.
    try {
      port_no = boost::lexical_cast<unsigned>(argv[1]);
    } catch (const boost::bad_lexical_cast&) {
      port_no = 0;
    }
    // The server receives the port as text; port_no serves only the range check.
    std::string port = argv[1];
    if (port_no < 1 || port_no > 65535) {
      std::cerr << "\nERROR: invalid value for port: " << argv[1] << "\n";
      error = true;
    }

    // An option with a value consumes it by advancing i itself. For "nyxQuarnel 4000 --io-threads
    // 8 --debug", i is 2 at --io-threads, becomes 3 when the 8 is read, and the loop step then
    // moves it to --debug at 4.
    for (int i = 2; i < argc && !error; ++i) {
      std::string opt = argv[i];
      // This tells only that another argument follows, not what it looks like. Each branch must
      // test it before using ++i, or it would read past the last argument.
      bool has_value = i + 1 < argc;
      if (opt == "--address") {
        if (!has_value) {
          std::cerr << "\nERROR: missing value for --address\n";
          error = true;
        } else {
          address = argv[++i];
        }
      } else if (opt == "--logfile") {
        if (!has_value) {
          std::cerr << "\nERROR: missing value for --logfile\n";
          error = true;
        } else {
          logfile = argv[++i];
        }
      } else if (opt == "--io-threads") {
        // Text that is no number throws here and reaches the outer catch, while a number out of
        // range sets the error flag. A negative such as -1 converts to a huge size_t and so fails
        // the upper bound.
        if (has_value) io_threads = boost::lexical_cast<size_t>(argv[++i]);
        if (!has_value || io_threads < 1 || io_threads > 500) {
          std::cerr << "\nERROR: invalid value " << io_threads << " for --io-threads (valid range 1-500)\n";
          error = true;
        }
      } else if (opt == "--cpu-threads") {
        if (has_value) cpu_threads = boost::lexical_cast<size_t>(argv[++i]);
        // The ceiling is four threads per detected unit: with hw at 8, up to 32 are accepted. 0 is
        // allowed because GPU threads can do the calculation alone.
        if (!has_value || cpu_threads > 4 * static_cast<size_t>(hw)) {
          std::cerr << "\nERROR: invalid value " << cpu_threads << " for --cpu-threads (valid range 0-" << 4 * hw
                    << ")\n";
          error = true;
        }
      } else if (opt == "--gpu-devices") {
        // Both GPU options fill device_list, so a list that is not empty means one of them came
        // earlier. "--gpu-devices 0" leaves it empty and does not block a later --gpu-device-list.
        if (!device_list.empty()) {
          std::cerr << "\nERROR: it is not allowed to use --gpu-devices and --gpu-device-list together!\n";
          error = true;
        } else if (!has_value) {
          std::cerr << "\nERROR: invalid value for --gpu-devices (valid range 0-4)\n";
          error = true;
        } else {
          int n = boost::lexical_cast<int>(argv[++i]);
          if (n > 4) {
            std::cerr << "\nERROR: invalid value for --gpu-devices (valid range 0-4)\n";
            error = true;
          } else {
            // A count becomes the first device numbers: 3 gives 0, 1 and 2, and 0 adds none.
            for (int d = 0; d < n; ++d) device_list.push_back(d);
          }
        }
      } else if (opt == "--gpu-device-list") {
        if (!device_list.empty()) {
          std::cerr << "\nERROR: it is not allowed to use --gpu-devices and --gpu-device-list together!\n";
          error = true;
        } else {
          std::vector<int> ids;
          if (has_value) {
            std::string list = argv[++i];
            size_t start = 0;
            // For "1,3" the first pass takes "1" and sets start to 2; the second finds no comma,
            // takes "3" and sets start to 4, past the size of 3, which ends the loop. Empty pieces
            // are skipped, so "1,,3" gives the same list. The bound also keeps substr from
            // throwing, as a start equal to the size is still valid.
            while (start <= list.size()) {
              size_t comma = list.find(',', start);
              if (comma == std::string::npos) comma = list.size();
              std::string piece = list.substr(start, comma - start);
              if (!piece.empty()) ids.push_back(boost::lexical_cast<int>(piece));
              start = comma + 1;
            }
          }
          // A missing value arrives here as zero parsed IDs and needs no message of its own.
          // device_list is replaced only after the count has passed.
          if (ids.size() < 1 || ids.size() > 4) {
            std::cerr << "\nERROR: invalid input for --gpu-device-list (expected 1-4 device IDs, parsed " << ids.size()
                      << ")\n";
            error = true;
          } else {
            device_list = ids;
          }
        }
      } else if (opt == "--gpu-threads") {
        if (has_value) gpu_threads = boost::lexical_cast<size_t>(argv[++i]);
        if (!has_value || gpu_threads > 4) {
          std::cerr << "\nERROR: invalid value for --gpu-threads (valid range 0-4)\n";
          error = true;
        }
      } else if (opt == "--memory-limit") {
        // Whole MiB, at least 1; a sign would wrap in the conversion.
        const std::string v = has_value ? argv[++i] : "";
        const size_t mib = v.empty() || v[0] == '-' ? 0 : boost::lexical_cast<size_t>(v);
        // The upper bound is the largest MiB count that can be shifted left by 20 bits without
        // losing any. For example, 4096 becomes 4294967296 bytes.
        if (mib < 1 || mib > (SIZE_MAX >> 20)) {
          std::cerr << "\nERROR: invalid value " << v << " for --memory-limit (MiB, 1 or more)\n";
          error = true;
        } else {
          memory_limit_bytes = mib << 20;
        }
      } else if (opt == "--save-root") {
        // The && makes ++i run only when a value exists, so argv[i] in the message is the
        // directory that failed to open.
        if (!has_value || !save_root::open(argv[++i], root)) {
          std::cerr << "\nERROR: invalid directory " << (has_value ? argv[i] : "") << " for --save-root\n";
          error = true;
        }
      } else if (opt == "--io-timeout") {
        // Whole seconds, 1 to a day.
        const std::string v = has_value ? argv[++i] : "";
        const long seconds = v.empty() || v[0] == '-' ? 0 : boost::lexical_cast<long>(v);
        if (seconds < 1 || seconds > 86400) {
          std::cerr << "\nERROR: invalid value " << v << " for --io-timeout (seconds, 1-86400)\n";
          error = true;
        } else {
          io_timeout_s = seconds;
        }
      } else if (opt == "--verbose") {
        // Each of the three verbosity options overwrites the priority, so the last one given wins,
        // even over a more verbose one before it.
        priority = log4cpp::Priority::NOTICE;
      } else if (opt == "--verboser") {
        priority = log4cpp::Priority::INFO;
      } else if (opt == "--debug") {
        priority = log4cpp::Priority::DEBUG;
      } else if (opt == "--help") {
        error = true;
      } else {
        std::cerr << "\nERROR: invalid option " << opt << "\n";
        error = true;
      }
    }

    // GPU threads in total are devices times threads per device: 2 devices with 2 threads each
    // make 4. Without devices the product is 0 whatever --gpu-threads says, and at least one CPU
    // thread is then required.
    if (cpu_threads == 0 && device_list.size() * gpu_threads == 0) {
      std::cerr << "\nERROR: must specify at least one CPU or GPU calculation thread!\n";
      error = true;
    }
    if (error) {
      usage(hw);
      return 1;
    }

    setup_logging(logfile, priority);
    // 0 can stand for "not given" because the option accepts no less than 1 MiB. The limit is in
    // force before the server is constructed.
    nyx_mem::set_limit(memory_limit_bytes != 0 ? memory_limit_bytes : memory_limit::default_bytes());

    // The scoped_ptr destroys the server when run() returns and also when it throws, in that case
    // before the catch block below prints the message.
    boost::scoped_ptr<server> s(new server(address, port, io_threads, cpu_threads, device_list, gpu_threads, root,
                                           std::chrono::seconds(io_timeout_s)));
    s->run();
    return 0;
  } catch (const std::exception& e) {
    // A failure (a port in use, a value that is no number) is not a success.
    std::cerr << "exception: " << e.what() << "\n";
    return 1;
  }
}
